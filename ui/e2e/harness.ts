// Shared set-up of the page tests: the built interface served with the page policy,
// Debian's Chromium driven by playwright-core, and the fake shell object.
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Server } from 'node:http'
import { afterAll, afterEach, beforeAll, beforeEach, type TestContext } from 'vitest'
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core'
import { startServer } from '../scripts/serve.mjs'

const dist = resolve(process.env.BV_UI_DIST_DIR ?? resolve(__dirname, '../dist'))
const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium'
const browserArgs = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync']

export interface Harness {
  browser: Browser
  context: BrowserContext
  page: Page
  fakeUrl: string
  plainUrl: string
}

/** Registers the hooks of one test file and returns the live handles. */
export function usePages(): Harness {
  const h = {} as Harness
  let servers: Server[] = []
  beforeAll(async () => {
    if (!existsSync(resolve(dist, 'index.html'))) throw new Error(`No built interface in ${dist}; run npm run build`)
    const fake = await startServer({ dir: dist, fakeBridge: true })
    const plain = await startServer({ dir: dist })
    servers = [fake.server, plain.server]
    h.fakeUrl = `http://127.0.0.1:${fake.port}/`
    h.plainUrl = `http://127.0.0.1:${plain.port}/`
    h.browser = await chromium.launch({ executablePath, args: browserArgs })
  })
  afterAll(async () => {
    await h.browser?.close()
    for (const s of servers) s.close()
  })
  const pages = casePages(() => h.browser, { viewport: { width: 1200, height: 800 }, colorScheme: 'dark' })
  beforeEach(async () => {
    h.page = await pages.start()
    h.context = h.page.context()
  })
  afterEach(async (ctx) => pages.finish(ctx))
  afterAll(async () => pages.close())
  return h
}

/** Hands each test case a clean page; see casePages. */
export interface CasePages {
  start(): Promise<Page>
  /** Resets the page for the next case, or drops it when the case failed or `discard` is set. */
  finish(ctx: TestContext, discard?: boolean): Promise<void>
  close(): Promise<void>
}

/**
 * A page for each test case that starts as a new one would, without a new renderer: a
 * new page costs 1-2 s of process start-up and a loaded machine several times that, which
 * was most of a case's time. After a passing case the page is reset (its init scripts,
 * routes, listeners, storage of the sites it opened, viewport and media emulation undone,
 * then about:blank); after a failing case, or one that installed the fake clock (which
 * cannot be taken back), the context is closed and the next case gets a new one.
 */
export function casePages(browser: () => Browser, options: BrowserContextOptions): CasePages {
  let context: BrowserContext | undefined
  let page: Page | undefined
  let undo: (() => Promise<unknown>)[] = []
  let origins = new Set<string>()
  let dirty = false

  async function fresh() {
    context = await browser().newContext(options)
    // An action or wait's limit only catches a hang; a loaded two-core machine can be slow.
    context.setDefaultTimeout(120_000)
    const p = await context.newPage()
    const clock = p.clock
    Object.defineProperty(p, 'clock', {
      get: () => {
        dirty = true
        return clock
      },
    })
    const addInitScript = p.addInitScript.bind(p) as (...a: unknown[]) => Promise<{ dispose(): Promise<void> }>
    p.addInitScript = (async (...a: unknown[]) => {
      const script = await addInitScript(...a)
      undo.push(() => script.dispose())
      return script
    }) as Page['addInitScript']
    for (const method of ['on', 'once', 'addListener'] as const) {
      const add = p[method].bind(p) as (event: string, fn: (...a: unknown[]) => void) => Page
      p[method] = ((event: string, fn: (...a: unknown[]) => void) => {
        undo.push(async () => p.off(event as 'close', fn))
        return add(event, fn)
      }) as Page['on']
    }
    // Registered before the wrappers see it, so it stays for the page's life.
    context.on('request', (r) => {
      const url = new URL(r.url())
      if (url.protocol.startsWith('http')) origins.add(url.origin)
    })
    page = p
  }

  async function reset(p: Page, c: BrowserContext) {
    for (const step of undo.reverse()) await step()
    undo = []
    await p.unrouteAll({ behavior: 'ignoreErrors' })
    await c.unrouteAll({ behavior: 'ignoreErrors' })
    await p.evaluate(() => {
      try {
        sessionStorage.clear()
        localStorage.clear()
      } catch {
        // about:blank and opaque origins have no storage
      }
    })
    await p.goto('about:blank')
    const cdp = await c.newCDPSession(p)
    for (const origin of origins) await cdp.send('Storage.clearDataForOrigin', { origin, storageTypes: 'all' })
    await cdp.detach()
    origins = new Set()
    await c.clearCookies()
    await c.clearPermissions()
    for (const key of ['Shift', 'Control', 'Alt', 'Meta']) await p.keyboard.up(key)
    await p.mouse.up()
    await p.mouse.move(0, 0)
    if (options.viewport) await p.setViewportSize(options.viewport)
    await p.emulateMedia({
      media: null,
      colorScheme: options.colorScheme ?? 'light',
      reducedMotion: options.reducedMotion ?? 'no-preference',
      forcedColors: options.forcedColors ?? 'none',
      contrast: options.contrast ?? 'no-preference',
    })
  }

  return {
    async start() {
      if (!page) await fresh()
      return page!
    },
    async finish(ctx, discard = false) {
      const p = page
      const c = context
      if (!p || !c) return
      const failed = ctx.task.result?.state === 'fail' || (ctx.task.result?.errors?.length ?? 0) > 0
      if (!failed && !discard && !dirty && !p.isClosed()) {
        // A page held by something the case left (a dialog nobody answers) is replaced too.
        let timer: ReturnType<typeof setTimeout> | undefined
        const stuck = new Promise<never>((_, fail) => (timer = setTimeout(() => fail(new Error('reset timed out')), 10_000)))
        try {
          await Promise.race([reset(p, c), stuck])
          return
        } catch {
          // a page that cannot be reset is replaced
        } finally {
          clearTimeout(timer)
        }
      }
      page = undefined
      context = undefined
      undo = []
      origins = new Set()
      dirty = false
      await c.close()
    },
    async close() {
      await context?.close().catch(() => undefined)
      page = undefined
      context = undefined
    },
  }
}

export interface FakeOptions {
  data?: Record<string, unknown>
  settings?: Record<string, unknown>
  dialogResult?: unknown
}

/**
 * Opens `url` and waits until the application is live: the first screen arrives as
 * markup before any script, and the page holds input back until React has it.
 */
export async function gotoLive(page: Page, url: string) {
  await page.goto(url)
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-starting'))
}

/** Opens the page with the legal gate passed and the fake backend holding `options`. */
export async function openApp(h: Harness, options: FakeOptions = {}, query = '') {
  await h.page.addInitScript((o) => {
    ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = o
  }, options)
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1${query}`)
  await h.page.locator('.app-frame').waitFor()
}

/**
 * Resolves after the page has drawn two more frames, so an update already on its way
 * (a message that arrived, an answer that settled) has been rendered. For checks that
 * something did NOT appear: first wait for the event itself, then for this.
 */
export async function renderedAfter(page: Page) {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))))
}

/**
 * Waits until what stands above a plan's run panel has loaded: the plan's answer drawn (it
 * stands as plain text until its parser's worker is up, then grows) and the cockpit read. A
 * click computed before then lands beside its button: Playwright checks where its press lands,
 * and press and release are sent apart.
 */
export async function planPanelsLoaded(page: Page) {
  await page.locator('.conversation .answer-content:not(.answer-plain):not([aria-busy])').getByText('Saved engineering plan').waitFor()
  await page.locator(".engineering-os[aria-busy='false']").waitFor()
}

/** The commands the page has called so far, by name. */
export async function calls(page: Page, name?: string) {
  const all = await page.evaluate(
    () => (window.__BVZ__ as unknown as { calls: { name: string; args: Record<string, unknown> }[] }).calls,
  )
  return name ? all.filter((c) => c.name === name) : all
}

export interface TestPage {
  browser: Browser
  url: string
}

/**
 * Registers the hooks that serve one test page of e2e/harness (`name`.html) with the
 * desktop page's policy and start Chromium. The page comes from BV_UI_TEST_PAGES_DIR when
 * the build made it there (scripts/build-test-pages.mjs), else it is built into a
 * temporary folder first.
 */
export function useTestPage(name: string): TestPage {
  const ui = resolve(__dirname, '..')
  const prebuilt = process.env.BV_UI_TEST_PAGES_DIR
  const t = {} as TestPage
  let outDir = ''
  let server: Server | undefined
  beforeAll(async () => {
    let dir = prebuilt ?? ''
    if (!dir || !existsSync(resolve(dir, `e2e/harness/${name}.html`))) {
      dir = outDir = mkdtempSync(join(tmpdir(), `bv-${name}-page-`))
      const { build } = await import('vite')
      await build({
        configFile: resolve(ui, 'vite.config.ts'),
        root: ui,
        logLevel: 'error',
        build: { outDir, emptyOutDir: true, rolldownOptions: { input: resolve(ui, `e2e/harness/${name}.html`) } },
      })
    }
    const started = await startServer({ dir })
    server = started.server
    t.url = `http://127.0.0.1:${started.port}/e2e/harness/${name}.html`
    t.browser = await chromium.launch({ executablePath, args: browserArgs })
  }, 120_000)
  afterAll(async () => {
    await t.browser?.close()
    server?.close()
    if (outDir) rmSync(outDir, { recursive: true, force: true })
  })
  return t
}

/**
 * Times an ordinary input and a crafted one of its size; while the crafted one costs at least
 * `within` times the other (or `over` says it is over), both are timed again, up to `tries`
 * rounds. A busy machine only adds time, so the least of each is the figure (`least` picks
 * it, `leastBase` for the ordinary input); a real fault stays over in every round. Each round
 * ends with the crafted input drawn.
 */
export async function leastTimes<T extends { drawn: number }>(
  ordinary: () => Promise<T>,
  crafted: () => Promise<T>,
  options: {
    within?: number
    tries?: number
    over?: (base: T, figure: T) => boolean
    least?: (a: T, b: T) => T
    leastBase?: (a: T, b: T) => T
  } = {},
): Promise<{ base: T; figure: T; rounds: number }> {
  const within = options.within ?? 2
  const tries = options.tries ?? 5
  const over = options.over ?? ((base: T, figure: T) => figure.drawn >= within * base.drawn)
  const least = options.least ?? ((a: T, b: T) => (b.drawn < a.drawn ? b : a))
  const leastBase = options.leastBase ?? least
  let base = await ordinary()
  let figure = await crafted()
  let rounds = 1
  while (over(base, figure) && rounds < tries) {
    base = leastBase(base, await ordinary())
    figure = least(figure, await crafted())
    rounds++
  }
  return { base, figure, rounds }
}
