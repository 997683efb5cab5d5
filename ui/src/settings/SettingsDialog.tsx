import { Suspense, lazy, useEffect, useRef, type ReactNode } from 'react'
import type { AccessMode, AccessSettings, AppAccessSettings, IndexSummary, PermissionEvent, SupportedApp } from '../bridge/frame'
import type { InstalledModel } from '../bridge/validate'
import { HINTS } from '../bridge/hints'
import type { Language, TextKey } from '../common/i18n'
import { THEME_LABELS, type ThemeChoice } from '../common/theme'
import { AboutLegalSection } from './sections/AboutLegalSection'
import { useModal } from '../components/focus'
import { counted } from '../common/text'
import { canTakeActions, modelLabel } from '../common/models'

const EngineSettingsPanel = lazy(() =>
  import('./EngineSettingsPanel').then((m) => ({ default: m.EngineSettingsPanel })),
)

export type SectionId =
  | 'general'
  | 'access'
  | 'apps'
  | 'activity'
  | 'agent'
  | 'models'
  | 'permissions'
  | 'memory'
  | 'processes'
  | 'learning'
  | 'updates'
  | 'about'

export const ENGINE_SECTIONS = ['agent', 'models', 'permissions', 'memory', 'processes', 'learning', 'updates'] as const
const isEngine = (id: SectionId) => (ENGINE_SECTIONS as readonly string[]).includes(id)

export const PERMISSION_EVENTS_SHOWN = 20
export const FOLDER_CHOOSER_TITLE = 'Choose a Brindlecot workspace'

export interface SettingsModel {
  t: (key: TextKey) => string
  language: Language
  inShell: boolean
  section: SectionId
  error: string
  // General
  providerAvailable: boolean
  providerDetail: string
  models: InstalledModel[]
  selectedModel: string
  modelTest: { running: boolean; message: string }
  theme: ThemeChoice
  workspace: string
  indexSummary: IndexSummary | null
  // Access
  access: AccessSettings
  appAccess: AppAccessSettings
  apps: SupportedApp[]
  /** The folder and application lists have answered once; until then what follows them waits. */
  listsLoaded: { access: boolean; apps: boolean }
  events: PermissionEvent[]
  changing: boolean
  appSearch: string
}

export interface SettingsActions {
  onClose(): void
  onSection(id: SectionId): void
  onSelectModel(name: string): void
  onTestModel(): void
  onTheme(choice: ThemeChoice): void
  onWorkspace(path: string): void
  onBrowse(): void
  onAccessMode(mode: AccessMode): void
  onAddActiveWorkspace(): void
  onRemoveFolder(path: string): void
  onAppMode(mode: AccessMode): void
  onAppGrant(app: SupportedApp, allowed: boolean): void
  onAppSearch(text: string): void
}

export function SettingsDialog({ model: m, actions: a }: { model: SettingsModel; actions: SettingsActions }) {
  const dialogRef = useRef<HTMLDivElement>(null)
  useModal(dialogRef)
  useEffect(() => dialogRef.current?.focus(), [])

  const entry = (id: SectionId, label: string) => (
    <button
      key={id}
      type="button"
      className={`section-entry ${m.section === id ? 'current' : ''}`}
      aria-current={m.section === id ? 'page' : undefined}
      onClick={() => a.onSection(id)}
    >
      {label}
    </button>
  )

  return (
    <div className="overlay settings-backdrop" onMouseDown={(e) => e.target === e.currentTarget && a.onClose()}>
      <div className="dialog settings-dialog" role="dialog" aria-modal="true" aria-label="Settings" tabIndex={-1} ref={dialogRef}>
        <header className="settings-head">
          <img src="/branding/brindlecot-mark.png" alt="" width={28} height={28} />
          <div>
            <h2>{m.t('settings')}</h2>
            <p className="muted small">Brindlecot Vuzi</p>
          </div>
          <span className="spacer" />
          <button type="button" className="ghost icon-button" aria-label="Close settings" onClick={a.onClose}>
            ×
          </button>
        </header>
        <div className="settings-body">
          <nav className="section-list" aria-label="Settings sections">
            {entry('general', 'General')}
            {entry('access', 'Access')}
            {entry('apps', 'Applications')}
            {entry('activity', 'Activity')}
            <p className="section-divider">Engine</p>
            {ENGINE_SECTIONS.map((id) => entry(id, m.t(id)))}
            <p className="section-divider">Brindlecot</p>
            {entry('about', 'About & legal')}
          </nav>
          <div className="settings-content">
            {m.section === 'general' && <General m={m} a={a} />}
            {m.section === 'access' && <Access m={m} a={a} />}
            {m.section === 'apps' && <Applications m={m} a={a} />}
            {m.section === 'activity' && <Activity m={m} />}
            {isEngine(m.section) &&
              (m.inShell ? (
                <Suspense fallback={<p className="muted">{m.t('loading')}</p>}>
                  <EngineSettingsPanel section={m.section} workspace={m.workspace.trim()} language={m.language} />
                </Suspense>
              ) : (
                <p className="hint">{HINTS.engine}</p>
              ))}
            {m.section === 'about' && <AboutLegalSection />}
            {m.error && (
              <p className="settings-error" role="alert">
                {m.error}
              </p>
            )}
          </div>
        </div>
      </div>
    </div>
  )
}

type Props = { m: SettingsModel; a: SettingsActions }

function Title({ title, lead, children }: { title: string; lead: string; children?: ReactNode }) {
  return (
    <header className="section-title">
      <h3>{title}</h3>
      <p className="muted">{lead}</p>
      {children}
    </header>
  )
}

function General({ m, a }: Props) {
  const trimmed = m.workspace.trim()
  const summary = m.indexSummary && m.indexSummary.workspacePath === trimmed ? m.indexSummary : null
  return (
    <section className="settings-section">
      <Title title="General" lead="Choose the local model and active workspace." />
      <div className="setting-row">
        <div>
          <strong>Provider</strong>
          <p className="muted small">Local inference engine</p>
        </div>
        <span className={`badge ${m.providerAvailable ? 'online' : ''}`}>{m.providerDetail}</span>
      </div>
      <label className="field">
        <span>Model</span>
        <select value={m.selectedModel} onChange={(e) => a.onSelectModel(e.target.value)}>
          {!m.models.some((x) => x.name === m.selectedModel) && <option value={m.selectedModel}>{m.selectedModel}</option>}
          {m.models.map((x) => (
            <option key={x.name} value={x.name}>
              {modelLabel(x)}
            </option>
          ))}
        </select>
      </label>
      {(() => {
        const chosen = m.models.find((x) => x.name === m.selectedModel)
        if (!chosen || canTakeActions(chosen)) return null
        return (
          <p className="small muted" role="note">
            This model cannot use tools, so the agent cannot take actions with it (read files, run commands, propose
            edits); it can only answer.
          </p>
        )
      })()}
      <div className="row-actions">
        <button
          type="button"
          disabled={!m.selectedModel || !m.providerAvailable || m.modelTest.running}
          onClick={a.onTestModel}
        >
          Test model
        </button>
        {m.modelTest.message && <span className="small muted model-test">{m.modelTest.message}</span>}
      </div>
      {/* Not a fieldset: WebKitGTK first lays one out with its legend counted twice and
          corrects it only at the section's next layout, which moved the fields below. */}
      <div className="field">
        <span id="theme-label">Theme</span>
        <div className="segmented" role="radiogroup" aria-labelledby="theme-label">
          {(Object.keys(THEME_LABELS) as ThemeChoice[]).map((choice) => (
            <label key={choice} className={m.theme === choice ? 'on' : ''}>
              <input type="radio" name="theme" checked={m.theme === choice} onChange={() => a.onTheme(choice)} />
              {THEME_LABELS[choice]}
            </label>
          ))}
        </div>
      </div>
      <label className="field">
        <span>Active workspace</span>
        <div className="input-row">
          <input
            value={m.workspace}
            placeholder="Choose or enter a folder"
            onChange={(e) => a.onWorkspace(e.target.value)}
          />
          {m.inShell && (
            <button type="button" disabled={m.changing} onClick={a.onBrowse}>
              Browse…
            </button>
          )}
        </div>
      </label>
      <p className="muted small">Tasks run inside this workspace. Access is controlled separately in the Access tab.</p>
      {summary && (
        <p className="small index-summary">
          Local index: {counted(summary.totalFiles, 'file', 'files')} · {summary.changedFiles} changed · {summary.removedFiles} removed on
          last scan.
          {summary.unreadableFolders ? ` ${counted(summary.unreadableFolders, 'folder', 'folders')} could not be read.` : ''}
        </p>
      )}
    </section>
  )
}

function ModeOption({
  label,
  text,
  pressed,
  disabled,
  onClick,
}: {
  label: string
  text: string
  pressed: boolean
  disabled: boolean
  onClick(): void
}) {
  return (
    <button type="button" className={`mode-option ${pressed ? 'on' : ''}`} aria-pressed={pressed} disabled={disabled} onClick={onClick}>
      <strong>{label}</strong>
      <span className="muted small">{text}</span>
    </button>
  )
}

function Access({ m, a }: Props) {
  const locked = !m.inShell || m.changing
  const folders = m.access.selectedFolders
  return (
    <section className="settings-section">
      <Title title="Workspace access" lead="Set which local folders the agent may use for tasks.">
        {!m.inShell && <p className="hint">{HINTS.localAccess}</p>}
      </Title>
      <div className="mode-options">
        <ModeOption
          label="Selected folders"
          text="Only folders you add below and their subfolders."
          pressed={m.access.mode === 'selected'}
          disabled={locked}
          onClick={() => a.onAccessMode('selected')}
        />
        <ModeOption
          label="Full Access"
          text="Use any workspace you choose. File tools stay inside the active workspace."
          pressed={m.access.mode === 'full'}
          disabled={locked}
          onClick={() => a.onAccessMode('full')}
        />
      </div>
      <div className="card">
        <div className="card-head">
          <h4>Selected folders</h4>
          {m.listsLoaded.access && <span className="muted small">{folders.length} allowed</span>}
          <span className="spacer" />
          <button type="button" disabled={locked} onClick={a.onBrowse}>
            + Add folder
          </button>
        </div>
        {!m.listsLoaded.access ? (
          <p className="muted small">{m.t('loading')}</p>
        ) : folders.length === 0 ? (
          <p className="muted small">No folders added yet. Add one to use Selected folders mode.</p>
        ) : (
          <ul className="folder-list">
            {folders.map((f) => (
              <li key={f}>
                <span className="path">{f}</span>
                <button type="button" disabled={locked} onClick={() => a.onRemoveFolder(f)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        )}
        {m.listsLoaded.access && (
          <button type="button" disabled={locked || !m.workspace.trim()} onClick={a.onAddActiveWorkspace}>
            Add active workspace
          </button>
        )}
      </div>
      {m.listsLoaded.access && (
        <p className="muted small">
          Edits and commands always require separate approval.
        </p>
      )}
    </section>
  )
}

function Applications({ m, a }: Props) {
  const full = m.appAccess.mode === 'full'
  const locked = !m.inShell || m.changing
  const needle = m.appSearch.trim().toLowerCase()
  const shown = needle ? m.apps.filter((x) => x.name.toLowerCase().includes(needle)) : m.apps
  return (
    <section className="settings-section">
      <Title title="Application access" lead="Choose which installed applications Brindlecot may use for future integrations.">
        {!m.inShell && <p className="hint">{HINTS.applicationAccess}</p>}
      </Title>
      <div className="mode-options">
        <ModeOption
          label="Selected applications"
          text="Only apps enabled below."
          pressed={!full}
          disabled={locked}
          onClick={() => a.onAppMode('selected')}
        />
        <ModeOption
          label="Full Access"
          text="Allow discovered installed apps. This does not grant the system's Accessibility permission."
          pressed={full}
          disabled={locked}
          onClick={() => a.onAppMode('full')}
        />
      </div>
      <label className="field">
        <span>
          Find an app · {m.apps.length} installed
        </span>
        <input
          type="search"
          placeholder="Search applications"
          value={m.appSearch}
          onChange={(e) => a.onAppSearch(e.target.value)}
        />
      </label>
      {!m.listsLoaded.apps ? (
        <p className="muted small">{m.t('loading')}</p>
      ) : m.apps.length === 0 ? (
        <p className="muted small">Application discovery is available in the desktop app.</p>
      ) : (
        <ul className="app-list">
          {shown.map((app) => {
            const on = m.appAccess.selectedApps.includes(app.id)
            const state = full ? 'Allowed by mode' : on ? 'Allowed' : 'Not allowed'
            return (
              <li key={app.id}>
                <div className="app-text">
                  <strong>{app.name}</strong>
                  <span className="muted small">{app.installed ? `Installed · ${app.path}` : 'Not detected in Applications'}</span>
                </div>
                <label className="switch">
                  <input
                    type="checkbox"
                    role="switch"
                    aria-label={`Allow ${app.name}`}
                    checked={on}
                    disabled={locked || !app.installed || full}
                    onChange={(e) => a.onAppGrant(app, e.target.checked)}
                  />
                  <span className="small app-state">{state}</span>
                </label>
              </li>
            )
          })}
        </ul>
      )}
      {m.listsLoaded.apps && (
        <p className="muted small">
          No questions are sent yet. Being signed in to an application is not a programming-interface connection; each
          future consultation must show you the exact question for approval, and the system may require a separate
          permission.
        </p>
      )}
    </section>
  )
}

function Activity({ m }: { m: SettingsModel }) {
  return (
    <section className="settings-section">
      <Title title="Recent permissions" lead="Local record of access changes, edit approvals and command decisions." />
      {m.events.length === 0 ? (
        <p className="muted small">No permission decisions yet.</p>
      ) : (
        <ul className="event-list">
          {m.events.slice(0, PERMISSION_EVENTS_SHOWN).map((e) => (
            <li key={e.id}>
              <strong>
                {e.kind} · {e.decision}
              </strong>
              <span className="path small">{e.target}</span>
              <span className="muted small">{e.createdAt}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  )
}
