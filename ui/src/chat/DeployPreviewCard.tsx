import { useState } from 'react'
import './proposals/proposals.css'
import { api } from '../bridge/api'
import { errorText } from '../bridge/shell'
import type { DeploymentPlan } from '../bridge/validate'
import { counted } from '../common/text'
import {
  canApprove,
  checkDeployResult,
  filesOpen,
  resultFacts,
  resultHeading,
  sizeText,
  skippedEntries,
  type DeployResult,
} from './deployCard'

function openExternal(url: string) {
  void api.openExternalUrl(url).catch(() => undefined)
}

/** The approval of a preview deploy plan, then the deployment's result. */
export function DeployPreviewCard({ plan, onClose }: { plan: DeploymentPlan; onClose: (result?: DeployResult) => void }) {
  const [reviewed, setReviewed] = useState(false)
  const [deploying, setDeploying] = useState(false)
  const [error, setError] = useState('')
  const [result, setResult] = useState<DeployResult | null>(null)
  const blocked = skippedEntries(plan.blocked)
  const excluded = skippedEntries(plan.excluded)
  const ignoreFiles = plan.ignoreFiles.filter((f): f is string => typeof f === 'string')

  if (result) {
    return (
      <section className="deploy-card" aria-label="Vercel preview result">
        <p className="eyebrow">VERCEL PREVIEW · {result.state}</p>
        <h3>{resultHeading(result.state)}</h3>
        {result.url && (
          <p>
            <a
              href={result.url}
              onClick={(e) => {
                e.preventDefault()
                openExternal(result.url)
              }}
            >
              {result.url}
            </a>
          </p>
        )}
        <p className="small">{resultFacts(result)}</p>
        {result.inspectorUrl && (
          <p className="small">
            <a
              href={result.inspectorUrl}
              onClick={(e) => {
                e.preventDefault()
                openExternal(result.inspectorUrl!)
              }}
            >
              Open build logs on Vercel
            </a>
          </p>
        )}
        <div className="proposal-actions">
          <button type="button" className="primary" onClick={() => onClose(result)}>
            Done
          </button>
        </div>
      </section>
    )
  }

  const approve = async () => {
    if (!canApprove(plan, reviewed, deploying)) return
    setDeploying(true)
    setError('')
    try {
      setResult(checkDeployResult(await api.vercelDeployPreview(plan.id)))
    } catch (e) {
      setError(errorText(e))
    } finally {
      setDeploying(false)
    }
  }
  const cancel = () => {
    void api.vercelDiscardPreview(plan.id).catch(() => undefined)
    onClose()
  }

  return (
    <section className={`deploy-card${blocked.length ? ' blocked' : ''}`} aria-label="Vercel preview approval">
      <p className="eyebrow">PERMISSION REQUIRED · UPLOAD TO VERCEL</p>
      <h3>Deploy a preview of “{plan.projectName}”?</h3>
      <p>
        {counted(plan.files.length, 'file', 'files')} · {sizeText(plan.totalBytes)} · target <strong>preview</strong> (never production)
      </p>
      <p className="small muted">
        {plan.workspace}
        {ignoreFiles.length > 0 && ` · respects ${ignoreFiles.join(', ')}`}
      </p>
      {blocked.length > 0 && (
        <div className="deploy-blocked" role="alert">
          <strong>Blocked: secrets found.</strong> Remove them or add these files to .vercelignore, then prepare again.
          <ul>
            {blocked.map((b) => (
              <li key={b.path}>
                <code>{b.path}</code> — {b.reason}
              </li>
            ))}
          </ul>
        </div>
      )}
      {!plan.tokenConfigured && (
        <p className="deploy-warning">No Vercel token is configured. Add one in Settings › Agent › Vercel.</p>
      )}
      <details open={filesOpen(plan)}>
        <summary>Files to upload ({plan.files.length})</summary>
        <ul className="deploy-files">
          {plan.files.map((f) => (
            <li key={f.path}>
              <code>{f.path}</code> <span className="muted">{sizeText(f.size)}</span>
            </li>
          ))}
        </ul>
      </details>
      {excluded.length > 0 && (
        <details>
          <summary>Never uploaded ({excluded.length})</summary>
          <ul className="deploy-files">
            {excluded.map((x) => (
              <li key={x.path}>
                <code>{x.path}</code> <span className="muted">{x.reason}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
      <label className="deploy-review">
        <input
          type="checkbox"
          checked={reviewed}
          disabled={blocked.length > 0 || deploying}
          onChange={(e) => setReviewed(e.target.checked)}
        />{' '}
        I reviewed the file list and want to upload it to Vercel
      </label>
      {error && (
        <p className="deploy-error" role="alert">
          {error}
        </p>
      )}
      <div className="proposal-actions">
        <button type="button" disabled={deploying} onClick={cancel}>
          Cancel
        </button>
        <button
          type="button"
          className="primary"
          disabled={!canApprove(plan, reviewed, deploying)}
          onClick={() => void approve()}
        >
          {deploying ? 'Deploying…' : 'Approve and deploy preview'}
        </button>
      </div>
    </section>
  )
}
