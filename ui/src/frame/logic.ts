// Pure rules of the frame, kept apart from the components so they can be tested alone.
import type { GitInfo, ProjectEntry, SessionEntry } from '../bridge/frame'
import { canTakeActions, type ListedModel } from '../common/models'

export const DEFAULT_MODEL = 'gpt-oss:20b'

/**
 * Keeps a chosen model. Else, among the models that can take actions (all of them when none can),
 * local ones before those run elsewhere: the default when there, else the first; else none.
 */
export function pickModel(selected: string, installed: ListedModel[]): string {
  if (selected) return selected
  const ranked = [...installed.filter((m) => !m.remote), ...installed.filter((m) => m.remote)]
  const acting = ranked.filter(canTakeActions)
  const pool = acting.length > 0 ? acting : ranked
  return pool.find((m) => m.name === DEFAULT_MODEL)?.name ?? pool[0]?.name ?? ''
}

// The conversation's shapes belong to the chat view; the frame and the cards use them too.
export { progressStep } from '../chat/logic'
export type { ActivityEntry, ActivityIconKind, Turn } from '../chat/logic'

export const INSPECTOR_ACTIVITY_LIMIT = 30

/** The newest entries, oldest first. */
export const newestEntries = <T>(entries: T[], limit = INSPECTOR_ACTIVITY_LIMIT): T[] =>
  entries.length > limit ? entries.slice(entries.length - limit) : entries

/** The last component of a path, ignoring trailing separators. */
export function folderName(path: string): string {
  const parts = path.trim().split('/').filter(Boolean)
  return parts.at(-1) ?? path.trim()
}

/** The top bar's workspace line, without the translated words. */
export function workspaceLine(
  workspace: string,
  git: GitInfo | null,
  words: { noWorkspace: string; changed: string },
): string {
  return workspaceLineParts(workspace, git, words)
    .map((p) => p.text)
    .join('')
}

/** The same line in pieces; the folder and branch names are someone else's text. */
export function workspaceLineParts(
  workspace: string,
  git: GitInfo | null,
  words: { noWorkspace: string; changed: string },
): { text: string; stranger: boolean }[] {
  const path = workspace.trim()
  if (!path) return [{ text: words.noWorkspace, stranger: false }]
  const parts = [{ text: folderName(path), stranger: true }]
  if (git?.branch) parts.push({ text: ' / ', stranger: false }, { text: git.branch, stranger: true })
  if (git && git.changedFiles) parts.push({ text: ` · ${git.changedFiles} ${words.changed}`, stranger: false })
  return parts
}

/** Conversations by project; those of no listed project are "other". */
export function groupSessions(sessions: SessionEntry[], projects: ProjectEntry[]) {
  const known = new Set(projects.map((p) => p.id))
  const byProject = new Map<string, SessionEntry[]>()
  const other: SessionEntry[] = []
  for (const s of sessions) {
    if (s.projectId && known.has(s.projectId)) {
      const list = byProject.get(s.projectId) ?? []
      list.push(s)
      byProject.set(s.projectId, list)
    } else {
      other.push(s)
    }
  }
  return { byProject, other }
}

/** After a project is deleted: its conversations belong to none. */
export const releaseProject = (sessions: SessionEntry[], projectId: string) =>
  sessions.map((s) => (s.projectId === projectId ? { ...s, projectId: null } : s))

export { firstCharacters } from '../common/text'

/** "Model responds in 1.2 s · reply" */
export const modelTestMessage = (latencyMs: number, response: string) =>
  `Model responds in ${(latencyMs / 1000).toFixed(1)} s · ${response}`
