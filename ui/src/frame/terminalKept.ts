// The terminals the program keeps, as a page that loads finds them.

export interface KeptTerminal {
  id: string
  /** As the page that opened it gave it; empty for the home folder. */
  workspacePath: string
  /** What runs in its foreground, or null. */
  command: string | null
}

/** The last non-empty segment of a path, or "~" without one. */
export function terminalTitle(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  return parts.length ? parts[parts.length - 1] : '~'
}

/**
 * Which kept terminal a page that loads takes over, and which it ends. A page shows one
 * terminal, so the program keeps at most the one of the page before; the newest (listed
 * first) is taken, and any other is one no page can reach any more: it is ended, so it
 * neither runs unseen nor counts against the limit.
 */
export function keptToAdopt(kept: unknown): { adopt: KeptTerminal | null; end: string[] } {
  const valid = (Array.isArray(kept) ? kept : []).filter(
    (k): k is KeptTerminal => typeof k === 'object' && k !== null && typeof (k as KeptTerminal).id === 'string',
  )
  const [first, ...rest] = valid
  if (!first) return { adopt: null, end: [] }
  const workspacePath = typeof first.workspacePath === 'string' ? first.workspacePath : ''
  const command = typeof first.command === 'string' ? first.command : null
  return { adopt: { id: first.id, workspacePath, command }, end: rest.map((k) => k.id) }
}

/** A sentence with its {workspace} filled in. */
export function withWorkspace(text: string, workspace: string): string {
  return text.replace('{workspace}', () => workspace)
}
