// The line icons of the activity list, the sidebar and the inspector.

/** The icon an activity entry shows; chosen from its label by the chat view's rules. */
export type ActivityIconKind = 'terminal' | 'browser' | 'search' | 'edit' | 'git' | 'check' | 'thinking' | 'default'

export type IconKind = ActivityIconKind | 'project' | 'source'

const PATHS: Record<IconKind, string> = {
  terminal: 'M4 5h16v14H4zM7 9l3 3-3 3M12 15h5',
  browser: 'M4 5h16v14H4zM4 9h16M7 7h.01M9.5 7h.01',
  search: 'M10.5 16a5.5 5.5 0 1 0 0-11 5.5 5.5 0 0 0 0 11zM15 15l5 5',
  edit: 'M5 19h4L19 9l-4-4L5 15zM13 7l4 4',
  git: 'M6 4v10M6 18a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM18 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM18 10c0 4-6 3-12 6',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  thinking: 'M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z',
  default: 'M12 12h.01',
  project: 'M3 7h7l2 2h9v10H3z',
  source: 'M7 3h7l5 5v13H7zM14 3v5h5',
}

export function Icon({ kind }: { kind: IconKind }) {
  return (
    <svg className={`icon icon-${kind}`} viewBox="0 0 24 24" aria-hidden="true">
      {kind === 'default' ? <circle cx="12" cy="12" r="2.5" /> : <path d={PATHS[kind]} />}
    </svg>
  )
}
