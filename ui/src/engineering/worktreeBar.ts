// The bar above a run that says whether it works in its own worktree.
import type { WorktreeStatus } from '../bridge/runRecords'
import { counted } from '../common/text'

export type WorktreeBar =
  | { isolated: false; line: string }
  | { isolated: true; branch: string; counts: string; integrateLabel: string }

export function worktreeBar(w: WorktreeStatus | null): WorktreeBar {
  if (!w) return { isolated: false, line: 'Runs in your working tree.' }
  let counts = ` · ${counted(w.changedFiles, 'uncommitted file', 'uncommitted files')}`
  if (w.commitsAhead !== 0) counts += ` · ${counted(w.commitsAhead, 'commit', 'commits')}`
  counts += ' · your working tree is untouched'
  return { isolated: true, branch: w.branch, counts, integrateLabel: `Integrate into ${w.baseBranch}` }
}

export const integrateQuestion = (w: WorktreeStatus) =>
  `Commit the objective's changes on ${w.branch} and merge them into ${w.baseBranch}?`
export const discardQuestion = (w: WorktreeStatus) =>
  `Delete the worktree and branch ${w.branch}? The objective's changes there will be lost.`
