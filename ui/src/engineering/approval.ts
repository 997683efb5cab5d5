// What the approval card shows and offers for a pending action.
import { riskLabel, needsConfirmation } from '../bridge/risk'
import type { PendingAction } from '../bridge/runRecords'
import { isObject, textOrEmpty, textsOnly, countOrZero } from '../bridge/validate'
import { diffCounts } from './diff'

type Obj = Record<string, unknown>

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

/** The programs of the repository's own making that the commands may start, one line each. */
export const repositoryPrograms = (a: PendingAction): string[] =>
  isObject(a.payload) ? textsOnly(a.payload.repositoryPrograms) : []

/**
 * Deny first, Allow once (or Accept) last; the wider scopes only below R4, not for acceptance
 * and not where the repository names programs, which are asked about every time.
 */
export function approvalButtons(a: PendingAction): ApprovalButton[] {
  const manual = a.kind === 'manual_acceptance'
  const strict = needsConfirmation(a.risk)
  const wide = !strict && !manual && repositoryPrograms(a).length === 0
  const buttons: ApprovalButton[] = [{ label: manual ? 'Reject' : 'Deny', approve: false, scope: 'once', confirm: false }]
  if (wide && a.taskId) buttons.push({ label: 'Allow for this task', approve: true, scope: 'task', confirm: false })
  if (wide) buttons.push({ label: 'Always allow in this workspace', approve: true, scope: 'workspace', confirm: false })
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

/** A package script a command of the card runs, as the chat's command card shows it. */
export interface PayloadScript {
  command: string
  script: string
  hiddenChars: number
}

export interface PayloadView {
  summary: string | null
  reason: string | null
  commands: string[]
  scripts: PayloadScript[]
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
          const diff = textOrEmpty(f.diff)
          const counted = diffCounts(diff)
          return {
            path: f.path as string,
            heading: (f.isNew === true ? 'New file' : f.isDelete === true ? 'Delete' : 'Edit') as PayloadFile['heading'],
            diff,
            added: typeof f.added === 'number' ? countOrZero(f.added) : counted.added,
            removed: typeof f.removed === 'number' ? countOrZero(f.removed) : counted.removed,
          }
        })
    : []
  return {
    summary: typeof p.summary === 'string' ? p.summary : null,
    reason: typeof p.reason === 'string' ? p.reason : null,
    commands: textsOnly(p.commands),
    scripts: Array.isArray(p.scripts)
      ? p.scripts
          .filter((x): x is Obj => isObject(x) && typeof x.command === 'string' && typeof x.script === 'string')
          .map((x) => ({
            command: x.command as string,
            script: x.script as string,
            hiddenChars: countOrZero(x.hiddenChars),
          }))
      : [],
    files,
    review: typeof p.review === 'string' ? p.review : null,
    appliedDiff: a.kind === 'manual_acceptance' && typeof p.diff === 'string' ? p.diff : null,
  }
}
