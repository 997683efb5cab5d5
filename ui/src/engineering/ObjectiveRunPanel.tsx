// The objective run panel: runs the objective autonomously until it needs a decision, shows
// where it stands (timeline, validation, review findings), the decision card, the change
// journal, checkpoints and the worktree bar. Reloads after everything that changes state.
import { useCallback, useEffect, useRef, useState } from 'react'
import { api } from '../bridge/api'
import { channel, errorText } from '../bridge/shell'
import { StrangerText } from '../components/StrangerText'
import { ApprovalCard } from './ApprovalCard'
import { DiffFinding, DiffView, type FindingActions } from './DiffView'
import { type ChangesetEntry, type CheckpointEntry, type EngEvent, type Finding, type Outcome, type PendingAction, type Progress, readAction, readChangesets, readCheckpoints, readEvent, readEvents, readOutcome, readProgress, readWorktree, type WorktreeStatus } from '../bridge/runRecords'
import { appendEvents, outcomeText, panelHeader, runStarted, timeline } from './timeline'
import { changesetFor, pathsMatch, validationView } from './validationView'
import { discardQuestion, integrateQuestion, worktreeBar } from './worktreeBar'
import { counted } from '../common/text'
import { useNewest } from '../common/newest'

export interface ObjectiveRunPanelProps {
  objectiveId: string
  workspacePath: string
  disabled: boolean
  onBusy(busy: boolean): void
  /** Settles once the host has read the changed state again. */
  onTasksChanged(): Promise<void> | void
}

const JOURNAL_SHOWN = 20
const RUN_HINT =
  'Runs plan → edit → validate → review for each ready task. It pauses only when the permission policy requires your decision.'

const TASK_STATE_EVENTS = new Set(['task.started', 'task.completed', 'task.failed', 'task.waiting_approval'])

const findingArg = (f: Finding) => ({ file: f.file, line: f.line, severity: f.severity, description: f.description })

export function ObjectiveRunPanel(p: ObjectiveRunPanelProps) {
  const [worktree, setWorktree] = useState<WorktreeStatus | null>(null)
  const [events, setEvents] = useState<EngEvent[]>([])
  const [pending, setPending] = useState<PendingAction | null>(null)
  const [progress, setProgress] = useState<Progress | null>(null)
  const [changesets, setChangesets] = useState<ChangesetEntry[]>([])
  const [checkpoints, setCheckpoints] = useState<CheckpointEntry[]>([])
  const [running, setRunning] = useState(false)
  const [outcome, setOutcome] = useState<Outcome | null>(null)
  const [note, setNote] = useState('')
  const [error, setError] = useState('')
  const [working, setWorking] = useState(false)
  const [worktreeWorking, setWorktreeWorking] = useState(false)
  const [shownDiff, setShownDiff] = useState<{ id: string; diff: string } | null>(null)
  const runningRef = useRef(false)
  const live = useRef(true)
  useEffect(() => {
    live.current = true
    return () => {
      live.current = false
    }
  }, [])

  const { objectiveId, workspacePath, onBusy, onTasksChanged } = p

  // Loads overlap (the first one, an action's, a run's end); an earlier one answering late
  // would put back "no worktree" just after the objective was isolated.
  const beginLoad = useNewest()
  const load = useCallback(async () => {
    const newest = beginLoad()
    let wt: WorktreeStatus | null = null
    try {
      wt = readWorktree(await api.objectiveWorktree(objectiveId))
    } catch {
      // An unreadable worktree record counts as none.
    }
    const folder = wt?.path ?? workspacePath
    const [evs, acts, prog, sets, cps] = await Promise.allSettled([
      api.events(objectiveId, 200),
      api.pending(objectiveId),
      api.progress(objectiveId),
      api.changesets(folder),
      api.checkpoints(folder),
    ])
    if (!live.current || !newest()) return
    setWorktree(wt)
    if (evs.status === 'fulfilled') setEvents(readEvents(evs.value))
    if (acts.status === 'fulfilled')
      setPending(Array.isArray(acts.value) && acts.value.length > 0 ? readAction(acts.value[0]) : null)
    if (prog.status === 'fulfilled') setProgress(readProgress(prog.value))
    setChangesets(sets.status === 'fulfilled' ? readChangesets(sets.value) : [])
    setCheckpoints(cps.status === 'fulfilled' ? readCheckpoints(cps.value) : [])
    const failed = [evs, acts, prog].find((r) => r.status === 'rejected')
    if (failed && failed.status === 'rejected') setError(errorText(failed.reason))
  }, [objectiveId, workspacePath, beginLoad])

  useEffect(() => {
    void load()
  }, [load])

  const run = useCallback(async () => {
    if (runningRef.current) return
    runningRef.current = true
    setRunning(true)
    onBusy(true)
    setOutcome(null)
    setNote('')
    setError('')
    setShownDiff(null)
    // Events arriving in a burst are rendered once per frame, not once each.
    let queued: EngEvent[] = []
    let frame = 0
    const flush = () => {
      frame = 0
      const batch = queued
      queued = []
      if (!live.current) return
      setEvents((list) => appendEvents(list, batch))
      // A task changing state mid-run shows in the plan and the cockpit as it happens.
      if (batch.some((e) => TASK_STATE_EVENTS.has(e.kind))) void onTasksChanged()
    }
    const ch = channel<unknown>((message) => {
      const e = readEvent(message)
      if (!e) return
      queued.push(e)
      if (!frame) frame = requestAnimationFrame(flush)
    })
    let answer: Outcome | null = null
    let failure = ''
    try {
      answer = readOutcome(await api.runObjective(objectiveId, ch))
    } catch (e) {
      failure = errorText(e)
    }
    if (frame) {
      cancelAnimationFrame(frame)
      flush()
    }
    if (!live.current) {
      runningRef.current = false
      return
    }
    // The answer and its card show only once everything above them has read again, so
    // nothing moves the card's buttons under the pointer after it appears.
    await load()
    await onTasksChanged()
    runningRef.current = false
    if (!live.current) return
    setOutcome(answer)
    if (answer?.state === 'waitingApproval' && answer.action) setPending(answer.action)
    if (failure) setError(failure)
    setRunning(false)
    onBusy(false)
  }, [objectiveId, onBusy, onTasksChanged, load])

  const stop = async () => {
    try {
      await api.stopObjective()
    } catch (e) {
      setError(errorText(e))
    }
  }

  const stopWorktree = async () => {
    try {
      await api.stopWorktreeCommand(objectiveId)
    } catch (e) {
      setError(errorText(e))
    }
  }

  const decide = async (approve: boolean, scope: string, confirmation: string | null) => {
    if (!pending) return
    setWorking(true)
    setError('')
    try {
      await api.decide(pending.id, approve, scope, confirmation)
      setPending(null)
      setOutcome(null)
    } catch (e) {
      setError(errorText(e))
      setWorking(false)
      return
    }
    setWorking(false)
    await run()
  }

  /** Runs a change that needs the panel reloaded; its error goes to the error line. */
  const act = async (change: () => Promise<unknown>, question?: string) => {
    if (question && !window.confirm(question)) return
    setWorking(true)
    setError('')
    try {
      await change()
    } catch (e) {
      setError(errorText(e))
    } finally {
      setWorking(false)
      await load()
      onTasksChanged()
    }
  }

  /** A worktree command: it can wait on a server (Git LFS), so it can be stopped while it runs. */
  const worktreeAct = async (change: () => Promise<unknown>, question?: string) => {
    if (question && !window.confirm(question)) return
    setWorktreeWorking(true)
    try {
      await act(change)
    } finally {
      setWorktreeWorking(false)
    }
  }

  const showDiff = async (id: string) => {
    if (shownDiff?.id === id) {
      setShownDiff(null)
      return
    }
    try {
      const diff = await api.changesetDiff(id)
      setShownDiff({ id, diff: typeof diff === 'string' ? diff : '' })
    } catch (e) {
      setError(errorText(e))
    }
  }

  const findingActions: FindingActions = {
    hidden: running,
    explain: async (finding, onText) => {
      const set = changesetFor(changesets, finding.file)
      let diff = ''
      if (set) {
        try {
          const d = await api.changesetDiff(set.id)
          diff = typeof d === 'string' ? d : ''
        } catch {
          // Explained without the diff; the reviewer says so when it matters.
        }
      }
      await api.explainFinding(findingArg(finding), diff, onText)
    },
    fix: async (finding) => {
      await api.fixFinding(objectiveId, findingArg(finding))
      await load()
      onTasksChanged()
    },
  }

  const header = panelHeader(events, progress)
  const validation = validationView(events)
  const entries = timeline(events)
  const bar = worktreeBar(worktree)
  const locked = running || working
  const outcomeLine = outcome ? outcomeText(outcome) : null
  const shownSet = shownDiff ? changesets.find((c) => c.id === shownDiff.id) : undefined
  const diffFindings = shownSet
    ? validation.findings.filter((f) => shownSet.files.length > 0 && pathsMatch(shownSet.files[0], f.file))
    : []

  return (
    <section className="run-panel" aria-label="Objective run">
      <header className="run-header">
        <div>
          <p className="run-task">
            <strong>{header.task}</strong>
            {header.module && <span className="muted"> · {header.module}</span>}
          </p>
          {progress && (
            <div className="run-progress">
              <progress max={Math.max(progress.total, 1)} value={progress.complete} aria-label="Tasks complete" />
              <span className="small muted">
                {progress.complete}/{progress.total} tasks complete
                {progress.failed > 0 ? ` · ${progress.failed} failed` : ''}
              </span>
            </div>
          )}
        </div>
        {header.model && (
          <span className="run-model small muted" title={header.model}>
            <StrangerText text={header.model} />
          </span>
        )}
      </header>

      <div className="worktree-bar">
        {bar.isolated ? (
          <>
            <span>
              Isolated on branch <code>{bar.branch}</code>
              {bar.counts}
            </span>
            <button
              type="button"
              className="secondary"
              disabled={locked}
              onClick={() => worktree && void worktreeAct(() => api.integrateObjective(objectiveId).then((t) => setNote(String(t))), integrateQuestion(worktree))}
            >
              {bar.integrateLabel}
            </button>
            <button
              type="button"
              className="secondary"
              disabled={locked}
              onClick={() => worktree && void worktreeAct(() => api.discardObjectiveWorktree(objectiveId), discardQuestion(worktree))}
            >
              Discard
            </button>
          </>
        ) : (
          <>
            <span>{bar.line}</span>
            <button
              type="button"
              className="secondary"
              title="Create a Git worktree and branch so the objective never touches your working tree until you integrate it"
              disabled={locked || pending !== null}
              onClick={() => void worktreeAct(() => api.isolateObjective(objectiveId))}
            >
              Run in an isolated worktree
            </button>
          </>
        )}
        {worktreeWorking && (
          <button type="button" className="secondary" onClick={() => void stopWorktree()}>
            Stop
          </button>
        )}
      </div>

      <div className="run-controls">
        {running ? (
          <button type="button" className="secondary" onClick={() => void stop()}>
            Stop at a safe point
          </button>
        ) : (
          <button type="button" className="primary" disabled={p.disabled || pending !== null || working} onClick={() => void run()}>
            {runStarted(events) ? 'Continue autonomously' : 'Run autonomously'}
          </button>
        )}
        <span className="small muted">{RUN_HINT}</span>
      </div>

      {error && (
        <p className="run-error" role="alert">
          {error}
        </p>
      )}
      {note && <p className="run-outcome">{note}</p>}
      {outcomeLine !== null &&
        (outcome?.state === 'objectiveComplete' ? (
          <pre className="run-outcome run-summary">{outcomeLine}</pre>
        ) : (
          <p className="run-outcome">{outcomeLine}</p>
        ))}

      {pending && !running && (
        <ApprovalCard
          key={pending.id}
          action={pending}
          workspacePath={worktree?.path ?? workspacePath}
          disabled={p.disabled || working}
          onDecide={(approve, scope, confirmation) => void decide(approve, scope, confirmation)}
        />
      )}

      <div className="validation-panel" aria-label="Validation">
        <h4>Validation</h4>
        <ul>
          {validation.checks.map((c, i) => (
            <li key={i}>
              <span className={`check-state state-${c.state.replace(' ', '-').toLowerCase()}`}>{c.state}</span>
              <span>{c.name}</span>
              {c.evidence && <pre className="check-evidence">{c.evidence}</pre>}
            </li>
          ))}
          <li>
            <span className={`check-state state-${validation.review.replace(' ', '-').toLowerCase()}`}>{validation.review}</span>{' '}
            Independent review
          </li>
          <li>
            <span className={`check-state state-${validation.security.replace(' ', '-').toLowerCase()}`}>
              {validation.security}
            </span>{' '}
            Security review
          </li>
        </ul>
        {validation.findings.map((f, i) => (
          <DiffFinding key={`${f.file}-${f.line}-${i}`} finding={f} actions={findingActions} />
        ))}
      </div>

      <details className="run-timeline" open>
        <summary>Engineering timeline · {counted(entries.length, 'event', 'events')}</summary>
        <ol>
          {entries.map((e) => (
            <li key={e.key}>
              <span className="timeline-label">{e.label}</span>
              <span className="timeline-line">{e.line}</span>
              {e.details !== null && (
                <details>
                  <summary>Details</summary>
                  <pre>{e.details}</pre>
                </details>
              )}
            </li>
          ))}
        </ol>
      </details>

      <details className="run-journal">
        <summary>Change journal · {Math.min(changesets.length, JOURNAL_SHOWN)}</summary>
        <ul>
          {changesets.slice(0, JOURNAL_SHOWN).map((c) => (
            <li key={c.id}>
              <span>
                {c.files.join(', ') || c.id}
                {c.rolledBack && <span className="muted"> · rolled back</span>}
              </span>
              <button type="button" className="secondary" onClick={() => void showDiff(c.id)}>
                Diff
              </button>
              <button
                type="button"
                className="secondary"
                disabled={locked || c.rolledBack}
                onClick={() => void act(() => api.rollback(c.id), 'Roll back this change set?')}
              >
                Roll back
              </button>
              {shownDiff?.id === c.id && <DiffView diff={shownDiff.diff} findings={diffFindings} actions={findingActions} />}
            </li>
          ))}
        </ul>
      </details>

      <details className="run-checkpoints">
        <summary>Checkpoints · {checkpoints.length}</summary>
        <ul>
          {checkpoints.map((c) => (
            <li key={c.id}>
              <span>{c.label}</span> <span className="small muted">{c.createdAt}</span>
              {c.leftOut && <span className="small muted">left out: {c.leftOut}</span>}
              <button
                type="button"
                className="secondary"
                disabled={locked}
                onClick={() => void act(() => api.restoreCheckpoint(c.id), `Restore the checkpoint “${c.label}”?`)}
              >
                Restore
              </button>
              <button
                type="button"
                className="secondary"
                disabled={locked}
                onClick={() => void act(() => api.discardCheckpoint(c.id), `Discard the checkpoint “${c.label}”?`)}
              >
                Discard
              </button>
            </li>
          ))}
        </ul>
      </details>
    </section>
  )
}
