// Shared set-up of the page tests: the built interface served with the page policy,
// Debian's Chromium driven by playwright-core, and the fake shell object.
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import type { Server } from 'node:http'
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { build } from 'vite'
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
  beforeEach(async () => {
    h.context = await h.browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme: 'dark' })
    h.page = await h.context.newPage()
  })
  afterEach(async () => h.context.close())
  return h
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
 * Registers the hooks that build one test page of e2e/harness (`name`.html) into a
 * temporary folder, serve it with the desktop page's policy and start Chromium.
 */
export function useTestPage(name: string): TestPage {
  const ui = resolve(__dirname, '..')
  const t = {} as TestPage
  let outDir = ''
  let server: Server | undefined
  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), `bv-${name}-page-`))
    await build({
      configFile: resolve(ui, 'vite.config.ts'),
      root: ui,
      logLevel: 'error',
      build: { outDir, emptyOutDir: true, rolldownOptions: { input: resolve(ui, `e2e/harness/${name}.html`) } },
    })
    const started = await startServer({ dir: outDir })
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
