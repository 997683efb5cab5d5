// What the engineering board shows and decides about a saved plan's tasks, without React:
// the task's meta line, which button a task offers, the runner's task text and the cut of an
// error before it is stored.

import type { BoardObjective, BoardTask } from '../bridge/engineering'

export type { BoardObjective, BoardTask }

export const INTERRUPTED_PREFIX = 'Interrupted before verification'
export const OBSERVED_ERROR_CHARS = 4000
export const OBSERVED_ERROR_BYTES = 8000

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

/** "module · role · complexity N · risk · status · after A, B", each part only when it applies. */
export function taskMeta(task: BoardTask, tasks: BoardTask[]): string {
  let line = task.module ? `${task.module} · ` : ''
  line += task.preferredRole ?? ''
  if (task.complexity) line += ` · complexity ${task.complexity}`
  if (task.risk) line += ` · ${task.risk}`
  line += ` · ${task.status ?? ''}`
  const deps = texts(task.dependencies)
  if (deps.length > 0) {
    const titles = deps.map((id) => tasks.find((t) => t.id === id)?.title ?? 'prior task')
    line += ` · after ${titles.join(', ')}`
  }
  return line
}

export function acceptanceLine(criteria: unknown): string {
  return texts(criteria).join(' · ')
}

export type TaskAction = 'resume' | 'reopen' | null

/** At most one button per task: resume an interrupted task with attempts left, or reopen a failed or blocked one. */
export function taskAction(task: BoardTask): TaskAction {
  const interrupted = typeof task.lastError === 'string' && task.lastError.startsWith(INTERRUPTED_PREFIX)
  if (task.status === 'blocked' && interrupted) {
    const attempts = typeof task.attempts === 'number' ? task.attempts : 0
    const max = typeof task.maxAttempts === 'number' ? task.maxAttempts : 2
    return attempts < max ? 'resume' : null
  }
  if (task.status === 'failed' || task.status === 'blocked') return 'reopen'
  return null
}

/** The agent's task text for one planned task. */
export function plannedTaskText(objective: BoardObjective, task: BoardTask): string {
  return [
    objective.request,
    '',
    `Current planned task: ${task.title ?? ''}`,
    'Acceptance criteria:',
    ...texts(task.acceptanceCriteria).map((c) => `- ${c}`),
    '',
    'Work only on this task. Propose file changes or verification commands for approval; do not claim completion without validation.',
  ].join('\n')
}

/**
 * The error stored with a failed attempt: its first 4,000 characters (code points), then at
 * most 8,000 UTF-8 bytes ending on a character boundary, the store's own bound. Longer text
 * would be refused and leave the task active.
 */
export function cutObservedError(error: string): string {
  const encoder = new TextEncoder()
  let out = ''
  let chars = 0
  let bytes = 0
  for (const c of error) {
    if (chars === OBSERVED_ERROR_CHARS) break
    const size = encoder.encode(c).length
    if (bytes + size > OBSERVED_ERROR_BYTES) break
    out += c
    chars += 1
    bytes += size
  }
  return out
}

/** The step a failed run ends with, after the task was released or its attempt spent. */
export function releasedStep(stopped: boolean, status: unknown, error: string) {
  const label = stopped ? 'Stopped without using a retry' : status === 'failed' ? 'Retry limit reached' : 'Task can be retried'
  return { label, detail: error, tone: 'neutral' }
}

/** The result step's detail: what the user should look at first. */
export function responseDetail(result: { proposal?: unknown; commandProposal?: unknown }): string {
  if (result.proposal) return 'Edit awaits approval'
  if (result.commandProposal) return 'Command awaits approval'
  return 'Review the response'
}
