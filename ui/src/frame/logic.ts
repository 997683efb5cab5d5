// Pure rules of the frame, kept apart from the components so they can be tested alone.
import type { GitInfo, ProjectEntry, SessionEntry } from '../bridge/frame'

export const DEFAULT_MODEL = 'gpt-oss:20b'

/** Keeps a chosen model; else the default when installed; else the first installed; else none. */
export function pickModel(selected: string, installed: { name: string }[]): string {
  if (selected) return selected
  if (installed.some((m) => m.name === DEFAULT_MODEL)) return DEFAULT_MODEL
  return installed[0]?.name ?? ''
}

export type ActivityIconKind = 'terminal' | 'browser' | 'search' | 'edit' | 'git' | 'check' | 'thinking' | 'default'

const ICON_RULES: [ActivityIconKind, string[]][] = [
  ['terminal', ['command', 'terminal', 'process', 'build', 'test', 'shell']],
  ['browser', ['browser', 'website', 'navigate', 'page']],
  ['search', ['search', 'index', 'read', 'inspect', 'discover']],
  ['edit', ['edit', 'write', 'create', 'file', 'patch']],
  ['git', ['git', 'branch', 'commit', 'diff']],
  ['check', ['complete', 'success', 'passed', 'ready']],
  ['thinking', ['think', 'plan', 'review', 'model']],
]

export function activityIconKind(label: string): ActivityIconKind {
  const lower = label.toLowerCase()
  return ICON_RULES.find(([, words]) => words.some((w) => lower.includes(w)))?.[0] ?? 'default'
}

export interface ActivityEntry {
  label: string
  detail: string
  tone?: string
}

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
  const path = workspace.trim()
  if (!path) return words.noWorkspace
  let line = folderName(path)
  if (git?.branch) line += ` / ${git.branch}`
  if (git && git.changedFiles) line += ` · ${git.changedFiles} ${words.changed}`
  return line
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

/** "Model responds in 1.2 s · reply" */
/** The first `max` characters of `text`, counting code points (an emoji is one, not two UTF-16 units). */
export function firstCharacters(text: string, max: number): string {
  const chars = Array.from(text)
  return chars.length <= max ? text : chars.slice(0, max).join('')
}

export const modelTestMessage = (latencyMs: number, response: string) =>
  `Model responds in ${(latencyMs / 1000).toFixed(1)} s · ${response}`

export interface Turn {
  task: string
  answer: string
}

const TURN_SEPARATOR = '\n\n---\n\n**You:** '
const QUESTION_MARKER = /\n?<!--BRINDLECOT_QUESTION:[^>]*-->/

/** The turns of a saved conversation; the first turn's task is the conversation's own. */
export function splitTranscript(task: string, saved: string): Turn[] {
  const text = saved.replace(QUESTION_MARKER, '').trimEnd()
  const [first, ...rest] = text.split(TURN_SEPARATOR)
  return [
    { task, answer: first },
    ...rest.map((piece) => {
      const at = piece.indexOf('\n\n')
      return at < 0 ? { task: piece.trim(), answer: '' } : { task: piece.slice(0, at).trim(), answer: piece.slice(at + 2) }
    }),
  ]
}

/** One progress message of a running task as an activity entry, or how it changes the answer. */
export function progressStep(
  message: unknown,
): { kind: 'delta'; text: string } | { kind: 'reset' } | { kind: 'entry'; entry: ActivityEntry } | null {
  if (typeof message !== 'object' || message === null) return null
  const m = message as Record<string, unknown>
  const action = typeof m.action === 'string' ? m.action : ''
  const result = typeof m.result === 'string' ? m.result : ''
  if (action === 'answer_delta') return { kind: 'delta', text: result }
  if (action === 'answer_reset') return { kind: 'reset' }
  if (!action) return null
  const path = typeof m.path === 'string' ? m.path : ''
  return { kind: 'entry', entry: { label: action.replace(/_/g, ' '), detail: [path, result].filter(Boolean).join(' · ') } }
}
