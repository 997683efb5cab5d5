// The image job of the current turn: running with its progress, failed, or done.
import { useState } from 'react'
import { imageBridge } from '../bridge/image'
import { errorText } from '../bridge/shell'
import { imageDataUrl, imageEyebrow, progressLine, progressPercent, type GeneratedImage } from './logic'
import type { ImageJob } from './useChat'

const AI_MARK_NOTE =
  'The PNG file carries machine-readable AI-generation metadata (IPTC trainedAlgorithmicMedia), as required by EU AI Act Art. 50(2).'

export function ImageJobCard(p: {
  job: ImageJob
  workspace: string
  busy: boolean
  onCancel(): void
  onVariation(image: GeneratedImage): void
  onRetry(request: string): void
}) {
  const { job } = p
  if (job.kind === 'running') {
    const percent = progressPercent(job.progress?.step ?? null, job.progress?.total ?? null)
    return (
      <section className="image-job-card" aria-label="Generating image">
        <p className="image-eyebrow">LOCAL IMAGE · Z-IMAGE TURBO</p>
        <div className="image-placeholder" aria-hidden="true" />
        <p className="muted small image-stage">{progressLine(job.progress)}</p>
        <div
          className={`image-progress${percent === null ? ' indeterminate' : ''}`}
          role="progressbar"
          aria-label="Image progress"
          aria-valuemin={percent === null ? undefined : 0}
          aria-valuemax={percent === null ? undefined : 100}
          aria-valuenow={percent ?? undefined}
        >
          <span style={percent === null ? undefined : { width: `${percent}%` }} />
        </div>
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
      <section className="image-job-card failed" aria-label="Image generation failed">
        <p className="image-eyebrow">LOCAL IMAGE</p>
        <p className="small" role="alert">
          {job.error}
        </p>
        <div className="row-actions">
          <button type="button" disabled={p.busy} onClick={() => p.onRetry(job.request)}>
            Try again
          </button>
        </div>
      </section>
    )
  }
  // A new image starts with an empty status line.
  return <DoneCard key={job.image.path} image={job.image} workspace={p.workspace} busy={p.busy} onVariation={p.onVariation} />
}

function DoneCard(p: { image: GeneratedImage; workspace: string; busy: boolean; onVariation(image: GeneratedImage): void }) {
  const { image } = p
  const [line, setLine] = useState('')

  // The line keeps the last save or the last error; showing the file changes it only on failure.
  const run = async (action: () => Promise<unknown>, shown?: (result: unknown) => string) => {
    try {
      const result = await action()
      if (shown) setLine(shown(result))
    } catch (error) {
      setLine(errorText(error))
    }
  }

  return (
    <section className="image-job-card" aria-label="Generated image">
      <p className="image-eyebrow">{imageEyebrow(image)}</p>
      <h3 className="image-title">{image.title}</h3>
      <img
        className="generated-image"
        src={imageDataUrl(image.data)}
        alt={image.prompt}
        width={image.width}
        height={image.height}
        style={{ aspectRatio: `${image.width} / ${image.height}` }}
      />
      <p className="muted small ai-mark" title={AI_MARK_NOTE}>
        AI-generated image · marked in file metadata
      </p>
      <details className="image-prompt">
        <summary>Prompt</summary>
        <p className="small">{image.prompt}</p>
      </details>
      <div className="row-actions">
        <button type="button" onClick={() => void run(() => imageBridge.revealGeneratedImage(image.path))}>
          Show in file manager
        </button>
        {p.workspace && (
          <button
            type="button"
            onClick={() =>
              void run(
                () => imageBridge.saveGeneratedImage(image.path, p.workspace, image.title),
                (saved) => `Saved to ${String(saved)}`,
              )
            }
          >
            Save to project
          </button>
        )}
        <button type="button" disabled={p.busy} onClick={() => p.onVariation(image)}>
          New variation
        </button>
      </div>
      {line && (
        <p className="muted small image-card-line" aria-live="polite">
          {line}
        </p>
      )}
    </section>
  )
}
