import { useCallback, useEffect, useState, type ReactNode } from 'react'
import { api } from '../../bridge/api'
import { errorText } from '../../bridge/shell'
import type { DeploymentPlan, SecretStatus } from '../../bridge/validate'
import type { Language } from '../../common/i18n'
import { DeployPreviewCard } from '../../chat/DeployPreviewCard'
import { SettingRow } from './controls'
import {
  BRAVE_SIGNUP_URL,
  VERCEL_TOKENS_URL,
  WEB_SEARCH_EVENT,
  braveTestText,
  planReadyText,
  previewRowText,
  providerText,
  tokenText,
  vercelTestText,
  webSearchHeading,
} from './credentials'

/** One action at a time, its outcome in a status or an alert line, the status reloaded after it. */
function useCredentialSection(loadStatus: () => Promise<SecretStatus>) {
  const [status, setStatus] = useState<SecretStatus | null>(null)
  const [running, setRunning] = useState(false)
  const [message, setMessage] = useState('')
  const [error, setError] = useState('')

  const load = useCallback(async () => {
    try {
      setStatus(await loadStatus())
    } catch (e) {
      setError(errorText(e))
    }
  }, [loadStatus])
  useEffect(() => {
    void load()
  }, [load])

  const run = async <T,>(operation: () => Promise<T>, success: (result: T) => string): Promise<boolean> => {
    if (running) return false
    setRunning(true)
    setMessage('')
    setError('')
    try {
      const result = await operation()
      setMessage(success(result))
      window.dispatchEvent(new Event(WEB_SEARCH_EVENT))
      await load()
      return true
    } catch (e) {
      setError(errorText(e))
      return false
    } finally {
      setRunning(false)
    }
  }
  return { status, running, message, error, run }
}

function Outcome({ message, error }: { message: string; error: string }) {
  return (
    <>
      {message && (
        <p className="es-credential-message" role="status">
          {message}
        </p>
      )}
      {error && (
        <p className="es-credential-error" role="alert">
          {error}
        </p>
      )}
    </>
  )
}

function ExternalLink({ url, children }: { url: string; children: ReactNode }) {
  return (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault()
        void api.openExternalUrl(url).catch(() => undefined)
      }}
    >
      {children}
    </a>
  )
}

/** The secret's field with its Save, Test and Delete buttons. */
function SecretControls(props: {
  label: string
  placeholder: string
  value: string
  onChange: (value: string) => void
  off: boolean
  status: SecretStatus | null
  saveLabel: string
  testLabel: string
  onSave: () => void
  onTest: () => void
  onDelete: () => void
}) {
  const { off, status } = props
  return (
    <>
      <SettingRow title={props.label}>
        <input
          type="password"
          aria-label={props.label}
          autoComplete="new-password"
          placeholder={props.placeholder}
          value={props.value}
          disabled={off}
          onChange={(e) => props.onChange(e.target.value)}
        />
      </SettingRow>
      <div className="es-actions">
        <button type="button" disabled={off || props.value === ''} onClick={props.onSave}>
          {props.saveLabel}
        </button>
        <button type="button" disabled={off || !status?.configured} onClick={props.onTest}>
          {props.testLabel}
        </button>
        <button type="button" disabled={off || status?.source !== 'keychain'} onClick={props.onDelete}>
          Delete
        </button>
      </div>
    </>
  )
}

/** The Brave Search key: status, save (tested first), test and delete. */
export function WebSearchSettings({ language, disabled }: { language: Language; disabled: boolean }) {
  const { status, running, message, error, run } = useCredentialSection(api.braveKeyStatus)
  const [key, setKey] = useState('')
  const off = disabled || running

  const save = async () => {
    if (await run(() => api.braveKeySet(key), () => 'Key verified and saved in the system credential store')) setKey('')
  }
  const test = () => void run(api.braveKeyTest, braveTestText)
  const remove = () => {
    if (!window.confirm('Delete the Brave Search key from the system credential store?')) return
    void run(api.braveKeyDelete, () => 'Key deleted from the system credential store')
  }

  return (
    <section className="es-card es-panel" aria-label="Web search settings">
      <h3 className="es-subhead">{webSearchHeading(language)}</h3>
      <p className="muted">
        Use Brave Search with a key stored in the operating system credential store. If none is saved, Brindlecot uses
        BRAVE_SEARCH_API_KEY from the environment, then DuckDuckGo.
      </p>
      <SettingRow title="Current provider">
        <span aria-label="Current provider">{providerText(status)}</span>
      </SettingRow>
      <SecretControls
        label="Brave Search API key"
        placeholder="Paste API key to save"
        value={key}
        onChange={setKey}
        off={off}
        status={status}
        saveLabel="Save"
        testLabel="Test"
        onSave={() => void save()}
        onTest={test}
        onDelete={remove}
      />
      <Outcome message={message} error={error} />
      <p className="es-row-hint">
        Saving validates the key by sending a minimal “test” query to Brave Search over HTTPS. The full key is never
        returned to the interface.
      </p>
      <ExternalLink url={BRAVE_SIGNUP_URL}>Get a Brave Search API key (free plan)</ExternalLink>
    </section>
  )
}

/** The Vercel token and the preview deployment of the panel's workspace. */
export function VercelSettings({ disabled, workspacePath }: { disabled: boolean; workspacePath: string }) {
  const { status, running, message, error, run } = useCredentialSection(api.vercelTokenStatus)
  const [token, setToken] = useState('')
  const [plan, setPlan] = useState<DeploymentPlan | null>(null)
  const off = disabled || running
  const workspace = workspacePath.trim()

  const save = async () => {
    if (await run(() => api.vercelTokenSet(token), () => 'Token verified and saved in the system credential store'))
      setToken('')
  }
  const test = () => void run(api.vercelTokenTest, vercelTestText)
  const remove = () => {
    if (!window.confirm('Delete the Vercel token from the system credential store?')) return
    void run(api.vercelTokenDelete, () => 'Token deleted from the system credential store')
  }
  const prepare = () =>
    void run(
      async () => {
        const prepared = await api.vercelPreparePreview(workspace)
        setPlan(prepared)
        return prepared
      },
      (p) => planReadyText(p),
    )

  return (
    <section className="es-card es-panel" aria-label="Vercel settings">
      <h3 className="es-subhead">Vercel</h3>
      <p className="muted">
        Connect a Vercel account to create preview deployments. The token is checked before it is saved in the
        operating system credential store.
      </p>
      <SettingRow title="Token status">
        <span aria-label="Token status">{tokenText(status)}</span>
      </SettingRow>
      <SecretControls
        label="Vercel access token"
        placeholder="Paste token to save"
        value={token}
        onChange={setToken}
        off={off}
        status={status}
        saveLabel="Save token"
        testLabel="Test token"
        onSave={() => void save()}
        onTest={test}
        onDelete={remove}
      />
      <Outcome message={message} error={error} />
      <p className="es-row-hint">
        The token is never shown again or stored in app settings, SQLite, events or logs. Preview deployments will
        always require a separate approval.
      </p>
      <SettingRow title="Preview deployment" hint={previewRowText(workspace)}>
        <button type="button" disabled={off || !workspace || plan !== null} onClick={prepare}>
          Prepare preview
        </button>
      </SettingRow>
      {plan && <DeployPreviewCard plan={plan} onClose={() => setPlan(null)} />}
      <ExternalLink url={VERCEL_TOKENS_URL}>Manage Vercel access tokens</ExternalLink>
    </section>
  )
}
