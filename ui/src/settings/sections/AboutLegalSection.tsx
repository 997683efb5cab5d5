import { useEffect, useRef, useState } from 'react'
import { ExternalLink } from '../../components/ExternalLink'
import { APP_VERSION, CONTACT_EMAIL, LEGAL_DOCUMENTS, LEGAL_NOTICES, SECURITY_EMAIL } from '../../common/legal'
import {
  COMPONENT_LIMIT,
  NOTICES_PATH,
  SBOM_PATH,
  filterComponents,
  loadLegalFile,
  loadLicenseList,
  type LicenseList,
} from './legalFiles'

const message = (e: unknown) => (e instanceof Error ? e.message : String(e))

export function AboutLegalSection() {
  const [list, setList] = useState<LicenseList | null>(null)
  const [error, setError] = useState('')
  const [search, setSearch] = useState('')
  const [file, setFile] = useState<{ path: string; text: string } | null>(null)
  const preRef = useRef<HTMLPreElement>(null)

  // Fetched each time the section is shown.
  useEffect(() => {
    let live = true
    loadLicenseList().then(
      (l) => live && setList(l),
      (e) => live && setError(message(e)),
    )
    return () => {
      live = false
    }
  }, [])

  useEffect(() => {
    if (file) preRef.current?.focus()
  }, [file])

  const showFile = async (path: string) => {
    setError('')
    try {
      setFile({ path, text: await loadLegalFile(path) })
    } catch (e) {
      setFile(null)
      setError(message(e))
    }
  }

  const { shown, limited } = list ? filterComponents(list.components, search) : { shown: [], limited: false }
  const fileName = file?.path.split('/').at(-1)

  return (
    <section className="settings-section about-legal">
      <header className="section-title">
        <h3>About & legal</h3>
        <p className="muted">
          Brindlecot Vuzi {list?.version || APP_VERSION}
          {list?.target ? ` · ${list.target}` : ''}
        </p>
      </header>

      <div className="card">
        <h4>You are using an AI system</h4>
        <ol className="legal-notices">
          {LEGAL_NOTICES.map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ol>
      </div>

      <div className="card">
        <h4>Legal documents</h4>
        <ul className="link-list">
          {LEGAL_DOCUMENTS.map(([label, href]) => (
            <li key={href}>
              <ExternalLink href={href} onError={setError}>{label}</ExternalLink>
            </li>
          ))}
        </ul>
        <p className="small muted">
          Contact: <span className="mono">{CONTACT_EMAIL}</span> · Report a vulnerability:{' '}
          <span className="mono">{SECURITY_EMAIL}</span>
        </p>
      </div>

      <div className="card">
        <h4>Open-source software</h4>
        <p>
          Brindlecot Vuzi is built with {list ? `${list.components.length} open-source components` : 'open-source components'}
          , each used under its own license. The full notices and a machine-readable software bill of materials
          (CycloneDX) are included in the app.
        </p>
        <div className="row-actions">
          <button type="button" onClick={() => void showFile(NOTICES_PATH)}>
            Full license texts
          </button>
          <button type="button" onClick={() => void showFile(SBOM_PATH)}>
            SBOM (CycloneDX)
          </button>
        </div>
        {file && (
          <div className="legal-file">
            <div className="legal-file-head">
              <strong>{fileName}</strong>
              <button type="button" onClick={() => setFile(null)}>
                Close
              </button>
            </div>
            <pre ref={preRef} tabIndex={0} aria-label={fileName}>
              {file.text}
            </pre>
          </div>
        )}
      </div>

      {list && (
        <div className="card">
          <label className="field">
            <span>Find a component</span>
            <input
              type="search"
              placeholder="Name or license"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <h4>Open-source components</h4>
          {/* It scrolls on its own, so it takes focus for the arrow keys. */}
          <ul className="component-list" aria-label="Open-source components" tabIndex={0}>
            {shown.map((c) => (
              <li key={`${c.ecosystem}:${c.name}@${c.version}`}>
                <span className="component-name">{c.name}</span>
                <span className="muted small">{c.version}</span>
                <span className="license small">{c.license}</span>
              </li>
            ))}
          </ul>
          {limited && <p className="muted small">Showing the first {COMPONENT_LIMIT}; search to narrow the list.</p>}
          <h4>Models (downloaded separately)</h4>
          <ul className="component-list models">
            {list.models.map((m) => (
              <li key={m.name}>
                <span className="component-name">{m.name}</span>
                <span className="license small">{m.license}</span>
                <span className="muted small">{m.note}</span>
              </li>
            ))}
          </ul>
        </div>
      )}

      {error && (
        <p className="section-error" role="alert">
          {error}
        </p>
      )}
    </section>
  )
}
