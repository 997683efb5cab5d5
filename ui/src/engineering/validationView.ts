// The validation and review rows of a run, and the change set a review finding points at.
import { type ChangesetEntry, type EngEvent, type Finding, readFinding } from '../bridge/runRecords'
import { isObject, textOrEmpty, textsOnly } from '../bridge/validate'

export interface CheckRow {
  name: string
  state: 'PASS' | 'FAIL' | 'NOT RUN'
  evidence: string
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
      const name = textOrEmpty(c.name) || textOrEmpty(c.command)
      if (c.skipped === true) checks.push({ name, state: 'NOT RUN', evidence: '' })
      else if (c.passed === true) checks.push({ name, state: 'PASS', evidence: '' })
      else checks.push({ name, state: 'FAIL', evidence: textOrEmpty(c.evidence) })
    }
    for (const line of textsOnly(report.notRun)) checks.push({ name: line, state: 'NOT RUN', evidence: '' })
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
