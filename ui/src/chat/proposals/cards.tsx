// The decision cards and the edited-files summary. Every text from the model or a
// file is rendered as text.
import { useMemo, useState } from 'react'
import { riskLabel } from '../../bridge/risk'
import { escapedText } from '../../common/strangerText'
import { HiddenNote, ScriptDetail, StrangerText } from '../../components/StrangerText'
import { TypedConfirmation, isConfirmed } from '../../components/TypedConfirmation'
import {
  commandLine,
  lineChanges,
  needsTypedConfirmation,
  riskLevel,
  type CommandProposal,
  type EditedFile,
  type EditProposal,
} from './logic'
import './proposals.css'

export function EditCard(p: { proposal: EditProposal; disabled: boolean; onApprove(): void; onReject(): void }) {
  const { before, after, path } = p.proposal
  return (
    <section className="proposal-card edit-preview" aria-label="Proposed edit">
      <h3 className="proposal-title">
        {before ? 'Review proposed edit' : 'Review new file'}
        <span className="proposal-path">
          {' · '}
          <StrangerText text={path} />
        </span>
      </h3>
      <HiddenNote texts={[path]} what="The path" />
      <HiddenNote texts={[before, after]} what="The file" lines />
      <div className="edit-columns">
        <div className="edit-column">
          <h4>Before</h4>
          <pre className={before ? '' : 'placeholder'}>
            {before ? <StrangerText text={before} lines dir="ltr" /> : '(file does not exist yet)'}
          </pre>
        </div>
        <div className="edit-column">
          <h4>After</h4>
          <pre>
            <StrangerText text={after} lines dir="ltr" />
          </pre>
        </div>
      </div>
      <div className="proposal-actions">
        <button type="button" disabled={p.disabled} onClick={p.onReject}>
          Reject
        </button>
        <button type="button" className="primary" disabled={p.disabled} onClick={p.onApprove}>
          Approve and apply
        </button>
      </div>
    </section>
  )
}

export function CommandCard(p: {
  proposal: CommandProposal
  typed: string
  disabled: boolean
  onType(text: string): void
  onApprove(): void
  onReject(): void
}) {
  const { proposal } = p
  const level = riskLevel(proposal)
  const confirm = needsTypedConfirmation(proposal)
  const reasons = proposal.risk?.reasons ?? []
  return (
    <section className={`proposal-card command-preview risk-${level}`} aria-label="Proposed command">
      <p className="eyebrow proposal-eyebrow">
        PERMISSION REQUIRED
        {proposal.risk && (
          <span className="risk-level">
            {' · '}
            {level} {riskLabel(level)}
          </span>
        )}
      </p>
      <h3 className="proposal-title">Run command in workspace?</h3>
      <pre className="command-line">
        <code>
          <StrangerText text={commandLine(proposal)} lines dir="ltr" />
        </code>
      </pre>
      <HiddenNote texts={[commandLine(proposal)]} what="The command" lines />
      {reasons.length > 0 && (
        <ul className="risk-reasons">
          {reasons.map((reason, i) => (
            <li key={i}>{reason}</li>
          ))}
        </ul>
      )}
      {confirm && (
        <TypedConfirmation
          prompt="This command needs explicit confirmation every time. Type CONFIRM."
          typed={p.typed}
          onTyped={p.onType}
        />
      )}
      {proposal.detail && (
        <ScriptDetail label="Project script:" script={proposal.detail} hiddenChars={proposal.detailHiddenChars} />
      )}
      {proposal.workspace && <p className="small muted proposal-workspace">{proposal.workspace}</p>}
      <p className="small proposal-note">This command has not run. Brindlecot will execute it only once after approval.</p>
      <div className="proposal-actions">
        <button type="button" disabled={p.disabled} onClick={p.onReject}>
          Reject
        </button>
        <button
          type="button"
          className="primary"
          disabled={p.disabled || (confirm && !isConfirmed(p.typed))}
          onClick={p.onApprove}
        >
          Approve and run
        </button>
      </div>
    </section>
  )
}

export function RecoveryCard(p: { disabled: boolean; onRetry(): void }) {
  return (
    <section className="proposal-card command-preview recovery-card" aria-label="Review recovery">
      <h3 className="proposal-title">Review interrupted</h3>
      <p className="proposal-text">
        The edit and its verification remain recorded. Retry the independent review; no edit or command will be repeated.
      </p>
      <div className="proposal-actions">
        <button type="button" className="primary" disabled={p.disabled} onClick={p.onRetry}>
          Retry review
        </button>
      </div>
    </section>
  )
}

function ChangedLines({ mark, lines }: { mark: string; lines: string[] }) {
  return lines.map((line, i) => (
    <span key={i}>
      {i > 0 && '\n'}
      {mark} <StrangerText text={line} lines dir="ltr" />
    </span>
  ))
}

export function EditedFilesSummary({ files }: { files: EditedFile[] }) {
  const rows = useMemo(() => files.map((file) => ({ file, ...lineChanges(file.before, file.after) })), [files])
  const [open, setOpen] = useState<string | null>(null)
  const added = rows.reduce((n, r) => n + r.added.length, 0)
  const removed = rows.reduce((n, r) => n + r.removed.length, 0)
  const shown = rows.some((r) => r.file.path === open) ? open : null
  const close = (path: string) => setOpen((current) => (current === path ? null : current))
  return (
    <section className="edited-files" aria-label="Edited files">
      <div className="edited-files-head">
        <span className="edited-files-title">
          Edited {rows.length} {rows.length === 1 ? 'file' : 'files'}
        </span>{' '}
        <span className="lines-added">+{added}</span> <span className="lines-removed">−{removed}</span>
        <button
          type="button"
          className="ghost edited-files-review"
          aria-expanded={shown !== null}
          onClick={() => setOpen(shown !== null ? null : (rows[0]?.file.path ?? null))}
        >
          Review
        </button>
      </div>
      <ul className="edited-files-list">
        {rows.map(({ file, added, removed }) => (
          <li
            key={file.path}
            tabIndex={0}
            className={shown === file.path ? 'open' : ''}
            onMouseEnter={() => setOpen(file.path)}
            onMouseLeave={() => close(file.path)}
            onFocus={() => setOpen(file.path)}
            onBlur={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget)) close(file.path)
            }}
          >
            <div className="edited-file-row">
              <span className="edited-path" title={escapedText(file.path)}>
                <StrangerText text={file.path} />
              </span>
              <span className="lines-added">+{added.length}</span>
              <span className="lines-removed">−{removed.length}</span>
            </div>
            {shown === file.path && (
              <section className="edit-hover" aria-label={`Changes in ${escapedText(file.path)}`}>
                <p className="edit-hover-path">
                  <StrangerText text={file.path} />
                </p>
                <HiddenNote texts={[file.path]} what="The path" />
                <HiddenNote texts={[...removed, ...added]} what="The change" lines />
                {removed.length > 0 && (
                  <pre className="edit-hover-removed">
                    <ChangedLines mark="−" lines={removed} />
                  </pre>
                )}
                {/* Only a file that did not exist is called new; an edit that only adds lines is not. */}
                {file.before === '' && <p className="edit-hover-new">New file</p>}
                {added.length > 0 && (
                  <pre className="edit-hover-added">
                    <ChangedLines mark="+" lines={added} />
                  </pre>
                )}
              </section>
            )}
          </li>
        ))}
      </ul>
    </section>
  )
}
