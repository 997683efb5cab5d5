import { useEffect, useState, type FormEvent } from 'react'
import { api } from '../../bridge/api'
import { errorText, openDialog, saveDialog } from '../../bridge/shell'
import { Field, SettingRow, Switch } from './controls'
import { flag, textOf, type PanelFrame } from './frame'
import { panelText } from './texts'
import {
  PACKAGE_FILTERS,
  appCheckMessage,
  appInstallQuestion,
  appReadyLine,
  canTrust,
  channelOptions,
  chosenPath,
  componentLine,
  installMessage,
  keyLine,
  onlineMessage,
  packageFileName,
  readAppUpdate,
  readTrustedKeys,
  revokeQuestion,
  rollbackMessage,
  shownAfter,
  trustedTitle,
  updatesHeading,
  verifiedLine,
  type AppUpdate,
  type ShownPackage,
  type TrustedKey,
} from './updatesLogic'
import { useLoader } from './useLoader'

const ENGLISH_ON_OFF: [string, string] = ['On', 'Off']

/**
 * The stored update address. What is typed stays a draft until Enter or leaving the
 * field, so a half-typed address is never sent to be refused; the stored value comes
 * back with every load.
 */
function UpdateUrlField({
  value,
  loads,
  disabled,
  onCommit,
}: {
  value: string
  loads: number
  disabled: boolean
  onCommit: (next: string) => void
}) {
  const [draft, setDraft] = useState<string | null>(null)
  useEffect(() => setDraft(null), [loads, value])
  const commit = () => {
    if (draft !== null && draft !== value) onCommit(draft)
  }
  return (
    <input
      type="url"
      aria-label="Update URL (HTTPS, optional)"
      placeholder="https://updates.example.com/stable/latest.bcq"
      value={draft ?? value}
      disabled={disabled}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit()
      }}
    />
  )
}

/** Application releases, signed content packages, trusted keys and, on the Owner Node, signing. */
export function UpdatesSettings({ frame }: { frame: PanelFrame }) {
  const { language, settings, settingsLoads, busy, act, update, showError } = frame
  const owner = textOf(settings, 'nodeRole') === 'owner'
  const updateUrl = textOf(settings, 'updateUrl')
  const keys = useLoader(() => api.trustedKeys())
  const trusted: TrustedKey[] | undefined = keys.value === undefined ? undefined : readTrustedKeys(keys.value)

  const [appUpdate, setAppUpdate] = useState<AppUpdate | null>(null)
  const [installing, setInstalling] = useState(false)
  const [shown, setShown] = useState<ShownPackage | null>(null)
  const [publicKey, setPublicKey] = useState('')
  const [keyText, setKeyText] = useState('')
  const [keyLabel, setKeyLabel] = useState('')
  const [releaseVersion, setReleaseVersion] = useState('1.0.0')
  const [releaseNotes, setReleaseNotes] = useState('')

  const checkApp = async () => {
    const result = await act(() => api.checkAppUpdate(), appCheckMessage)
    setAppUpdate(readAppUpdate(result))
  }

  const installApp = async (u: AppUpdate) => {
    if (!window.confirm(appInstallQuestion(u))) return
    setInstalling(true)
    try {
      // On success the program restarts and this call never answers.
      await act(() => api.installAppUpdate(u.version))
    } finally {
      setInstalling(false)
    }
  }

  const checkOnline = async () => {
    const result = await act(() => api.checkOnline(), onlineMessage)
    if (result !== undefined) setShown((s) => shownAfter(s, { kind: 'online', result }))
  }

  // A dialog that cannot open (outside the desktop shell) says so in the error line.
  const dialog = async <T,>(open: () => Promise<T>): Promise<T | null> => {
    try {
      return await open()
    } catch (error) {
      showError(errorText(error))
      return null
    }
  }

  const importPackage = async () => {
    const path = chosenPath(await dialog(() => openDialog({ multiple: false, filters: PACKAGE_FILTERS })))
    if (!path) return
    const result = await act(() => api.verifyPackage(path))
    setShown((s) =>
      shownAfter(s, result === undefined ? { kind: 'importFailed' } : { kind: 'imported', file: path, result }),
    )
  }

  const installPackage = async (file: string) => {
    await act(() => api.installPackage(file, false), installMessage)
  }

  const revoke = async (k: TrustedKey) => {
    if (!window.confirm(revokeQuestion(k))) return
    await act(() => api.revokeKey(k.keyId), () => 'Key revoked')
    await keys.reload()
  }

  const trust = async (event: FormEvent) => {
    event.preventDefault()
    const [key, label] = [keyText, keyLabel]
    if (!canTrust(key, label)) return
    await act(() => api.trustKey(key, label), (id) => `Trusted ${String(id)}`)
    setKeyText('')
    setKeyLabel('')
    await keys.reload()
  }

  const createKey = async () => {
    await act(() => api.createSigningKey(), (id) => `Created key ${String(id)}`)
    await keys.reload()
  }

  const showPublicKey = async () => {
    const key = await act(() => api.ownerPublicKey())
    if (typeof key === 'string') setPublicKey(key)
  }

  const buildPackage = async () => {
    const version = releaseVersion
    const path = await dialog(() => saveDialog({ defaultPath: packageFileName(version), filters: PACKAGE_FILTERS }))
    if (typeof path !== 'string' || path === '') return
    await act(
      () => api.buildPackage(version, releaseNotes, true, path),
      (written) => `Signed package written to ${String(written)}`,
    )
  }

  const heading = updatesHeading(language)
  return (
    <div className="es-section updates-section" aria-label={heading}>
      <header className="es-head">
        <h2>{heading}</h2>
        <p className="muted">
          Application releases and .bcq packages are separate: the application checks its release endpoint for a signed
          binary update, while rules, skills and model profiles travel in Ed25519-signed .bcq packages.
        </p>
      </header>

      <div className="es-card" aria-label="Application">
        <SettingRow
          title="Brindlecot Vuzi application"
          hint="Binary releases are verified with the updater's signing key before they are installed; you always choose whether to install and restart."
        />
        <SettingRow
          title="Check for app updates at launch"
          hint="Reads the signed release manifest; nothing is downloaded or installed without your confirmation."
        >
          <Switch
            label="Check for app updates at launch"
            checked={flag(settings, 'checkAppUpdatesAutomatically')}
            words={[panelText(language, 'on'), panelText(language, 'off')]}
            disabled={busy}
            onChange={(next) => void update({ checkAppUpdatesAutomatically: next })}
          />
        </SettingRow>
        <div className="es-row">
          <div className="es-buttons">
            <button type="button" disabled={busy || installing} onClick={() => void checkApp()}>
              Check application update
            </button>
          </div>
        </div>
        {appUpdate && (
          <SettingRow
            className="updates-app-ready"
            title={appReadyLine(appUpdate)}
            details={appUpdate.notes !== '' && <p className="es-row-hint updates-notes">{appUpdate.notes}</p>}
          >
            <button
              type="button"
              className="primary"
              disabled={busy || installing}
              onClick={() => void installApp(appUpdate)}
            >
              {installing ? 'Installing…' : 'Install and restart'}
            </button>
          </SettingRow>
        )}
      </div>

      <div className="es-card" aria-label="Packages">
        <SettingRow
          title="Rules, skills and model profiles (.bcq)"
          hint="These signed content packages are independent from the installed application binary."
        />
        <SettingRow title="Channel">
          <select
            aria-label="Channel"
            value={textOf(settings, 'updateChannel')}
            disabled={busy}
            onChange={(e) => void update({ updateChannel: e.target.value })}
          >
            {channelOptions(owner).map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow title="Update URL (HTTPS, optional)">
          <UpdateUrlField
            value={updateUrl}
            loads={settingsLoads}
            disabled={busy}
            onCommit={(next) => void update({ updateUrl: next })}
          />
        </SettingRow>
        <SettingRow title="Check automatically" hint="Only when an update URL is configured.">
          <Switch
            label="Check automatically"
            checked={flag(settings, 'checkUpdatesAutomatically')}
            words={ENGLISH_ON_OFF}
            disabled={busy || updateUrl === ''}
            onChange={(next) => void update({ checkUpdatesAutomatically: next })}
          />
        </SettingRow>
        <div className="es-row">
          <div className="es-buttons">
            <button type="button" disabled={busy || updateUrl === ''} onClick={() => void checkOnline()}>
              Check online
            </button>
            <button type="button" disabled={busy} onClick={() => void importPackage()}>
              Import signed offline update…
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => void act(() => api.rollbackUpdate(), rollbackMessage)}
            >
              Roll back last update
            </button>
          </div>
        </div>
        {shown && (
          <SettingRow
            className="updates-verified"
            title={verifiedLine(shown.view)}
            details={
              <>
                {shown.view.components.map((c, i) => (
                  <p className="es-row-hint updates-component" key={`${i}\u0000${c.kind}\u0000${c.name}`}>
                    {componentLine(c)}
                  </p>
                ))}
                {shown.view.notes !== '' && <p className="es-row-hint updates-notes">{shown.view.notes}</p>}
              </>
            }
          >
            {shown.file !== null && (
              <button type="button" disabled={busy} onClick={() => void installPackage(shown.file as string)}>
                Install
              </button>
            )}
          </SettingRow>
        )}
      </div>

      <div className="es-card" aria-label="Trusted owner keys">
        <SettingRow title={trustedTitle(trusted)} hint="Team Nodes install only packages signed by one of these keys." />
        {(trusted ?? []).map((k) => (
          <SettingRow
            className="updates-key"
            key={k.keyId}
            title={<strong>{k.label}</strong>}
            details={<p className="es-row-hint">{keyLine(k)}</p>}
          >
            <button type="button" className="text-button" disabled={busy} onClick={() => void revoke(k)}>
              Revoke
            </button>
          </SettingRow>
        ))}
        <form className="es-row updates-trust" onSubmit={(e) => void trust(e)}>
          <div className="es-row-text updates-trust-fields">
            <input
              type="text"
              aria-label="Owner public key"
              placeholder="Owner public key (base64)"
              value={keyText}
              onChange={(e) => setKeyText(e.target.value)}
            />
            <input
              type="text"
              aria-label="Key label"
              placeholder="Label"
              value={keyLabel}
              onChange={(e) => setKeyLabel(e.target.value)}
            />
          </div>
          <div className="es-row-control">
            <button type="submit" disabled={busy || !canTrust(keyText, keyLabel)}>
              Trust key
            </button>
          </div>
        </form>
      </div>

      {owner && (
        <div className="es-card" aria-label="Owner signing">
          <SettingRow
            title="Owner signing"
            hint="The private key stays in this computer's app data (file mode 600); share only the public key with team machines."
          />
          <div className="es-row">
            <div className="es-buttons">
              <button type="button" disabled={busy} onClick={() => void createKey()}>
                Create key
              </button>
              <button type="button" disabled={busy} onClick={() => void showPublicKey()}>
                Show public key
              </button>
            </div>
          </div>
          {publicKey !== '' && (
            <div className="es-row">
              <code className="updates-public-key">{publicKey}</code>
            </div>
          )}
          <div className="es-row updates-build">
            <div className="es-row-text updates-build-fields">
              <Field className="updates-build-version" label="Release version">
                <input
                  type="text"
                  aria-label="Release version"
                  value={releaseVersion}
                  onChange={(e) => setReleaseVersion(e.target.value)}
                />
              </Field>
              <Field className="updates-build-notes" label="Notes">
                <input type="text" aria-label="Notes" value={releaseNotes} onChange={(e) => setReleaseNotes(e.target.value)} />
              </Field>
            </div>
            <div className="es-row-control">
              <button type="button" disabled={busy} onClick={() => void buildPackage()}>
                Build signed package…
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  )
}
