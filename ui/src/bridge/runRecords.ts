// The records of an objective run and of the project cockpit as the backend answers them.
// An answer that fails its check reads as absent, and a list keeps only the entries that pass.
import { isObject, textOrEmpty, textsOnly, countOrZero } from './validate'

type Obj = Record<string, unknown>

export interface EngEvent {
  id: string
  taskId: string | null
  kind: string
  summary: string
  detail: unknown
  createdAt: string
}

export function readEvent(v: unknown): EngEvent | null {
  if (!isObject(v) || typeof v.kind !== 'string' || typeof v.summary !== 'string') return null
  return {
    id: textOrEmpty(v.id),
    taskId: typeof v.taskId === 'string' ? v.taskId : null,
    kind: v.kind,
    summary: v.summary,
    detail: v.detail,
    createdAt: textOrEmpty(v.createdAt),
  }
}

export const readEvents = (v: unknown): EngEvent[] =>
  Array.isArray(v) ? v.map(readEvent).filter((e): e is EngEvent => e !== null) : []

export interface PendingAction {
  id: string
  taskId: string | null
  kind: string
  payload: unknown
  risk: string
  capability: string
  reason: string
}

/** A pending action needs an id, a kind, a risk and a reason, all text; anything else is absent. */
export function readAction(v: unknown): PendingAction | null {
  if (!isObject(v)) return null
  const { id, kind, risk, reason } = v
  if (typeof id !== 'string' || !id || typeof kind !== 'string' || typeof risk !== 'string') return null
  if (typeof reason !== 'string') return null
  return {
    id,
    taskId: typeof v.taskId === 'string' ? v.taskId : null,
    kind,
    payload: v.payload,
    risk,
    capability: textOrEmpty(v.capability),
    reason,
  }
}

export type Outcome =
  | { state: 'waitingApproval'; action: PendingAction | null }
  | { state: 'objectiveComplete'; summary: string }
  | { state: 'blocked' | 'stopped'; reason: string }
  | { state: 'stepLimit'; steps: number }

export function readOutcome(v: unknown): Outcome | null {
  if (!isObject(v)) return null
  switch (v.state) {
    case 'waitingApproval':
      return { state: 'waitingApproval', action: readAction(v.action) }
    case 'objectiveComplete':
      return typeof v.summary === 'string' ? { state: 'objectiveComplete', summary: v.summary } : null
    case 'blocked':
    case 'stopped':
      return typeof v.reason === 'string' ? { state: v.state, reason: v.reason } : null
    case 'stepLimit':
      return { state: 'stepLimit', steps: countOrZero(v.steps) }
    default:
      return null
  }
}

export interface Progress {
  status: string
  total: number
  complete: number
  failed: number
  modules: { name: string; status: string }[]
}

export function readProgress(v: unknown): Progress | null {
  if (!isObject(v) || typeof v.status !== 'string') return null
  const modules = Array.isArray(v.modules)
    ? v.modules.filter(isObject).map((m) => ({ name: textOrEmpty(m.name), status: textOrEmpty(m.status) }))
    : []
  return { status: v.status, total: countOrZero(v.total), complete: countOrZero(v.complete), failed: countOrZero(v.failed), modules }
}

export interface ChangesetEntry {
  id: string
  files: string[]
  appliedAt: string
  rolledBack: boolean
}

export const readChangesets = (v: unknown): ChangesetEntry[] =>
  Array.isArray(v)
    ? v
        .filter((c): c is Obj => isObject(c) && typeof c.changesetId === 'string')
        .map((c) => ({
          id: c.changesetId as string,
          files: textsOnly(c.files),
          appliedAt: textOrEmpty(c.appliedAt),
          rolledBack: c.rolledBack === true,
        }))
    : []

export interface CheckpointEntry {
  id: string
  label: string
  createdAt: string
  /** What the checkpoint did not keep, as one line ("" when it kept everything). */
  leftOut: string
}

const megabytes = (bytes: number) => `${(bytes / 1_000_000).toLocaleString('en-US', { maximumFractionDigits: 1 })} MB`
const fileCount = (n: number) => `${n.toLocaleString('en-US')} file${n === 1 ? '' : 's'}`

/** A checkpoint's left-out list as one line: ".venv (3,416 files), model.bin (12.5 MB)". */
export function leftOutText(v: unknown): string {
  if (!Array.isArray(v)) return ''
  return v
    .filter(isObject)
    .map((item) => {
      const files = countOrZero(item.files)
      if (item.why === 'more') return `${fileCount(files)} more`
      if (item.why === 'size') return `${textOrEmpty(item.path)} (${megabytes(countOrZero(item.bytes))})`
      return `${textOrEmpty(item.path)} (${fileCount(files)})`
    })
    .join(', ')
}

export const readCheckpoints = (v: unknown): CheckpointEntry[] =>
  Array.isArray(v)
    ? v
        .filter((c): c is Obj => isObject(c) && typeof c.id === 'string')
        .map((c) => ({
          id: c.id as string,
          label: textOrEmpty(c.label),
          createdAt: textOrEmpty(c.createdAt),
          leftOut: leftOutText(c.leftOut),
        }))
    : []

export interface WorktreeStatus {
  path: string
  branch: string
  baseBranch: string
  changedFiles: number
  commitsAhead: number
}

export function readWorktree(v: unknown): WorktreeStatus | null {
  if (!isObject(v) || typeof v.path !== 'string' || !v.path || typeof v.branch !== 'string') return null
  return {
    path: v.path,
    branch: v.branch,
    baseBranch: textOrEmpty(v.baseBranch),
    changedFiles: Array.isArray(v.changedFiles) ? v.changedFiles.length : countOrZero(v.changedFiles),
    commitsAhead: countOrZero(v.commitsAhead),
  }
}

export interface Finding {
  file: string
  line: number | null
  severity: string
  description: string
}

export function readFinding(v: unknown): Finding | null {
  if (!isObject(v) || typeof v.file !== 'string' || typeof v.description !== 'string') return null
  const line = typeof v.line === 'number' && Number.isInteger(v.line) && v.line > 0 ? v.line : null
  return { file: v.file, line, severity: textOrEmpty(v.severity), description: v.description }
}

export interface ResumeSummary {
  nextAction: string
  architecture: string | null
  changedFiles: string[]
  pendingApprovals: string[]
}

/** Counts only with a text nextAction and list changedFiles and pendingApprovals. */
export function readSummary(v: unknown): ResumeSummary | null {
  if (!isObject(v) || typeof v.nextAction !== 'string') return null
  if (!Array.isArray(v.changedFiles) || !Array.isArray(v.pendingApprovals)) return null
  return {
    nextAction: v.nextAction,
    architecture: typeof v.architecture === 'string' ? v.architecture : null,
    changedFiles: textsOnly(v.changedFiles),
    pendingApprovals: textsOnly(v.pendingApprovals),
  }
}

export interface CockpitIdentity {
  projectType: string
  description: string
  languages: string[]
  stack: string[]
  instructionFiles: number
}

export function readIdentity(v: unknown): CockpitIdentity | null {
  if (!isObject(v) || typeof v.projectType !== 'string') return null
  const languages = Array.isArray(v.languages)
    ? v.languages
        .map((l) => (Array.isArray(l) && typeof l[0] === 'string' ? l[0] : typeof l === 'string' ? l : null))
        .filter((l): l is string => l !== null)
    : []
  return {
    projectType: v.projectType,
    description: textOrEmpty(v.description),
    languages,
    stack: [...textsOnly(v.frameworks), ...textsOnly(v.runtimes)],
    instructionFiles: textsOnly(v.instructionFiles).length,
  }
}

export interface GitState {
  isRepo: boolean
  branch: string | null
  changed: number
}

export function readGit(v: unknown): GitState | null {
  if (!isObject(v)) return null
  const changed = Array.isArray(v.changedFiles) ? v.changedFiles.length : countOrZero(v.changedFiles ?? v.changed)
  return {
    isRepo: v.isRepo !== false && v.isRepository !== false,
    branch: typeof v.branch === 'string' && v.branch ? v.branch : null,
    changed,
  }
}
