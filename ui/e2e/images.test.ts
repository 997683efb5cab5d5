// The chat view's image side against the fake shell: attaching by drop, paste and
// capture, where a message with images goes, and the image card.
import { describe, expect, it } from 'vitest'
import type { JSHandle } from 'playwright-core'
import { calls, gotoLive, renderedAfter, usePages, type Harness } from './harness'

const h = usePages()

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/eL9GtQAAAABJRU5ErkJggg=='
const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [{ name: 'gpt-oss:20b', size: 1, modified_at: null, digest: null }],
}
const SHOP = { id: 'p1', name: 'Shop', workspacePath: '/home/dev/shop' }

interface Backend {
  /** What capture_screen does: answer with an image, answer null, or fail. */
  capture?: 'image' | 'cancel' | 'fail'
  /** generate_image waits until the test settles it through window.__gen. */
  holdGeneration?: boolean
  projects?: unknown[]
}

/**
 * Opens the chat with image commands that stream, wait or fail as a test needs. The
 * generated image is "Red fox"; saving gives a new name each time, as the backend does.
 */
async function openImages(h: Harness, backend: Backend = {}) {
  await h.page.addInitScript(
    ({ backend, data, png }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      type Args = Record<string, any>
      const w = window as unknown as Record<string, any>
      const image = (request: string) => ({
        path: '/data/generated/red-fox.png',
        data: png,
        prompt: `Prompt for ${request}`,
        title: 'Red fox',
        aspect: 'landscape',
        width: 1344,
        height: 768,
        seed: 42,
        durationMs: 12_400,
      })
      let saves = 0
      const handlers: Record<string, (args: Args, fake: Fake) => unknown> = {
        describe_images: () => ({ model: 'gemma3:4b', text: 'TRANSCRIPT of the screenshot' }),
        // Streams its answer, then waits until the test lets it answer (window.__visionDone).
        vision_chat: (args, fake) => {
          fake.send(args.onText, 'A login form ')
          fake.send(args.onText, 'with two fields.')
          return new Promise((resolve) => {
            w.__visionDone = () => resolve({ model: 'gemma3:4b', text: 'A login form with two fields.' })
          })
        },
        generate_image: (args, fake) => {
          if (!backend.holdGeneration) return image(args.request)
          return new Promise((resolve, reject) => {
            w.__gen = {
              progress: (m: unknown) => fake.send(args.onProgress, m),
              finish: () => resolve(image(args.request)),
              fail: (why: string) => reject(why),
            }
          })
        },
        cancel_image_job: () => {
          w.__gen?.fail('Image generation canceled')
          return true
        },
        stop_task: () => true,
        capture_screen: () => {
          if (backend.capture === 'fail') throw 'The desktop refused the screenshot'
          if (backend.capture === 'cancel') return null
          return { name: 'Screenshot 12.04.33.png', data: png }
        },
        save_generated_image: (args) => {
          saves += 1
          return `assets/generated/${args.fileName}${saves > 1 ? `-${saves}` : ''}.png`
        },
        reveal_generated_image: () => null,
      }
      w.__BV_FAKE_OPTIONS__ = { data, handlers }
    },
    { backend, data: { ...ONLINE, projects: backend.projects ?? [] }, png: PNG },
  )
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
}

const composer = () => h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
const tray = () => h.page.getByRole('group', { name: 'Attached images' })
const card = (name: string) => h.page.getByRole('region', { name })

/** A DataTransfer in the page holding files made from `specs` (name, type, base64 body or byte count). */
function filesIn(specs: { name: string; type: string; png?: boolean; bytes?: number; text?: string }[]) {
  return h.page.evaluateHandle(
    ({ specs, png }) => {
      const dt = new DataTransfer()
      const pngBytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0))
      for (const s of specs) {
        const body = s.png ? pngBytes : s.bytes ? new Uint8Array(s.bytes) : (s.text ?? 'x')
        dt.items.add(new File([body], s.name, { type: s.type }))
      }
      return dt
    },
    { specs, png: PNG },
  )
}

async function drop(transfer: JSHandle<DataTransfer>) {
  await h.page.locator('form.composer').dispatchEvent('drop', { dataTransfer: transfer })
}

/** Pastes into the text box; resolves to whether the page consumed the paste. */
function paste(transfer: JSHandle<DataTransfer>) {
  return h.page.evaluate((dt) => {
    const event = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })
    document.getElementById('task')!.dispatchEvent(event)
    return event.defaultPrevented
  }, transfer)
}

/** The activity entries of the finished turn, opened. */
async function workList() {
  await h.page.locator('.work-list summary').click()
  return h.page.locator('.work-list')
}

async function finishedTurn(text = 'Hello') {
  await composer().fill(text)
  await composer().press('Enter')
  await h.page.locator('.conversation li.app').getByText('Done.').waitFor()
}

const pngs = (n: number, from = 1) => Array.from({ length: n }, (_, i) => ({ name: `shot${i + from}.png`, type: 'image/png', png: true }))

describe('attaching', () => {
  it('one more image dropped at four adds nothing and says so', async () => {
    await openImages(h)
    await finishedTurn()
    await drop(await filesIn(pngs(4)))
    await expect.poll(() => tray().locator('img').count()).toBe(4)
    await drop(await filesIn(pngs(1, 5)))
    const list = await workList()
    await list.getByText('At most 4 images per message').waitFor()
    expect(await tray().locator('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('alt')))).toEqual([
      'shot1.png',
      'shot2.png',
      'shot3.png',
      'shot4.png',
    ])
  })

  it('a 25 MB photo dropped with a valid image attaches neither and names the size', async () => {
    await openImages(h)
    await finishedTurn()
    await drop(await filesIn([{ name: 'holiday.jpg', type: 'image/jpeg', bytes: 25 * 1024 * 1024 }, ...pngs(1)]))
    const list = await workList()
    await list.getByText('Image not attached').waitFor()
    expect(await list.textContent()).toContain('Error: holiday.jpg is larger than 20 MB')
    await renderedAfter(h.page)
    expect(await tray().count()).toBe(0)
  })

  it('a paste is taken only when it brings an image file', async () => {
    await openImages(h)
    const text = await h.page.evaluateHandle(() => {
      const dt = new DataTransfer()
      dt.setData('text/plain', 'just words')
      return dt
    })
    expect(await paste(text)).toBe(false)
    expect(await paste(await filesIn([{ name: 'report.pdf', type: 'application/pdf', text: '%PDF-1.7' }]))).toBe(false)
    await renderedAfter(h.page)
    expect(await tray().count()).toBe(0)
    expect(await paste(await filesIn(pngs(1)))).toBe(true)
    await tray().getByRole('img', { name: 'shot1.png' }).waitFor()
  })

  it('a HEIC shows its kind as a tile and a PNG as a picture; removing drops one', async () => {
    await openImages(h)
    await drop(await filesIn([{ name: 'photo.heic', type: 'image/heic', text: 'ftypheic' }, ...pngs(1)]))
    await tray().getByRole('img', { name: 'shot1.png' }).waitFor()
    expect(await tray().locator('.attachment').evaluateAll((tiles) => tiles.map((t) => [t.getAttribute('title'), t.textContent]))).toEqual([
      ['photo.heic', 'HEIC×'],
      ['shot1.png', '×'],
    ])
    expect(await tray().locator('img').count()).toBe(1)
    // A dropped file is drawn from the file itself, not from a data address of its base64.
    await expect.poll(() => tray().locator('img').getAttribute('src')).toMatch(/^blob:/)
    await expect.poll(() => tray().locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(1)
    await tray().getByRole('button', { name: 'Remove photo.heic' }).click()
    await expect.poll(() => tray().locator('.attachment').count()).toBe(1)
  })

  it.each([
    ['cancelled', 'cancel' as const, null, 0],
    ['failed', 'fail' as const, 'The desktop refused the screenshot — allow the capture when the desktop asks', 0],
    ['taken', 'image' as const, null, 1],
  ])('a %s capture', async (_, capture, entry, tiles) => {
    await openImages(h, { capture })
    await finishedTurn()
    await h.page.getByRole('button', { name: 'Add images' }).click()
    await h.page.locator('.composer-menu').getByRole('menuitem', { name: 'Capture part of the screen' }).click()
    await expect.poll(async () => (await calls(h.page, 'capture_screen')).length).toBe(1)
    await expect.poll(() => h.page.evaluate(() => document.activeElement?.id)).toBe('task')
    await renderedAfter(h.page)
    expect(await h.page.locator('.composer-menu').count()).toBe(0)
    expect(await h.page.locator('.attachment').count()).toBe(tiles)
    if (entry) {
      const list = await workList()
      await list.getByText('Screen capture failed').waitFor()
      expect(await list.textContent()).toContain(entry)
    } else {
      // The turn keeps its one opening entry, so no work list appears.
      expect(await h.page.locator('.work-list').count()).toBe(0)
    }
  })
})

describe('sending', () => {
  it('image mode sends the images to no model and shows them as sent', async () => {
    await openImages(h)
    await drop(await filesIn(pngs(2)))
    await expect.poll(() => tray().locator('img').count()).toBe(2)
    await h.page.getByRole('button', { name: '✦ Image' }).click()
    expect(await composer().getAttribute('placeholder')).toBe('Describe the image to create…')
    await composer().fill('A red fox in snow')
    await composer().press('Enter')
    await card('Generated image').waitFor()
    const sent = h.page.getByRole('group', { name: 'Images you sent' })
    expect(await sent.locator('img').count()).toBe(2)
    expect(await sent.getAttribute('class')).toContain('sent')
    const names = (await calls(h.page)).map((c) => c.name)
    expect(names).not.toContain('vision_chat')
    expect(names).not.toContain('describe_images')
    expect(names).not.toContain('run_task')
    const generate = (await calls(h.page, 'generate_image'))[0].args
    expect(generate).toMatchObject({ request: 'A red fox in snow', modelName: 'gpt-oss:20b', exact: false, aspect: null, seed: null })
    // The answer's text is drawn once its Markdown is parsed.
    await expect.poll(() => h.page.locator('.conversation li.app').textContent()).toContain(
      'Generated image “Red fox” (1344×768, seed 42) · saved at /data/generated/red-fox.png',
    )
  })

  it('with a workspace the images are transcribed and the agent gets the transcript', async () => {
    await openImages(h, { projects: [SHOP] })
    await h.page.getByRole('button', { name: '▣ Shop' }).click()
    await h.page.locator('.workspace-line').getByText(/^shop/).waitFor()
    await drop(await filesIn(pngs(1)))
    await tray().locator('img').waitFor()
    await composer().fill('Why does this fail?')
    await composer().press('Enter')
    await h.page.locator('.conversation li.app').getByText('Done.').waitFor()
    const names = (await calls(h.page)).map((c) => c.name).filter((n) => ['describe_images', 'run_task', 'vision_chat'].includes(n))
    expect(names).toEqual(['describe_images', 'run_task'])
    const describe = (await calls(h.page, 'describe_images'))[0].args
    expect(describe).toMatchObject({ task: 'Why does this fail?', preferredModel: null })
    expect((describe.images as { name: string }[]).map((i) => i.name)).toEqual(['shot1.png'])
    expect((await calls(h.page, 'run_task'))[0].args).toMatchObject({ task: 'TRANSCRIPT of the screenshot', workspacePath: '/home/dev/shop' })
    const list = await workList()
    await list.getByText('Transcribed by gemma3:4b for the agent').waitFor()
  })

  it('without a workspace the vision model answers, streamed', async () => {
    await openImages(h)
    await drop(await filesIn(pngs(1)))
    await tray().locator('img').waitFor()
    await composer().press('Enter')
    // The streamed words show while the call is still running.
    await h.page.locator('.conversation li.app').getByText('A login form with two fields.').waitFor()
    expect(await h.page.getByRole('button', { name: 'Stop task' }).count()).toBe(1)
    await h.page.evaluate(() => (window as any).__visionDone())
    await h.page.getByRole('button', { name: 'Send' }).waitFor()
    // The answer's text is drawn once its Markdown is parsed.
    await expect.poll(() => h.page.locator('.conversation li.app').textContent()).toContain('A login form with two fields.')
    expect(await h.page.locator('.conversation li.you').first().textContent()).toContain('(image)')
    const names = (await calls(h.page)).map((c) => c.name)
    expect(names).toContain('vision_chat')
    expect(names).not.toContain('describe_images')
    expect(names).not.toContain('run_task')
    const list = await workList()
    await list.getByText('Answered by gemma3:4b').waitFor()
  })
})

describe('the image card', () => {
  it('shows progress, indeterminate while the total is 0, and a stop cancels the job before the task', async () => {
    await openImages(h, { holdGeneration: true })
    await h.page.getByRole('button', { name: '✦ Image' }).click()
    await composer().fill('A lighthouse')
    await composer().press('Enter')
    const running = card('Generating image')
    await running.getByText('Starting').waitFor()
    expect(await running.getByText('LOCAL IMAGE · Z-IMAGE TURBO').count()).toBe(1)

    await h.page.evaluate(() => (window as any).__gen.progress({ stage: 'Downloading model', step: 0, total: 0 }))
    await running.getByText('Downloading model', { exact: true }).waitFor()
    const bar = running.getByRole('progressbar')
    expect(await bar.getAttribute('class')).toContain('indeterminate')
    expect(await bar.getAttribute('aria-valuenow')).toBeNull()

    await h.page.evaluate(() => (window as any).__gen.progress({ stage: 'Generating', step: 4, total: 9 }))
    await running.getByText('Generating · 4/9').waitFor()
    expect(await bar.getAttribute('aria-valuenow')).toBe('44')
    expect(await bar.getAttribute('class')).not.toContain('indeterminate')

    await h.page.getByRole('button', { name: 'Stop task' }).click()
    const failed = card('Image generation failed')
    await failed.getByRole('alert').getByText('Image generation canceled').waitFor()
    const names = (await calls(h.page)).map((c) => c.name)
    expect(names.indexOf('cancel_image_job')).toBeGreaterThanOrEqual(0)
    expect(names.indexOf('cancel_image_job')).toBeLessThan(names.indexOf('stop_task'))
    // The answer's text is drawn once its Markdown is parsed.
    await expect.poll(() => h.page.locator('.conversation li.app').textContent()).toContain('The image could not be generated: Image generation canceled')
  })

  it('without a workspace offers no saving; with one, two saves show two paths', async () => {
    await openImages(h, { projects: [SHOP] })
    await h.page.getByRole('button', { name: '✦ Image' }).click()
    await composer().fill('A red fox')
    await composer().press('Enter')
    let done = card('Generated image')
    await done.getByRole('heading', { name: 'Red fox' }).waitFor()
    expect(await done.getByText('LOCAL IMAGE · 1344×768 · SEED 42 · 12 s').count()).toBe(1)
    expect(await done.getByRole('img', { name: 'Prompt for A red fox' }).getAttribute('src')).toBe(`data:image/png;base64,${PNG}`)
    expect(await done.getByText('AI-generated image · marked in file metadata').getAttribute('title')).toContain('IPTC trainedAlgorithmicMedia')
    expect(await done.getByRole('button', { name: 'Save to project' }).count()).toBe(0)
    await done.getByRole('button', { name: 'Show in file manager' }).click()
    await expect.poll(async () => (await calls(h.page, 'reveal_generated_image')).map((c) => c.args)).toEqual([
      { path: '/data/generated/red-fox.png' },
    ])

    await h.page.getByRole('button', { name: '▣ Shop' }).click()
    await h.page.locator('.workspace-line').getByText(/^shop/).waitFor()
    done = card('Generated image')
    const save = done.getByRole('button', { name: 'Save to project' })
    await save.click()
    await done.getByText('Saved to assets/generated/Red fox.png').waitFor()
    await save.click()
    await done.getByText('Saved to assets/generated/Red fox-2.png').waitFor()
    expect((await calls(h.page, 'save_generated_image')).map((c) => c.args)).toEqual([
      { path: '/data/generated/red-fox.png', workspacePath: '/home/dev/shop', fileName: 'Red fox' },
      { path: '/data/generated/red-fox.png', workspacePath: '/home/dev/shop', fileName: 'Red fox' },
    ])

    await done.getByRole('button', { name: 'New variation' }).click()
    await expect.poll(async () => (await calls(h.page, 'generate_image')).length).toBe(2)
    expect((await calls(h.page, 'generate_image'))[1].args).toMatchObject({
      request: 'Prompt for A red fox',
      modelName: null,
      exact: true,
      aspect: 'landscape',
      seed: null,
    })
  })
})

// A benchmark, run on request: BV_UI_BENCH=1 npx vitest run -c vitest.page.config.ts e2e/images.test.ts
describe.skipIf(!process.env.BV_UI_BENCH)('attaching figures (printed, not asserted)', () => {
  it('four 20 MB images dropped at once', async () => {
    await openImages(h)
    // BV_BENCH_TILES=label makes files the page does not draw, to tell encoding from drawing.
    const head = process.env.BV_BENCH_TILES === 'label' ? btoa('not a picture') : PNG
    const transfer = await h.page.evaluateHandle((png) => {
      const dt = new DataTransfer()
      const head = Uint8Array.from(atob(png), (c) => c.charCodeAt(0))
      for (let i = 1; i <= 4; i++) {
        const bytes = new Uint8Array(20_000_000)
        bytes.set(head)
        for (let j = head.length; j < bytes.length; j += 4096) bytes[j] = (j * 31 + i) & 0xff
        dt.items.add(new File([bytes], `big${i}.png`, { type: 'image/png' }))
      }
      return dt
    }, head)
    await h.page.evaluate(() => {
      const w = window as unknown as { __frames: number[]; __last: number; __tasks: number[] }
      w.__frames = []
      w.__tasks = []
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__tasks.push(e.duration))).observe({ type: 'longtask' })
      w.__last = performance.now()
      const tick = (now: number) => {
        w.__frames.push(now - w.__last)
        w.__last = now
        requestAnimationFrame(tick)
      }
      requestAnimationFrame(tick)
    })
    const cdp = process.env.BV_PROFILE ? await h.context.newCDPSession(h.page) : null
    if (cdp) {
      await cdp.send('Profiler.enable')
      await cdp.send('Profiler.start')
    }
    const start = Date.now()
    await drop(transfer)
    await expect.poll(() => tray().locator('.attachment').count(), { timeout: 120_000 }).toBe(4)
    const tiles = Date.now() - start
    if (cdp) {
      const { profile } = (await cdp.send('Profiler.stop')) as { profile: { nodes: { callFrame: { functionName: string; url: string; lineNumber: number }; hitCount?: number }[] } }
      const self = new Map<string, number>()
      for (const n of profile.nodes) {
        const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`
        self.set(key, (self.get(key) ?? 0) + (n.hitCount ?? 0))
      }
      console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `${v} ${k}`).join('\n'))
    }
    await renderedAfter(h.page)
    const figures = await h.page.evaluate(() => {
      const w = window as unknown as { __frames: number[]; __tasks: number[] }
      const frames = w.__frames.slice(1)
      return {
        frames: frames.length,
        longestFrameMs: Math.round(Math.max(0, ...frames)),
        over50: frames.filter((f) => f > 50).length,
        longestTaskMs: Math.round(Math.max(0, ...w.__tasks)),
      }
    })
    console.log(`four 20 MB drops: tiles after ${tiles} ms, ${JSON.stringify(figures)}`)
    expect(figures.frames).toBeGreaterThan(0)
  }, 180_000)
})
