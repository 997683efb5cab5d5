import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge } from '../testing/fakeBridge'
import { api } from './api'
import { browserBridge, normalizeScreenshot } from './browser'
import { MAX_IMAGE_BYTES, imageSizeError, isImageFile } from './image'
import { errorText, invoke, isDesktopShell } from './shell'
import { changeInterfaceLanguage } from '../common/languageChange'

function page(options?: Parameters<typeof installFakeBridge>[1]) {
  const win = new EventTarget() as EventTarget & Record<string, unknown>
  vi.stubGlobal('window', win)
  vi.stubGlobal('document', { documentElement: { setAttribute: vi.fn() } })
  return { win, fake: installFakeBridge(win, options) }
}

afterEach(() => vi.unstubAllGlobals())

describe('outside the desktop shell', () => {
  it('calls nothing and rejects', async () => {
    vi.stubGlobal('window', {})
    expect(isDesktopShell()).toBe(false)
    await expect(invoke('get_engine_settings')).rejects.toBeTypeOf('string')
  })
})

describe('command bridge', () => {
  it('shows a backend sentence unchanged and a failed check as "Error: …"', async () => {
    const { fake } = page({ handlers: { test_model: () => ({ ok: true, latencyMs: -1, response: '' }) } })
    const backend = await api.memoryReport().catch(errorText)
    expect(backend).toBe('Command memory_report not found')
    const checked = await api.testModel('m:1').catch(errorText)
    expect(checked).toBe('Error: Invalid model test response')
    expect(fake.calls.at(-1)).toEqual({ name: 'test_model', args: { modelName: 'm:1' } })
  })

  it('passes fixed values and sends a finding line 0 as null', async () => {
    const { fake } = page({ handlers: { explain_finding: () => 'ok', run_objective: () => null, network_activity: () => [] } })
    await api.explainFinding({ file: 'a.ts', line: 0 }, 'diff', () => {})
    const sent = fake.calls.at(-1)!.args
    expect(sent.finding).toEqual({ file: 'a.ts', line: null })
    expect(sent.onText).toEqual({ __bvzChannel: expect.any(Number) })
    await api.networkActivity()
    expect(fake.calls.at(-1)!.args).toEqual({ limit: 200 })
  })

  it('drops an invalid download progress message and keeps delivering the rest', async () => {
    const seen: unknown[] = []
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { fake } = page({
      handlers: {
        pull_model: (args: { onProgress: { __bvzChannel: number } }, f) => {
          f.send(args.onProgress, { status: 'pulling', completed: 1, total: 4 })
          f.send(args.onProgress, { status: 'x'.repeat(100), completed: 2, total: 4 })
          f.send(args.onProgress, { status: 'success', completed: 4, total: 4 })
          return null
        },
      },
    })
    await api.pullModel('qwen:7b', (p) => seen.push(p))
    expect(seen).toEqual([
      { status: 'pulling', completed: 1, total: 4 },
      { status: 'success', completed: 4, total: 4 },
    ])
    expect(warn).toHaveBeenCalledWith('Error: Invalid model download progress')
    expect(fake.calls[0].name).toBe('pull_model')
  })

  it('normalises browser panel results', async () => {
    page({
      handlers: {
        browser_status: () => [
          { open: true, visible: 'yes', url: 'about:blank', title: 5 },
          [{ id: 'a', origin: 'https://x.test' }, { id: 'b' }],
        ],
        browser_close: () => 'closed',
      },
    })
    expect(await browserBridge.status()).toEqual([
      { open: true, visible: false, loading: false, canScreenshot: false, url: '', title: '' },
      [{ id: 'a', origin: 'https://x.test', action: 'use', detail: '' }],
    ])
    expect((await browserBridge.close()).open).toBe(false)
  })
})

describe('language change from chat', () => {
  it('saves the merged settings, then announces the language', async () => {
    const { win, fake } = page({ settings: { interfaceLanguage: 'en', autoPromote: false } })
    const announced: unknown[] = []
    win.addEventListener('interface-language-changed', (e) => announced.push((e as CustomEvent).detail))
    const outcome = await changeInterfaceLanguage('de', (q) => q === 'Change the interface language to Deutsch?')
    expect(outcome).toEqual({
      kind: 'changed',
      answer: 'Interface language changed to Deutsch.',
      activity: { label: 'Interface language', detail: 'Deutsch' },
    })
    expect(fake.settings).toEqual({ interfaceLanguage: 'de', autoPromote: false })
    expect(announced).toEqual(['de'])
  })

  it('changes nothing when declined and reports a failed save', async () => {
    const { fake } = page({ handlers: { save_engine_settings: () => Promise.reject('database is locked') } })
    expect(await changeInterfaceLanguage('fr', () => false)).toEqual({ kind: 'declined' })
    expect(fake.calls).toEqual([])
    expect(await changeInterfaceLanguage('fr', () => true)).toEqual({
      kind: 'failed',
      answer: 'Could not change the interface language: database is locked',
    })
  })
})

describe('image files and screenshots', () => {
  it.each([
    [{ name: 'photo.HEIC', type: '' }, true],
    [{ name: 'scan.TIF', type: '' }, true],
    [{ name: 'clipboard', type: 'image/png' }, true],
    [{ name: 'notes.txt', type: 'text/plain' }, false],
    [{ name: 'image.svg', type: '' }, false],
    [{ name: 'png', type: '' }, false],
  ])('%j accepted: %s', (file, ok) => expect(isImageFile(file)).toBe(ok))

  it('refuses files over 20 MB by name', () => {
    expect(imageSizeError({ name: 'ok.png', size: MAX_IMAGE_BYTES })).toBeNull()
    expect(imageSizeError({ name: 'big.png', size: MAX_IMAGE_BYTES + 1 })).toBe('big.png is larger than 20 MB')
  })

  it.each([
    [{ path: '/t/a.png', dataUrl: 'data:image/png;base64,AAAA' }, true],
    [{ path: '/t/a.jpg', dataUrl: 'data:image/jpeg;base64,AAAA' }, false],
    [{ dataUrl: 'data:image/png;base64,AAAA' }, false],
    ['data:image/png;base64,AAAA', false],
  ])('screenshot %j kept: %s', (payload, ok) => expect(normalizeScreenshot(payload) !== null).toBe(ok))
})
