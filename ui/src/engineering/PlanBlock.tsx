// The engineering plan shown below the conversation: its tasks with their state, the
// step-by-step runner's button and the completion of a validated task.
import type { ReactNode } from 'react'
import { acceptanceLine, taskAction, taskMeta, type BoardObjective, type BoardTask } from './board'
import { counted } from '../common/text'

export interface PlanBlockProps {
  objective: BoardObjective
  tasks: BoardTask[]
  busy: boolean
  /** Busy, or a proposal holds the conversation. */
  occupied: boolean
  providerAvailable: boolean
  hasEvidence: boolean
  /** The project cockpit and the objective run panel, when built. */
  panels?: ReactNode
  onWorkNext(): void
  onComplete(): void
  onResume(task: BoardTask): void
  onReopen(task: BoardTask): void
}

export function PlanBlock(p: PlanBlockProps) {
  const criteria = acceptanceLine(p.objective.acceptanceCriteria)
  return (
    <section className="engineering-plan" aria-label="Engineering plan">
      <p className="plan-heading">
        <strong>Engineering plan</strong> <span className="muted">{counted(p.tasks.length, 'task', 'tasks')} · saved locally</span>
      </p>
      <p className="muted">Acceptance: {criteria}</p>
      {p.panels}
      <ol>
        {p.tasks.map((task) => {
          const action = taskAction(task)
          const criteriaLine = acceptanceLine(task.acceptanceCriteria)
          return (
            <li key={task.id} className={task.status === 'active' ? 'active-task' : undefined}>
              <strong>{task.title ?? task.id}</strong>
              <span className="muted task-meta">{taskMeta(task, p.tasks)}</span>
              {criteriaLine && <small className="muted">{criteriaLine}</small>}
              {typeof task.lastError === 'string' && task.lastError && (
                <small className="muted">Last issue: {task.lastError}</small>
              )}
              {action === 'resume' && (
                <button type="button" disabled={p.busy} onClick={() => p.onResume(task)}>
                  Inspect and resume
                </button>
              )}
              {action === 'reopen' && (
                <button type="button" disabled={p.busy} onClick={() => p.onReopen(task)}>
                  Reopen task
                </button>
              )}
            </li>
          )
        })}
      </ol>
      <div className="plan-actions">
        <button type="button" className="secondary" disabled={p.occupied || !p.providerAvailable} onClick={p.onWorkNext}>
          Work on next ready task
        </button>
        {p.hasEvidence && (
          <button type="button" disabled={p.busy} onClick={p.onComplete}>
            Accept validation and complete task
          </button>
        )}
      </div>
      <p className="plan-caution">
        Each task needs real validation evidence and an independent review before it completes. The agent cannot grant
        itself permission; step-by-step mode (“Work on next ready task”) remains available.
      </p>
    </section>
  )
}
