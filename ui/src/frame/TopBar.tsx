import type { GitInfo } from '../bridge/frame'
import type { TextKey } from '../common/i18n'
import { StrangerText } from '../components/StrangerText'
import { workspaceLineParts } from './logic'

export interface TopBarProps {
  t: (key: TextKey) => string
  inShell: boolean
  workspace: string
  git: GitInfo | null
  hasTask: boolean
  detailsOpen: boolean
  terminalOpen: boolean
  browserOpen: boolean
  selectedModel: string
  busy: boolean
  serverAvailable: boolean
  onToggleDetails(): void
  onToggleTerminal(): void
  onToggleBrowser(): void
  onModelPill(): void
}

export function TopBar(p: TopBarProps) {
  const { t } = p
  const status = p.busy ? 'Working' : p.serverAvailable ? t('ready') : t('offline')
  const toggle = (on: boolean, icon: string, key: TextKey, onClick: () => void) => (
    <button type="button" className={`chip ${on ? 'on' : ''}`} aria-pressed={on} title={t(key)} onClick={onClick}>
      {icon}
      <span className="chip-label"> {t(key)}</span>
    </button>
  )
  return (
    <header className="topbar">
      <div className="topbar-row">
        <div className="topbar-title">
          <strong>Brindlecot Vuzi</strong>
          <span className="workspace-line muted" title={p.workspace.trim()}>
            {workspaceLineParts(p.workspace, p.git, { noWorkspace: t('noWorkspace'), changed: t('changed') }).map((part, i) =>
              part.stranger ? <StrangerText key={i} text={part.text} /> : part.text,
            )}
          </span>
        </div>
        <span className="spacer" />
        {p.hasTask && toggle(p.detailsOpen, '☷', 'details', p.onToggleDetails)}
        {p.inShell && toggle(p.terminalOpen, '⌨', 'terminal', p.onToggleTerminal)}
        {p.inShell && toggle(p.browserOpen, '◫', 'browser', p.onToggleBrowser)}
        <span className="local-badge">LOCAL MODEL</span>
        <button type="button" className="model-pill" onClick={p.onModelPill} title={p.selectedModel || undefined}>
          <span className="model-name">{p.selectedModel ? <StrangerText text={p.selectedModel} /> : t('chooseModelWorkspace')}</span> <span aria-hidden="true">⌄</span>
        </button>
        <span className={`status ${p.busy ? 'working' : p.serverAvailable ? 'up' : ''}`}>
          <span className="status-dot" aria-hidden="true" />
          <span className="status-label">{status}</span>
        </span>
      </div>
    </header>
  )
}
