// The Images part of the Models section: the local vision models and the image generator.
import { useState } from 'react'
import { imageBridge } from '../../bridge/image'
import { errorText } from '../../bridge/shell'
import { ExternalLink } from '../../components/ExternalLink'
import { SettingRow } from './controls'
import { generatorStatusOf, keepLastLines, visionStatusOf, visionStatusText, type GeneratorStatus } from './imagesLogic'
import { settled, useLoader } from './useLoader'

/** uv's own installation page; never an install script piped into a shell. */
export const UV_INSTALL_URL = 'https://docs.astral.sh/uv/getting-started/installation/'

export function ImagesSettings({ onLinkError }: { onLinkError: (text: string) => void }) {
  const vision = useLoader(async () => visionStatusOf(await imageBridge.visionStatus()))
  const generator = useLoader(async () => generatorStatusOf(await imageBridge.generatorStatus()))
  // The status an installation answered with, shown until the next check.
  const [installed, setInstalled] = useState<GeneratorStatus | null>(null)
  const [installing, setInstalling] = useState(false)
  const [log, setLog] = useState<string[]>([])
  const [error, setError] = useState('')

  const status = installed ?? generator.value
  const shownError = error || vision.error || generator.error

  const checkAgain = async () => {
    setError('')
    setInstalled(null)
    await Promise.all([vision.reload(), generator.reload()])
  }

  // Installing runs for minutes; it takes the image job's gate, not the panel's busy mark,
  // so the model controls above stay usable meanwhile.
  const install = async () => {
    setError('')
    setLog([])
    setInstalling(true)
    try {
      const result = generatorStatusOf(
        await imageBridge.installGenerator((line) => setLog((lines) => keepLastLines(lines, String(line)))),
      )
      setInstalled(result)
    } catch (e) {
      setError(errorText(e))
    } finally {
      setInstalling(false)
    }
  }

  const cancel = () => {
    imageBridge.cancelImageJob().catch((e) => setError(errorText(e)))
  }

  return (
    <div className="es-images" aria-label="Images" role="region">
      <h3 className="es-subhead">Images</h3>
      <p className="muted small">
        Read screenshots, photos of text and designs, and create images on this computer. Images are never uploaded.
      </p>
      <div className="es-card">
        <SettingRow
          title="Read images (vision)"
          hint="Attach images with + in the composer, paste them (Ctrl+V), drag them in, or capture part of the screen. With a workspace, the vision model transcribes the image for the coding agent; without one it answers directly."
        >
          {/* After a failed check the error line speaks; "Checking…" would never end. */}
          <span className="es-images-status">{vision.value || !vision.error ? visionStatusText(vision.value) : ''}</span>
        </SettingRow>
        <SettingRow title="Create images" hint={status ? status.note : generator.error ? '' : 'Checking…'}>
          {status?.supported && !status.installed && (
            <>
              <button type="button" disabled={installing || !status.uvInstalled} onClick={() => void install()}>
                {installing ? 'Installing…' : 'Install'}
              </button>
              {installing && (
                <button type="button" className="ghost" onClick={cancel}>
                  Cancel
                </button>
              )}
            </>
          )}
        </SettingRow>
        {status?.supported && (
          <p className="muted small es-images-hint">
            Engine: MFLUX (MLX) with Z-Image Turbo 4-bit (<code>{status.modelRepo}</code>).{' '}
            <strong>It is built on Apple's MLX and is not expected to run on Linux</strong>: installing it may fail, or
            leave a generator that makes no image. If it runs, the first image downloads about{' '}
            {status.modelDownloadGb} GB from Hugging Face once; after that it works offline. Chat models are unloaded from
            memory while an image is generated. Use ✦ Image in the composer, or ask the agent to create an image.
          </p>
        )}
        {status?.supported && !status.installed && !status.uvInstalled && (
          <p className="muted small es-images-hint">
            Install uv first (see{' '}
            <ExternalLink href={UV_INSTALL_URL} onError={onLinkError}>
              uv's installation page
            </ExternalLink>
            ), then press Install.
          </p>
        )}
      </div>
      {log.length > 0 && (
        <pre className="install-log" aria-label="Install output">
          {log.join('\n')}
        </pre>
      )}
      {/* Shown once both checks have answered, so the rows' final text cannot push it. */}
      {settled(vision) && settled(generator) && (
        <button type="button" className="text-button" onClick={() => void checkAgain()}>
          Check again
        </button>
      )}
      {shownError && (
        <p className="es-credential-error" role="alert">
          {shownError}
        </p>
      )}
    </div>
  )
}
