// The Images part of Settings › Models in Chromium over the fake shell object: the vision
// and generator statuses, installing the generator with its log, and the error line.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, renderedAfter, useTestPage } from './harness'
import type { PanelFixture } from './harness/fixture'
import { openPanel, panelCalls } from './harness/panel'

let page: Page

const testPage = useTestPage('engine-settings')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 900 } })

beforeEach(async () => {
  page = await pages.start()
  page.on('pageerror', (e) => {
    throw e
  })
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

const NOT_INSTALLED = {
  supported: true,
  installed: false,
  binary: null,
  uvInstalled: true,
  modelRepo: 'filipstrand/Z-Image-Turbo-mflux-4bit',
  modelDownloadGb: 5.9,
  note: 'Not installed yet. Install downloads the MFLUX engine with uv.',
}
const NO_UV = { ...NOT_INSTALLED, uvInstalled: false, note: "Install uv first (see uv's installation page), then install the image generator here." }
const READY = { ...NOT_INSTALLED, installed: true, binary: '/home/u/.local/bin/mflux-generate-z-image-turbo', note: 'Ready. The first image downloads the Z-Image Turbo model (~5.9 GB) once.' }
const VISION = { models: ['gemma3:12b', 'llava:7b'], recommended: 'gemma3:12b' }

async function open(fixture: PanelFixture) {
  await openPanel(page, testPage.url, fixture, '.es-section')
}

const calls = (name: string) => panelCalls(page, name)
const section = () => page.getByRole('region', { name: 'Images', exact: true })
const settle = (command: string, value: unknown, fail = false) =>
  page.evaluate(
    ([c, v, f]) => {
      const held = (window as any).__held[c as string]
      ;(window as any).__held[c as string] = undefined
      if (f) held.reject(v)
      else held.resolve(v)
    },
    [command, value, fail] as const,
  )

describe('Images settings', () => {
  it('shows both statuses, holds Install back until uv is there, and checks again on request', async () => {
    await open({ results: { vision_status: VISION, image_generator_status: NO_UV } })
    const images = section()
    await images.getByText('Installed: gemma3:12b, llava:7b · using gemma3:12b').waitFor()
    await images.getByText(NO_UV.note).waitFor()
    expect(await images.getByRole('button', { name: 'Install' }).isDisabled()).toBe(true)
    const link = images.getByRole('link', { name: "uv's installation page" })
    expect(await link.getAttribute('href')).toBe('https://docs.astral.sh/uv/getting-started/installation/')
    expect(await images.textContent()).toContain('Install uv first (see uv\'s installation page), then press Install.')
    expect(await images.locator('code').textContent()).toBe('filipstrand/Z-Image-Turbo-mflux-4bit')
    expect(await images.textContent()).toContain('If it runs, the first image downloads about 5.9 GB from Hugging Face once')
    // Where the user decides to install it, the section says it is not expected to run here.
    expect(await images.textContent()).toContain("It is built on Apple's MLX and is not expected to run on Linux")
    expect(await images.textContent()).not.toContain('all on this computer')

    await page.evaluate((s) => window.__setResult('image_generator_status', s), NOT_INSTALLED)
    await images.getByRole('button', { name: 'Check again' }).click()
    await images.getByText(NOT_INSTALLED.note).waitFor()
    expect(await images.getByRole('button', { name: 'Install' }).isEnabled()).toBe(true)
    expect(await images.getByRole('link').count()).toBe(0)
    expect((await calls('vision_status')).length).toBe(2)
    expect((await calls('image_generator_status')).length).toBe(2)
  })

  it.each([
    ['installed', READY, false, true],
    ['not available on this computer', { ...NO_UV, supported: false, note: 'Image generation is not available on this computer yet.' }, false, false],
  ])('a generator that is %s offers no Install', async (_, status, install, engineHint) => {
    await open({ results: { vision_status: { models: [], recommended: null }, image_generator_status: status } })
    const images = section()
    await images.getByText(status.note).waitFor()
    await images.getByText('No vision model yet. Download gemma3:4b (8 GB computers) or gemma3:12b (16 GB+) above.').waitFor()
    expect(await images.getByRole('button', { name: 'Install' }).count()).toBe(install ? 1 : 0)
    expect(await images.getByText(/^Engine: MFLUX/).count()).toBe(engineHint ? 1 : 0)
    expect(await images.getByRole('link').count()).toBe(0)
  })

  it('a failed install keeps the earlier status beside its error and the log at its last 8 lines', async () => {
    await open({ results: { vision_status: VISION, image_generator_status: NOT_INSTALLED }, hold: ['install_image_generator'] })
    const images = section()
    await images.getByRole('button', { name: 'Install' }).click()
    const installing = images.getByRole('button', { name: 'Installing…' })
    await installing.waitFor()
    expect(await installing.isDisabled()).toBe(true)
    await page.evaluate(() => {
      const held = (window as any).__held.install_image_generator
      for (let i = 1; i <= 20; i++) (window.__BVZ__ as any).send(held.args.onLine, `line ${i}`)
    })
    const log = images.getByLabel('Install output')
    await expect.poll(() => log.textContent()).toBe(Array.from({ length: 8 }, (_, i) => `line ${i + 13}`).join('\n'))
    expect(await log.getAttribute('class')).toBe('install-log')

    await images.getByRole('button', { name: 'Cancel' }).click()
    await expect.poll(async () => (await calls('cancel_image_job')).length).toBe(1)
    await settle('install_image_generator', 'uv tool install exited with an error:\nno matching distribution', true)
    await images.getByRole('alert').getByText(/^uv tool install exited with an error/).waitFor()
    await images.getByRole('button', { name: 'Install' }).waitFor()
    expect(await images.getByText(NOT_INSTALLED.note).count()).toBe(1)
    expect(await images.getByRole('button', { name: 'Cancel' }).count()).toBe(0)
    expect((await log.textContent())?.split('\n')).toHaveLength(8)
    await renderedAfter(page)
    expect((await calls('image_generator_status')).length).toBe(1)
  })

  it('a finished install shows the status it answered with', async () => {
    await open({ results: { vision_status: VISION, image_generator_status: NOT_INSTALLED }, hold: ['install_image_generator'] })
    const images = section()
    await images.getByRole('button', { name: 'Install' }).click()
    await images.getByRole('button', { name: 'Installing…' }).waitFor()
    await settle('install_image_generator', READY)
    await images.getByText(READY.note).waitFor()
    expect(await images.getByRole('button', { name: /Install/ }).count()).toBe(0)
    expect(await images.getByRole('alert').count()).toBe(0)
  })

  it('says Checking… until the statuses answer, and a failed check shows its sentence', async () => {
    await open({ failures: { vision_status: 'Could not connect to Ollama at 127.0.0.1:11434' }, hold: ['image_generator_status'] })
    const images = section()
    await images.getByRole('alert').getByText('Could not connect to Ollama at 127.0.0.1:11434').waitFor()
    // The vision row waits no more; the generator row still does.
    expect(await images.getByText('Checking…').count()).toBe(1)
    await settle('image_generator_status', NOT_INSTALLED)
    await images.getByText(NOT_INSTALLED.note).waitFor()
    expect(await images.getByText('Checking…').count()).toBe(0)
  })
})
