// The run panel's timeline, header and outcome line, drawn from the run's events.
import { type EngEvent, leftOutText, type Outcome, type Progress } from '../bridge/runRecords'
import { isObject } from '../bridge/validate'

export const TIMELINE_LABELS: Record<string, string> = {
  'plan.created': 'Plan',
  'task.started': 'Task',
  'task.progress': 'Working',
  'task.failed': 'Attempt',
  'task.completed': 'Done',
  'task.waiting_approval': 'Approval',
  'model.selected': 'Model',
  'model.escalated': 'Escalated',
  'tool.approval_required': 'Approval',
  'tool.approved': 'Approved',
  'tool.rejected': 'Rejected',
  'tool.started': 'Command',
  'tool.completed': 'Command',
  'validation.started': 'Validating',
  'validation.failed': 'Validation failed',
  'validation.passed': 'Validation passed',
  'review.completed': 'Review',
  'checkpoint.created': 'Checkpoint',
  'checkpoint.failed': 'Checkpoint failed',
  'change.applied': 'Edited',
  'change.rolled_back': 'Rolled back',
  'learning.recorded': 'Learning',
  'objective.completed': 'Objective complete',
  'objective.blocked': 'Blocked',
}

export const timelineLabel = (kind: string) =>
  Object.prototype.hasOwnProperty.call(TIMELINE_LABELS, kind) ? TIMELINE_LABELS[kind] : kind

export const TIMELINE_SHOWN = 60
export const EVENTS_KEPT = 300

export interface TimelineEntry {
  key: string
  label: string
  line: string
  details: string | null
}

/** The last 60 events other than approval requests, each with its label and first line. */
export function timeline(events: EngEvent[]): TimelineEntry[] {
  const shown = events.filter((e) => e.kind !== 'tool.approval_required').slice(-TIMELINE_SHOWN)
  return shown.map((e, i) => {
    const newline = e.summary.indexOf('\n')
    const line = newline < 0 ? e.summary : e.summary.slice(0, newline)
    const leftOut = e.kind === 'checkpoint.created' && isObject(e.detail) ? leftOutText(e.detail.leftOut) : ''
    return {
      key: `${e.id}-${i}`,
      label: timelineLabel(e.kind),
      line: leftOut ? `${line} · left out: ${leftOut}` : line,
      details: newline < 0 ? null : e.summary,
    }
  })
}

/**
 * Whether a run has worked on the objective: a task's event exists. The plan's own record
 * and the worktree's checkpoints belong to no task, so a fresh plan still offers to run.
 */
export const runStarted = (events: EngEvent[]) => events.some((e) => e.taskId !== null)

/** Appends a run's event, keeping the newest 300. */
export const appendEvent = (events: EngEvent[], e: EngEvent): EngEvent[] => appendEvents(events, [e])
export const appendEvents = (events: EngEvent[], added: EngEvent[]): EngEvent[] =>
  [...events, ...added].slice(-EVENTS_KEPT)

export interface PanelHeader {
  task: string
  module: string
  model: string
}

export function panelHeader(events: EngEvent[], progress: Progress | null): PanelHeader {
  const last = (kind: string) => [...events].reverse().find((e) => e.kind === kind)
  const started = last('task.started')
  const model = last('model.selected')
  const active = progress?.modules.find((m) => m.status === 'active' || m.status === 'partial')
  return {
    task: started ? started.summary.replace(/^Started: /, '') : 'Ready to run',
    module: active?.name ?? '',
    model: model ? model.summary.replace(/^Using /, '') : '',
  }
}

/** The line shown for an outcome; a waiting outcome shows its card instead. */
export function outcomeText(outcome: Outcome): string | null {
  switch (outcome.state) {
    case 'blocked':
      return `Blocked: ${outcome.reason}`
    case 'objectiveComplete':
      return outcome.summary
    case 'stopped':
      return outcome.reason
    case 'stepLimit':
      return `Paused after ${outcome.steps} steps; continue when ready.`
    default:
      return null
  }
}
