import type { CatalogueModel, DownloadProgress } from '../../bridge/validate'
import { hasBar, percentDone, sizeText } from './logic'

/** Status, percentage and bar of the download that runs for `name`. */
export function DownloadProgressView({ name, progress }: { name: string; progress: DownloadProgress | null }) {
  const percent = percentDone(progress)
  return (
    <div className="es-progress">
      <span className="es-progress-text">
        {progress?.status || 'Starting download…'}
        {percent !== null && ` · ${percent}%`}
      </span>
      {hasBar(progress) && <progress aria-label={`${name} download progress`} max={100} value={percent ?? 0} />}
    </div>
  )
}

export interface DownloadState {
  name: string
  progress: DownloadProgress | null
}

export function DownloadRow({
  entry,
  recommended,
  installed,
  download,
  busy,
  onDownload,
  onCancel,
}: {
  entry: CatalogueModel
  recommended: boolean
  installed: boolean
  download: DownloadState | null
  busy: boolean
  onDownload: () => void
  onCancel: () => void
}) {
  const mine = download?.name === entry.name
  return (
    <div className="es-download" aria-label={entry.name}>
      <div className="es-download-text">
        <div className="es-row-title">
          {entry.name} · {entry.parametersB}B
          {recommended && <span className="es-badge accent">Recommended</span>}
        </div>
        <p className="es-row-hint">
          {entry.description} · about {sizeText(entry.sizeBytes)} download · {entry.minRamGb} GB RAM minimum · {entry.role}
        </p>
        {mine && <DownloadProgressView name={entry.name} progress={download.progress} />}
      </div>
      <div className="es-row-control">
        {installed ? (
          <span className="es-badge ok">Installed</span>
        ) : mine ? (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        ) : (
          <button type="button" disabled={busy || download !== null} onClick={onDownload}>
            Download
          </button>
        )}
      </div>
    </div>
  )
}
