// The project cockpit's lines: project map, architecture, memory, working state, next action.
import type { CockpitIdentity, GitState, ResumeSummary } from '../bridge/runRecords'
import { counted } from '../common/text'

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
  if (identity && identity.instructionFiles > 0) line += ` · ${counted(identity.instructionFiles, 'instruction file', 'instruction files')}`
  return line
}

export function workingStateLines(git: GitState | null, summary: ResumeSummary | null): [string, string] {
  const head =
    git && git.isRepo ? `${git.branch ?? 'detached HEAD'} · ${counted(git.changed, 'changed file', 'changed files')}` : 'Not a Git repository'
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
    n === 1 ? '1 approval needs your decision' : n > 1 ? `${String(n)} approvals need your decision` : 'Approvals remain explicit',
  ]
}
