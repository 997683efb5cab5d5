// The image job of the current turn: running with its progress, failed, or done.
import { imageSource, type GeneratedImage } from './logic'
import type { ImageJob } from './useChat'

export function ImageJobCard(p: {
  job: ImageJob
  busy: boolean
  onCancel(): void
  onVariation(image: GeneratedImage): void
  onRetry(request: string): void
}) {
  const { job } = p
  if (job.kind === 'running') {
    return (
      <section className="image-job-card" aria-label="Image job">
        <p className="strong">Creating image…</p>
        <p className="muted small">{job.progress || job.request}</p>
        <div className="row-actions">
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
        </div>
      </section>
    )
  }
  if (job.kind === 'failed') {
    return (
      <section className="image-job-card failed" aria-label="Image job">
        <p className="strong">The image could not be generated</p>
        <p className="muted small">{job.error}</p>
        <div className="row-actions">
          <button type="button" disabled={p.busy} onClick={() => p.onRetry(job.request)}>
            Try again
          </button>
        </div>
      </section>
    )
  }
  const { image } = job
  return (
    <section className="image-job-card" aria-label="Image job">
      <img className="generated-image" src={imageSource(image.data)} alt={image.title} width={image.width} height={image.height} />
      <p className="strong">{image.title}</p>
      <p className="muted small">
        {image.width}×{image.height} · seed {image.seed}
      </p>
      <div className="row-actions">
        <button type="button" disabled={p.busy} onClick={() => p.onVariation(image)}>
          New variation
        </button>
      </div>
    </section>
  )
}
