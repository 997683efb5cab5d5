// What the objective run panel and the project cockpit decide without React: the readers
// that turn backend answers into records (an answer that fails its check reads as absent),
// timeline labels, diff parsing, the approval card's buttons, the outcome line, the
// validation rows, the worktree bar and the cockpit's lines.
import { riskLabel, needsConfirmation } from '../bridge/risk'
import { isObject } from '../bridge/validate'

type Obj = Record<string, unknown>

const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0)

// ---- Backend records ----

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
    id: text(v.id),
    taskId: typeof v.taskId === 'string' ? v.taskId : null,
    kind: v.kind,
    summary: v.summary,
    detail: v.detail,
    createdAt: text(v.createdAt),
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
    capability: text(v.capability),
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
      return { state: 'stepLimit', steps: count(v.steps) }
    default:
      return null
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
    ? v.modules.filter(isObject).map((m) => ({ name: text(m.name), status: text(m.status) }))
    : []
  return { status: v.status, total: count(v.total), complete: count(v.complete), failed: count(v.failed), modules }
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
          files: texts(c.files),
          appliedAt: text(c.appliedAt),
          rolledBack: c.rolledBack === true,
        }))
    : []

export interface CheckpointEntry {
  id: string
  label: string
  createdAt: string
}

export const readCheckpoints = (v: unknown): CheckpointEntry[] =>
  Array.isArray(v)
    ? v
        .filter((c): c is Obj => isObject(c) && typeof c.id === 'string')
        .map((c) => ({ id: c.id as string, label: text(c.label), createdAt: text(c.createdAt) }))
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
    baseBranch: text(v.baseBranch),
    changedFiles: Array.isArray(v.changedFiles) ? v.changedFiles.length : count(v.changedFiles),
    commitsAhead: count(v.commitsAhead),
  }
}

// ---- Timeline ----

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
    return {
      key: `${e.id}-${i}`,
      label: timelineLabel(e.kind),
      line: newline < 0 ? e.summary : e.summary.slice(0, newline),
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

// ---- Validation and review ----

export interface CheckRow {
  name: string
  state: 'PASS' | 'FAIL' | 'NOT RUN'
  evidence: string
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
  return { file: v.file, line, severity: text(v.severity), description: v.description }
}

export interface ValidationView {
  checks: CheckRow[]
  review: 'PASS' | 'FINDINGS' | 'NOT RUN'
  security: 'RAN' | 'NOT RUN'
  findings: Finding[]
}

export function validationView(events: EngEvent[]): ValidationView {
  const rev = [...events].reverse()
  const validation = rev.find((e) => e.kind === 'validation.passed' || e.kind === 'validation.failed')
  const review = rev.find((e) => e.kind === 'review.completed')
  const checks: CheckRow[] = []
  const report = validation && isObject(validation.detail) ? validation.detail.report : null
  if (isObject(report)) {
    for (const c of Array.isArray(report.checks) ? report.checks.filter(isObject) : []) {
      const name = text(c.name) || text(c.command)
      if (c.skipped === true) checks.push({ name, state: 'NOT RUN', evidence: '' })
      else if (c.passed === true) checks.push({ name, state: 'PASS', evidence: '' })
      else checks.push({ name, state: 'FAIL', evidence: text(c.evidence) })
    }
    for (const line of texts(report.notRun)) checks.push({ name: line, state: 'NOT RUN', evidence: '' })
  }
  let reviewState: ValidationView['review'] = 'NOT RUN'
  if (review)
    reviewState =
      review.summary.includes('verdict: Pass') && !review.summary.includes('Changes required') ? 'PASS' : 'FINDINGS'
  const findings =
    review && isObject(review.detail) && Array.isArray(review.detail.findings)
      ? review.detail.findings.map(readFinding).filter((f): f is Finding => f !== null)
      : []
  return {
    checks,
    review: reviewState,
    security: review && review.summary.includes('Security review') ? 'RAN' : 'NOT RUN',
    findings,
  }
}

/** Either path ends with the other. */
export const pathsMatch = (a: string, b: string) => a !== '' && b !== '' && (a.endsWith(b) || b.endsWith(a))

/** The newest change set touching the finding's file, else the newest one, else none. */
export function changesetFor(changesets: ChangesetEntry[], file: string): ChangesetEntry | null {
  return changesets.find((c) => c.files.some((f) => pathsMatch(f, file))) ?? changesets[0] ?? null
}

// ---- Diffs ----

export const DIFF_LINES_SHOWN = 400

export interface DiffLine {
  kind: 'meta' | 'hunk' | 'add' | 'del' | 'context'
  text: string
  /** The new file's line number (additions and context only). */
  number: number | null
}

const HUNK = /^@@ -\d+(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/

/**
 * Lines of a unified diff. "+++" and "---" are file headers only outside a hunk: the hunk
 * header's counts say where a hunk ends, and inside one they are an addition or a deletion.
 */
export function parseDiff(diff: string): DiffLine[] {
  if (diff === '') return []
  const lines = diff.split('\n')
  if (lines[lines.length - 1] === '') lines.pop()
  const out: DiffLine[] = []
  let next = 0
  let oldLeft = 0
  let newLeft = 0
  for (const line of lines) {
    const inHunk = oldLeft > 0 || newLeft > 0
    const hunk = HUNK.exec(line)
    if (!inHunk && hunk) {
      oldLeft = hunk[1] === undefined ? 1 : Number(hunk[1])
      next = Number(hunk[2])
      newLeft = hunk[3] === undefined ? 1 : Number(hunk[3])
      out.push({ kind: 'hunk', text: line, number: null })
    } else if (inHunk && line.startsWith('+')) {
      out.push({ kind: 'add', text: line, number: next++ })
      newLeft--
    } else if (inHunk && line.startsWith('-')) {
      out.push({ kind: 'del', text: line, number: null })
      oldLeft--
    } else if (inHunk && (line.startsWith(' ') || line === '')) {
      out.push({ kind: 'context', text: line, number: next++ })
      oldLeft--
      newLeft--
    } else {
      // File headers, "\ No newline at end of file", and anything outside a hunk.
      out.push({ kind: 'meta', text: line, number: null })
    }
  }
  return out
}

export function diffCounts(diff: string): { added: number; removed: number } {
  let added = 0
  let removed = 0
  for (const l of parseDiff(diff)) {
    if (l.kind === 'add') added++
    if (l.kind === 'del') removed++
  }
  return { added, removed }
}

/** Findings on a shown line's new number, and those listed above the diff. */
export function placeFindings(
  lines: DiffLine[],
  findings: Finding[],
): { byLine: Map<number, Finding[]>; above: Finding[] } {
  const numbers = new Set(lines.map((l) => l.number).filter((n): n is number => n !== null))
  const byLine = new Map<number, Finding[]>()
  const above: Finding[] = []
  for (const f of findings) {
    if (f.line !== null && numbers.has(f.line)) byLine.set(f.line, [...(byLine.get(f.line) ?? []), f])
    else above.push(f)
  }
  return { byLine, above }
}

// ---- Approval card ----

export const HEADLINES: Record<string, string> = {
  changeset: 'Apply code changes?',
  commands: 'Run commands requested by the worker?',
  validation: 'Run validation?',
  integration: 'Run the full-project integration check?',
  manual_acceptance: 'Accept this change without passing automated evidence?',
}

export const approvalHeadline = (a: PendingAction) =>
  Object.prototype.hasOwnProperty.call(HEADLINES, a.kind) ? HEADLINES[a.kind] : a.reason

export const approvalEyebrow = (a: PendingAction) => `PERMISSION REQUIRED · ${a.risk} ${riskLabel(a.risk)}`

export interface ApprovalButton {
  label: string
  approve: boolean
  scope: 'once' | 'task' | 'workspace'
  /** Needs the typed confirmation before it is enabled. */
  confirm: boolean
}

/** Deny first, Allow once (or Accept) last; the wider scopes only below R4 and not for acceptance. */
export function approvalButtons(a: PendingAction): ApprovalButton[] {
  const manual = a.kind === 'manual_acceptance'
  const strict = needsConfirmation(a.risk)
  const buttons: ApprovalButton[] = [{ label: manual ? 'Reject' : 'Deny', approve: false, scope: 'once', confirm: false }]
  if (!strict && !manual && a.taskId)
    buttons.push({ label: 'Allow for this task', approve: true, scope: 'task', confirm: false })
  if (!strict && !manual)
    buttons.push({ label: 'Always allow in this workspace', approve: true, scope: 'workspace', confirm: false })
  buttons.push({ label: manual ? 'Accept' : 'Allow once', approve: true, scope: 'once', confirm: strict })
  return buttons
}

export const confirmPrompt = (risk: string) =>
  `This action is ${riskLabel(risk).toLowerCase()}. It can only be approved once. Type CONFIRM to proceed.`

export const approvalNote = (a: PendingAction) =>
  'Nothing has run yet. ' +
  (a.kind === 'manual_acceptance'
    ? 'Accepting records your decision as the evidence.'
    : 'Approvals for a task or workspace are listed in Settings › Permissions and can be revoked at any time.')

export function approvalTarget(a: PendingAction, workspacePath: string): string {
  let line = `Target: ${workspacePath}`
  if (a.capability) line += ` · capability ${a.capability}`
  if (isObject(a.payload) && typeof a.payload.model === 'string') line += ` · proposed by ${a.payload.model}`
  return line
}

export interface PayloadFile {
  path: string
  heading: 'New file' | 'Delete' | 'Edit'
  diff: string
  added: number
  removed: number
}

export interface PayloadView {
  summary: string | null
  reason: string | null
  commands: string[]
  files: PayloadFile[]
  review: string | null
  appliedDiff: string | null
}

export function payloadView(a: PendingAction): PayloadView {
  const p: Obj = isObject(a.payload) ? a.payload : {}
  const files = Array.isArray(p.files)
    ? p.files
        .filter((f): f is Obj => isObject(f) && typeof f.path === 'string')
        .map((f) => {
          const diff = text(f.diff)
          const counted = diffCounts(diff)
          return {
            path: f.path as string,
            heading: (f.isNew === true ? 'New file' : f.isDelete === true ? 'Delete' : 'Edit') as PayloadFile['heading'],
            diff,
            added: typeof f.added === 'number' ? count(f.added) : counted.added,
            removed: typeof f.removed === 'number' ? count(f.removed) : counted.removed,
          }
        })
    : []
  return {
    summary: typeof p.summary === 'string' ? p.summary : null,
    reason: typeof p.reason === 'string' ? p.reason : null,
    commands: texts(p.commands),
    files,
    review: typeof p.review === 'string' ? p.review : null,
    appliedDiff: a.kind === 'manual_acceptance' && typeof p.diff === 'string' ? p.diff : null,
  }
}

// ---- Worktree bar ----

export type WorktreeBar =
  | { isolated: false; line: string }
  | { isolated: true; branch: string; counts: string; integrateLabel: string }

export function worktreeBar(w: WorktreeStatus | null): WorktreeBar {
  if (!w) return { isolated: false, line: 'Runs in your working tree.' }
  let counts = ` · ${w.changedFiles} uncommitted file(s)`
  if (w.commitsAhead !== 0) counts += ` · ${w.commitsAhead} commit(s)`
  counts += ' · your working tree is untouched'
  return { isolated: true, branch: w.branch, counts, integrateLabel: `Integrate into ${w.baseBranch}` }
}

export const integrateQuestion = (w: WorktreeStatus) =>
  `Commit the objective's changes on ${w.branch} and merge them into ${w.baseBranch}?`
export const discardQuestion = (w: WorktreeStatus) =>
  `Delete the worktree and branch ${w.branch}? The objective's changes there will be lost.`

// ---- Project cockpit ----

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
    changedFiles: texts(v.changedFiles),
    pendingApprovals: texts(v.pendingApprovals),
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
    description: text(v.description),
    languages,
    stack: [...texts(v.frameworks), ...texts(v.runtimes)],
    instructionFiles: texts(v.instructionFiles).length,
  }
}

export function projectMapLines(identity: CockpitIdentity | null): [string, string | null] {
  if (!identity) return ['No local project map yet.', null]
  const languages = identity.languages.length > 0 ? identity.languages.join(', ') : 'language unknown'
  const stack = identity.stack.length > 0 ? identity.stack.join(' · ') : 'No framework/runtime detected'
  return [`${identity.projectType} · ${languages}`, stack]
}

export function architectureLine(summary: ResumeSummary | null, identity: CockpitIdentity | null): string {
  return summary?.architecture || identity?.description || 'Analyze the project to capture its architecture.'
}

export function memoryLine(notes: number, identity: CockpitIdentity | null): string {
  let line = `${notes} saved memory ${notes === 1 ? 'entry' : 'entries'}`
  if (identity && identity.instructionFiles > 0) line += ` · ${identity.instructionFiles} instruction file(s)`
  return line
}

export interface GitState {
  isRepo: boolean
  branch: string | null
  changed: number
}

export function readGit(v: unknown): GitState | null {
  if (!isObject(v)) return null
  const changed = Array.isArray(v.changedFiles) ? v.changedFiles.length : count(v.changedFiles ?? v.changed)
  return {
    isRepo: v.isRepo !== false && v.isRepository !== false,
    branch: typeof v.branch === 'string' && v.branch ? v.branch : null,
    changed,
  }
}

export function workingStateLines(git: GitState | null, summary: ResumeSummary | null): [string, string] {
  const head =
    git && git.isRepo ? `${git.branch ?? 'detached HEAD'} · ${git.changed} changed file(s)` : 'Not a Git repository'
  const recent =
    summary && summary.changedFiles.length > 0
      ? `Recent: ${summary.changedFiles.slice(0, 3).join(', ')}`
      : 'No recorded changes yet'
  return [head, recent]
}

export function nextActionLines(summary: ResumeSummary | null): [string, string] {
  const n = summary?.pendingApprovals.length ?? 0
  return [
    summary?.nextAction ?? 'Create or continue an engineering plan.',
    n > 0 ? `${n} approval(s) need your decision` : 'Approvals remain explicit',
  ]
}
