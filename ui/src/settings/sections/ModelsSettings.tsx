import { useState } from 'react'
import { api } from '../../bridge/api'
import { errorText } from '../../bridge/shell'
import type { CatalogueModel, DownloadProgress, InstalledModel, LocalServerStatus } from '../../bridge/validate'
import { ExternalLink } from '../../components/ExternalLink'
import { translate } from '../../common/i18n'
import { Switch, SettingRow } from './controls'
import { ImagesSettings } from './ImagesSettings'
import { DownloadProgressView, DownloadRow, type DownloadState } from './DownloadRow'
import { flag, type PanelFrame } from './frame'
import {
  MODEL_SERVER_EVENT,
  ROLES,
  gbOfMb,
  isRecommended,
  profilesOf,
  promptsOf,
  resourcesOf,
  routingSummary,
  shownProfile,
  sizeText,
  updatesOf,
  type ModelProfile,
  type ModelUpdateRow,
  type Role,
} from './logic'
import { ProfileEditor, draftOf, type ProfileDraft } from './ProfileEditor'
import { panelText, type PanelKey } from './texts'
import { settled, useLoader } from './useLoader'

/** The local model server's download page; never an install script piped into a shell. */
export const OLLAMA_DOWNLOAD_URL = 'https://ollama.com/download'

type Drafts = Partial<Record<Role, ProfileDraft>>
/** Role profiles, routing, downloads and updates of local models. */
export function ModelsSettings({ frame }: { frame: PanelFrame }) {
  const { language, settings, busy, act, update, showError } = frame
  const p = (key: PanelKey) => panelText(language, key)

  const profiles = useLoader(() => api.profiles())
  const resources = useLoader(() => api.resources())
  const prompts = useLoader(() => api.prompts())
  const catalogue = useLoader(() => api.modelCatalog())
  const installed = useLoader(() => api.localModels())
  const updates = useLoader(() => api.modelUpdates())
  const status = useLoader(() => api.providerStatus())

  const [drafts, setDrafts] = useState<Drafts>({})
  const [download, setDownload] = useState<DownloadState | null>(null)
  const [detecting, setDetecting] = useState(false)

  const loaded: ModelProfile[] = profilesOf(profiles.value)
  const snapshot = resourcesOf(resources.value)
  const server: LocalServerStatus | undefined = status.value
  const models: InstalledModel[] = installed.value ?? []
  const entries: CatalogueModel[] = catalogue.value ?? []
  // Everything under the routing card waits for the section's quick loads, so it is drawn
  // once, in place. The registry check (network, slower) holds a row per installed model
  // meanwhile, and keeps them, each unavailable, when it fails as a whole.
  const ready = [profiles, resources, prompts, catalogue, installed, status].every(settled)
  const updateRows: ModelUpdateRow[] = !settled(updates)
    ? models.map((m) => ({ name: m.name, detail: 'Checking the Ollama registry…', status: 'checking' }))
    : updates.error
      ? models.map((m) => ({ name: m.name, detail: updates.error, status: 'unavailable' }))
      : updatesOf(updates.value)
  const autoRouting = flag(settings, 'autoModelRouting')

  const shown = (role: Role): ProfileDraft => drafts[role] ?? draftOf(shownProfile(role, {}, loaded))

  const editDraft = (role: Role) => (change: (d: ProfileDraft) => ProfileDraft) =>
    setDrafts((all) => ({ ...all, [role]: change(all[role] ?? draftOf(shownProfile(role, {}, loaded))) }))

  const saveProfile = async (role: Role) => {
    await act(() => api.saveProfile({ ...shown(role).profile }), () => `${role} profile saved`)
    setDrafts(({ [role]: _dropped, ...rest }) => rest)
    await profiles.reload()
  }

  const detect = async () => {
    setDetecting(true)
    await act(
      () => api.autoConfigureProfiles(),
      (result) => `Configured ${profilesOf(result).length} roles and recommended worker count from installed models`,
    )
    setDrafts({})
    setDetecting(false)
    window.dispatchEvent(new Event(MODEL_SERVER_EVENT))
    await Promise.all([profiles.reload(), installed.reload(), status.reload()])
  }

  const runDownload = async (name: string, kind: 'pull' | 'update') => {
    setDownload({ name, progress: null })
    const onProgress = (progress: DownloadProgress) => setDownload((d) => (d && d.name === name ? { name, progress } : d))
    await act(
      () => (kind === 'pull' ? api.pullModel(name, onProgress) : api.updateModel(name, onProgress)),
      () => (kind === 'pull' ? `${name} downloaded` : `${name} updated`),
    )
    window.dispatchEvent(new Event(MODEL_SERVER_EVENT))
    // The update check can take a while; the row turns as soon as the installed list is back.
    void updates.reload()
    await Promise.all([installed.reload(), profiles.reload()])
    setDownload(null)
  }

  const startPull = (entry: CatalogueModel) => {
    if (server && !server.available) {
      showError('Error: Start Ollama before downloading a model.')
      return
    }
    const question = `Download ${entry.name} (${sizeText(entry.sizeBytes)}) through Ollama? The model files will be stored locally on this computer.`
    if (!window.confirm(question)) return
    void runDownload(entry.name, 'pull')
  }

  const startUpdate = (name: string) => {
    if (!window.confirm(`Update ${name}? Ollama will download the new model files to this computer.`)) return
    void runDownload(name, 'update')
  }

  const cancelDownload = () => {
    api.cancelModelDownload().catch((error) => showError(errorText(error)))
  }

  const downloadRow = (entry: CatalogueModel) => (
    <DownloadRow
      key={entry.name}
      entry={entry}
      recommended={isRecommended(entry, snapshot?.totalMb)}
      installed={models.some((m) => m.name === entry.name)}
      download={download}
      busy={busy}
      onDownload={() => startPull(entry)}
      onCancel={cancelDownload}
    />
  )
  const textModels = entries.filter((e) => e.role !== 'Vision')
  const visionModels = entries.filter((e) => e.role === 'Vision')
  const loadedNames = snapshot?.loadedModels ?? []

  return (
    <div className="es-section" aria-label={translate(language, 'models')}>
      <header className="es-head">
        <h2>{translate(language, 'models')}</h2>
        <p className="muted">
          One provider abstraction, three roles. The router chooses by task complexity and escalates fast → smart → deep only
          after real failures. Model names are configuration, never hard-coded.
        </p>
      </header>

      <div className="es-card">
        <SettingRow title={p('autoModelRouting')} hint={routingSummary(autoRouting, loaded)}>
          <Switch
            label={p('autoModelRouting')}
            checked={autoRouting}
            words={[p('on'), p('off')]}
            onChange={(next) => void update({ autoModelRouting: next })}
          />
        </SettingRow>
        <SettingRow
          title={p('localModelRegistry')}
          hint={
            detecting
              ? 'Detecting installed models…'
              : snapshot
              ? `${gbOfMb(snapshot.availableMb)} GB available of ${gbOfMb(snapshot.totalMb)} GB · loaded: ${
                  loadedNames.length ? loadedNames.join(', ') : 'none'
                }`
              : 'Reading resources…'
          }
        >
          <button type="button" disabled={busy} onClick={() => void detect()}>
            {p('detectInstalledModels')}
          </button>
        </SettingRow>
      </div>

      {!ready && <p className="muted small">{translate(language, 'loading')}</p>}
      {ready && (
        <>
          <div className="es-profiles">
            {ROLES.map((role) => (
              <ProfileEditor
                key={role}
                role={role}
                shown={shown(role)}
                language={language}
                busy={busy}
                onChange={editDraft(role)}
                onSave={() => void saveProfile(role)}
              />
            ))}
          </div>
          {!flag(settings, 'externalAiProviders') && (
            <p className="es-note">Remote endpoints are refused while External AI providers is off (Settings › Agent › Privacy).</p>
          )}

          {updateRows.length > 0 && (
            <>
              <h3 className="es-subhead">{p('modelUpdates')}</h3>
              <p className="muted small">
                Brindlecot checks the Ollama registry for installed models. Downloads never start automatically: each update needs
                your confirmation.
              </p>
              <div className="es-card">
                {updateRows.map((row) => (
                  <div className="es-download" key={row.name} aria-label={`${row.name} update`}>
                    <div className="es-download-text">
                      <div className="es-row-title">{row.name}</div>
                      <p className="es-row-hint">{row.detail}</p>
                      {download?.name === row.name && <DownloadProgressView name={row.name} progress={download.progress} />}
                    </div>
                    <div className="es-row-control">
                      {row.status === 'update_available' ? (
                        download?.name === row.name ? (
                          <button type="button" onClick={cancelDownload}>
                            Cancel
                          </button>
                        ) : (
                          <button type="button" disabled={busy || download !== null} onClick={() => startUpdate(row.name)}>
                            {p('update')}
                          </button>
                        )
                      ) : (
                        <span className="es-badge">
                          {row.status === 'up_to_date' ? p('upToDate') : row.status === 'checking' ? 'Checking…' : p('checkUnavailable')}
                        </span>
                      )}
                    </div>
                  </div>
                ))}
              </div>
            </>
          )}

          <h3 className="es-subhead">{p('downloadLocalModels')}</h3>
          <p className="muted small">
            Brindlecot asks Ollama on this computer to download the selected weights. They stay on this computer; size and RAM
            figures are estimates, and larger context windows need extra memory.
          </p>
          {server && !server.available && (
            <div className="es-card">
              <SettingRow title={p('ollamaNotAvailable')} hint="Install and start Ollama to download and run local models.">
                <ExternalLink href={OLLAMA_DOWNLOAD_URL} className="es-link-button" onError={showError}>
                  {p('getOllama')}
                </ExternalLink>
              </SettingRow>
            </div>
          )}
          {snapshot && (
            <p className="muted small">
              Detected memory: {gbOfMb(snapshot.totalMb)} GB total · recommendations update for this computer. You can download a
              larger model, but it may be slow or use swap.
            </p>
          )}
          {entries.length === 0 && <p className="muted small">{p('loadingModelCatalog')}</p>}
          {textModels.length > 0 && <div className="es-card">{textModels.map(downloadRow)}</div>}
          {visionModels.length > 0 && (
            <>
              <h3 className="es-subhead">Image understanding models</h3>
              <p className="muted small">
                Download a local Gemma 3 vision model. Recommendations use this computer’s detected memory: 4B for 8 GB, 12B for
                16–24 GB, and 27B for 32–64 GB. Once installed, attach images in the chat with +, paste them (Ctrl+V) or drag them
                in: screenshots, photos of text, designs and errors are read on this computer.
              </p>
              <div className="es-card">{visionModels.map(downloadRow)}</div>
            </>
          )}
          {installed.error && <p className="es-note">Installed-model list is unavailable until Ollama is running.</p>}

          <h3 className="es-subhead">{p('promptVersions')}</h3>
          <p className="muted small">Role prompts are versioned; their hashes are stored with events, learning records and benchmarks.</p>
          <ul className="es-prompts">
            {promptsOf(prompts.value).map((prompt) => (
              <li key={`${prompt.role}:${prompt.id}`}>
                <span className="es-row-title">{prompt.id}</span>
                <span className="muted small">
                  {prompt.role} · {prompt.characters} characters
                </span>
                <code className="small">
                  {prompt.version} · {prompt.sha256}
                </code>
              </li>
            ))}
          </ul>

          <ImagesSettings onLinkError={showError} />
        </>
      )}
    </div>
  )
}
