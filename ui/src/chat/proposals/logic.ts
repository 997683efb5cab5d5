// Pure pieces of the proposal flow: reading the backend's proposal records,
// the verification outcome, the review section and the edited-files counts.
import { RISK_LABELS } from '../../bridge/risk'
import { shellLine } from '../../common/strangerText'

export interface EditProposal {
  id: string
  path: string
  /** Empty for a new file. */
  before: string
  after: string
}

export interface CommandRisk {
  level: string
  reasons: string[]
}

export interface CommandProposal {
  id: string
  program: string
  args: string[]
  workspace: string
  detail: string | null
  /** Characters of the project script cut from `detail`. */
  detailHiddenChars: number
  /** Null when the backend sent no risk record. */
  risk: CommandRisk | null
}

export interface ReviewOutcome {
  review: string
  repairNote: string | null
  repairProposal: EditProposal | null
  completionReady: boolean
}

const record = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null)

/** An edit proposal, or null when the value is not one. */
export function readEditProposal(value: unknown): EditProposal | null {
  const r = record(value)
  if (!r) return null
  const id = text(r.id)
  const path = text(r.path)
  const after = text(r.after)
  const before = r.before === null || r.before === undefined ? '' : text(r.before)
  if (!id || !path || after === null || before === null) return null
  return { id, path, before, after }
}

/** A command proposal, or null when the value is not one. */
export function readCommandProposal(value: unknown): CommandProposal | null {
  const r = record(value)
  if (!r) return null
  const id = text(r.id)
  const program = text(r.program)
  if (!id || !program) return null
  const rawArgs = r.args ?? []
  if (!Array.isArray(rawArgs) || !rawArgs.every((a) => typeof a === 'string')) return null
  const workspace = text(r.workspace) ?? text(r.workspacePath) ?? ''
  const detail = text(r.detail)
  const hidden = r.detailHiddenChars
  const detailHiddenChars = typeof hidden === 'number' && Number.isSafeInteger(hidden) && hidden > 0 ? hidden : 0
  let risk: CommandRisk | null = null
  const rawRisk = record(r.risk)
  if (rawRisk) {
    const level = text(rawRisk.level) ?? ''
    const reasons = Array.isArray(rawRisk.reasons) ? rawRisk.reasons.filter((x): x is string => typeof x === 'string') : []
    // A level we do not know could be anything: treat it as the highest so it needs the typed word.
    risk = { level: Object.hasOwn(RISK_LABELS, level) ? level : 'R5', reasons }
  }
  return { id, program, args: rawArgs as string[], workspace, detail: detail || null, detailHiddenChars, risk }
}

/** The review command's result, or null when it is not one. */
export function readReviewOutcome(value: unknown): ReviewOutcome | null {
  const r = record(value)
  if (!r) return null
  const review = text(r.review)
  if (review === null) return null
  return {
    review,
    repairNote: text(r.repairNote) || null,
    repairProposal: readEditProposal(r.repairProposal),
    completionReady: r.completionReady === true,
  }
}

export const riskLevel = (p: CommandProposal) => p.risk?.level ?? 'R0'

/** High-risk commands are approved only with the exact typed word. */
export const needsTypedConfirmation = (p: CommandProposal) => {
  const level = riskLevel(p)
  return level === 'R4' || level === 'R5'
}


/** The command as one line; an argument a shell would split or read otherwise is quoted. */
export const commandLine = (p: { program: string; args: string[] }) => shellLine(p.program, p.args)

/** A verification passed only when its exit code line reads exactly 0. */
export function verificationPassed(output: string): boolean {
  const head = 'Exit code: 0'
  return output.startsWith(head) && (output.length === head.length || output[head.length] === '\n')
}

export const REPAIR_READY = 'A corrective edit is ready for your approval; it has not been applied.'

/** The answer after a finished review: the answer shown before it plus the review section. */
export function answerWithReview(before: string, outcome: ReviewOutcome): string {
  let answer = `${before}\n\n### Verification and review\n${outcome.review}`
  if (outcome.repairNote) answer += `\n\n${outcome.repairNote}`
  if (outcome.repairProposal) answer += `\n\n${REPAIR_READY}`
  return answer
}

// One transcript format for the chat view and the review that updates it.
export { joinTranscript } from '../logic'

export interface EditedFile {
  id: string
  path: string
  /** The file before the first edit of the conversation. */
  before: string
  /** The file after the latest edit. */
  after: string
}

/** One entry per path: a later edit keeps the first edit's before. */
export function withEditedFile(files: EditedFile[], edit: EditProposal): EditedFile[] {
  const earlier = files.find((f) => f.path === edit.path)
  return [
    ...files.filter((f) => f.path !== edit.path),
    { id: edit.id, path: edit.path, before: earlier ? earlier.before : edit.before, after: edit.after },
  ]
}

function lines(text: string): string[] {
  const body = text.endsWith('\n') ? text.slice(0, -1) : text
  // Only an empty text has no lines; a leading blank line is a line like any other.
  return body === '' ? [] : body.split('\n')
}

/** The lines an edit removed and added, after trimming the unchanged head and tail. */
export function lineChanges(before: string, after: string): { removed: string[]; added: string[] } {
  const a = lines(before)
  const b = lines(after)
  let head = 0
  while (head < a.length && head < b.length && a[head] === b[head]) head++
  let tail = 0
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++
  return { removed: a.slice(head, a.length - tail), added: b.slice(head, b.length - tail) }
}

/** True when the error text carries the given stop sentence. */
export const stoppedBy = (error: string, sentence: string) => error.includes(sentence)

/**
 * A command's output as the answer shows it: a label, then the command line and the output
 * in a fenced block that no line of the output can close, so the output never reads as the
 * agent's own Markdown (headings, emphasis, a forged turn).
 */
export function commandOutputAnswer(line: string, output: string): string {
  const body = `$ ${line}\n${output.replace(/\n$/, '')}`
  let longest = 0
  for (const run of body.matchAll(/`+/g)) longest = Math.max(longest, run[0].length)
  const fence = '`'.repeat(Math.max(3, longest + 1))
  return `Command output:\n\n${fence}text\n${body}\n${fence}`
}
