import { useState } from 'react'
import { api } from '../bridge/api'
import type { AppUpdate } from '../bridge/frame'
import { errorText } from '../bridge/shell'

export function UpdateBanner({ update, onDismiss }: { update: AppUpdate; onDismiss(): void }) {
  const [installing, setInstalling] = useState(false)
  const [error, setError] = useState('')
  const install = async () => {
    setInstalling(true)
    setError('')
    try {
      await api.installAppUpdate(update.version)
    } catch (e) {
      setError(errorText(e))
    } finally {
      setInstalling(false)
    }
  }
  return (
    <section className="update-banner" aria-live="polite">
      <strong>
        Brindlecot Vuzi {update.version} is ready
      </strong>
      <p className="muted small">{update.notes || 'A signed application update is available.'}</p>
      <div className="dialog-actions">
        <button type="button" className="primary" disabled={installing} onClick={() => void install()}>
          {installing ? 'Installing…' : 'Install and restart'}
        </button>
        <button type="button" onClick={onDismiss}>
          Not now
        </button>
      </div>
      {error && (
        <p className="banner-error" role="alert">
          {error}
        </p>
      )}
    </section>
  )
}
