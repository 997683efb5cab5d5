// One undecided action of the engine as the user decides it: what it is, what it would
// change or run, and the buttons its kind and risk allow. R4 and R5 need the typed word.
import { useState } from 'react'
import { needsConfirmation } from '../bridge/risk'
import { FocusCard } from '../components/FocusCard'
import { HiddenNote, ScriptDetail, StrangerText } from '../components/StrangerText'
import { TypedConfirmation, isConfirmed } from '../components/TypedConfirmation'
import { DiffView } from './DiffView'
import type { PendingAction } from '../bridge/runRecords'
import {
  approvalButtons,
  approvalEyebrow,
  approvalHeadline,
  approvalNote,
  approvalTarget,
  confirmPrompt,
  payloadView,
  repositoryPrograms,
} from './approval'

export interface ApprovalCardProps {
  action: PendingAction
  workspacePath: string
  disabled: boolean
  onDecide(approve: boolean, scope: string, confirmation: string | null): void
}

export interface ApprovalCardViewProps extends ApprovalCardProps {
  typed: string
  onTyped(value: string): void
}

export function ApprovalCardView(p: ApprovalCardViewProps) {
  const a = p.action
  const view = payloadView(a)
  const programs = repositoryPrograms(a)
  const strict = needsConfirmation(a.risk)
  return (
    <section className="approval-card" role="alertdialog" aria-label={approvalHeadline(a)}>
      <p className="approval-eyebrow">{approvalEyebrow(a)}</p>
      <h3>{approvalHeadline(a)}</h3>
      <p>{a.reason}</p>
      <p className="small muted">{approvalTarget(a, p.workspacePath)}</p>
      {view.summary !== null && <p>{view.summary}</p>}
      {view.reason !== null && <p>{view.reason}</p>}
      {view.commands.length > 0 && (
        <pre className="approval-commands">
          <code>
            {view.commands.map((line, i) => (
              <span key={i}>
                {i > 0 && '\n'}
                <StrangerText text={line} lines dir="ltr" />
              </span>
            ))}
          </code>
        </pre>
      )}
      {view.scripts.map((s) => (
        <ScriptDetail
          key={s.command}
          label={
            <>
              Project script for <code><StrangerText text={s.command} dir="ltr" /></code>:
            </>
          }
          script={s.script}
          hiddenChars={s.hiddenChars}
        />
      ))}
      <HiddenNote texts={[...view.commands, ...programs]} what="The command list" lines />
      {programs.length > 0 && (
        <div className="approval-programs">
          <p>The repository names programs these commands may start; this is asked every time:</p>
          <ul>
            {programs.map((line) => (
              <li key={line}>
                <code>
                  <StrangerText text={line} lines dir="ltr" />
                </code>
              </li>
            ))}
          </ul>
        </div>
      )}
      {view.files.map((f) => (
        <details key={f.path} className="approval-file" open={view.files.length <= 3}>
          <summary>
            {f.heading}{' '}
            <code>
              <StrangerText text={f.path} />
            </code> <span className="diff-added">+{f.added}</span>{' '}
            <span className="diff-removed">−{f.removed}</span>
          </summary>
          <DiffView diff={f.diff} />
        </details>
      ))}
      {view.review !== null && (
        <details className="approval-review" open>
          <summary>Independent review</summary>
          <pre>{view.review}</pre>
        </details>
      )}
      {view.appliedDiff !== null && (
        <details className="approval-diff">
          <summary>Applied diff</summary>
          <DiffView diff={view.appliedDiff} />
        </details>
      )}
      {strict && (
        <TypedConfirmation prompt={confirmPrompt(a.risk)} typed={p.typed} onTyped={p.onTyped} />
      )}
      <p className="small approval-note">{approvalNote(a)}</p>
      <div className="approval-actions">
        {approvalButtons(a).map((b) => (
          <button
            key={b.label}
            type="button"
            className={b.approve && b.scope === 'once' ? 'primary' : 'secondary'}
            disabled={p.disabled || (b.confirm && !isConfirmed(p.typed))}
            onClick={() => p.onDecide(b.approve, b.scope, b.confirm ? p.typed : null)}
          >
            {b.label}
          </button>
        ))}
      </div>
    </section>
  )
}

export function ApprovalCard(p: ApprovalCardProps) {
  const [typed, setTyped] = useState('')
  return (
    <FocusCard>
      <ApprovalCardView {...p} typed={typed} onTyped={setTyped} />
    </FocusCard>
  )
}
