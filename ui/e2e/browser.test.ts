// The browser column against the fake shell: it frames the native page view, which the
// fake only records (placement and visibility calls), so these tests check what the
// column sends and shows.
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, openApp, renderedAfter, usePages } from './harness'

const h = usePages()

const OPEN_PAGE = { open: true, visible: true, loading: false, canScreenshot: true, url: 'http://localhost:5173/', title: 'Shop' }
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
const request = (id: string, action: string, origin = 'https://docs.example', detail = '') => ({ id, origin, action, detail })

const column = () => h.page.getByRole('region', { name: 'Browser' })
const toggle = () => h.page.locator('.topbar').getByRole('button', { name: 'Browser' })
const address = () => column().getByRole('textbox', { name: 'Address' })
const footer = () => column().locator('.browser-footer')
const cards = () => column().getByRole('alertdialog')

const emit = (event: string, payload: unknown) =>
  h.page.evaluate(([e, p]) => (window.__BVZ__ as unknown as { emit(e: unknown, p: unknown): void }).emit(e, p), [event, payload])
/** The visibility the column last asked for, or undefined before any request. */
const lastVisible = async () => (await calls(h.page, 'browser_set_visible')).at(-1)?.args.visible
const lastBounds = async () =>
  (await calls(h.page, 'browser_set_bounds')).at(-1)?.args.bounds as { x: number; y: number; width: number; height: number } | undefined
const viewportRect = () =>
  column()
    .locator('.browser-viewport')
    .evaluate((el) => {
      const r = el.getBoundingClientRect()
      return { x: r.left, y: r.top, width: r.width, height: r.height }
    })

describe('browser column', () => {
  it('loads when first opened, opens a typed address over its viewport and follows the window', async () => {
    await openApp(h)
    const loaded = () =>
      h.page.evaluate(() => performance.getEntriesByType('resource').some((e) => /BrowserPanel/.test(e.name)))
    await renderedAfter(h.page)
    expect(await loaded()).toBe(false)
    expect(await column().count()).toBe(0)

    await toggle().click()
    await column().getByRole('heading', { name: 'Browse with the agent' }).waitFor()
    expect(await loaded()).toBe(true)
    expect(await toggle().getAttribute('aria-pressed')).toBe('true')
    expect(await footer().textContent()).toBe('Not loaded')
    expect(await column().getByRole('button', { name: 'Back' }).isDisabled()).toBe(true)
    expect(await address().getAttribute('placeholder')).toBe('Search or enter address (localhost:5173, developer.mozilla.org…)')

    await address().fill('  localhost:5173  ')
    await address().press('Enter')
    await footer().getByText('http://localhost:5173').waitFor()
    const open = await calls(h.page, 'browser_open')
    expect(open).toHaveLength(1)
    expect(open[0].args).toEqual({ url: 'localhost:5173', bounds: await viewportRect() })
    expect(await address().inputValue()).toBe('http://localhost:5173')
    expect(await column().getByRole('heading', { name: 'Browse with the agent' }).count()).toBe(0)
    await expect.poll(lastBounds).toEqual(await viewportRect())

    // A wider window moves the column; the page view follows it.
    await h.page.setViewportSize({ width: 1400, height: 800 })
    await expect.poll(async () => (await lastBounds())?.x).toBe((await viewportRect()).x)
    expect(await lastBounds()).toEqual(await viewportRect())

    await emit('browser://state', { ...OPEN_PAGE, url: 'http://localhost:5173/cart', title: 'Cart' })
    await footer().getByText('Cart').waitFor()
    expect(await footer().getAttribute('title')).toBe('http://localhost:5173/cart')

    // The toolbar's commands, and a refusal shown until dismissed.
    await column().getByRole('button', { name: 'Back' }).click()
    await column().getByRole('button', { name: 'Reload' }).click()
    await column().getByRole('button', { name: 'Stop loading' }).click()
    await column().getByRole('button', { name: 'Reload' }).waitFor()
    expect((await calls(h.page, 'browser_history')).map((c) => c.args.action)).toEqual(['back', 'reload', 'stop'])
    await address().fill('bvz://localhost/index.html')
    await address().press('Enter')
    const alert = column().getByRole('alert')
    await alert.getByText("That address is Brindlecot Vuzi's own interface and cannot open in the browser panel").waitFor()
    await alert.getByRole('button', { name: 'Dismiss' }).click()
    await expect.poll(() => alert.count()).toBe(0)
  })

  it('a drag keeps the column between 320 px and the window minus 560, hides the page meanwhile and stores the width', async () => {
    await h.page.addInitScript(() => localStorage.setItem('brindlecot.browserWidth', '200'))
    await openApp(h, { data: { browser: OPEN_PAGE } })
    await column().waitFor()
    const width = () => h.page.locator('.browser-column').evaluate((el) => el.getBoundingClientRect().width)
    expect(await width()).toBe(480)
    await expect.poll(lastVisible).toBe(true)

    const handle = column().getByRole('separator', { name: 'Resize browser' })
    const box = (await handle.boundingBox())!
    await h.page.mouse.move(box.x + box.width / 2, 400)
    await h.page.mouse.down()
    await h.page.mouse.move(20, 400, { steps: 4 })
    await expect.poll(width).toBe(1200 - 560)
    expect(await column().locator('.browser-shield').count()).toBe(1)
    expect(await lastVisible()).toBe(false)
    await h.page.mouse.move(1190, 400, { steps: 4 })
    await expect.poll(width).toBe(320)
    await h.page.mouse.move(700, 400, { steps: 2 })
    await expect.poll(width).toBe(500)
    await h.page.mouse.up()
    await expect.poll(lastVisible).toBe(true)
    expect(await column().locator('.browser-shield').count()).toBe(0)
    expect(await h.page.evaluate(() => localStorage.getItem('brindlecot.browserWidth'))).toBe('500')
    await expect.poll(lastBounds).toEqual(await viewportRect())

    // The keyboard moves the edge too, within the same bounds.
    await handle.focus()
    await handle.press('ArrowLeft')
    await expect.poll(width).toBe(516)
    for (let i = 0; i < 20; i++) await handle.press('ArrowRight')
    await expect.poll(width).toBe(320)
    expect(await h.page.evaluate(() => localStorage.getItem('brindlecot.browserWidth'))).toBe('320')
  })

  it('approvals open the column, one card per id, and a card goes even when its answer fails', async () => {
    // One request is pending at start; the backend no longer holds the one announced later.
    await openApp(h, { data: { siteApprovals: [request('r2', 'download')] } })
    await cards().first().waitFor()
    expect(await cards().count()).toBe(1)
    const r2 = column().getByRole('alertdialog', { name: 'Allow the agent on https://docs.example?' })
    await r2.getByRole('heading', { name: 'Allow Brindlecot to use this site?' }).waitFor()
    expect(await r2.locator('.eyebrow').textContent()).toBe('AGENT WANTS TO USE A WEBSITE')

    await toggle().click()
    await expect.poll(() => column().count()).toBe(0)
    const r1 = request('r1', 'read', 'http://127.0.0.1:8080', 'Reading the orders table')
    await emit('browser://site-approval', r1)
    await emit('browser://site-approval', r1)
    await emit('browser://site-approval', request('r2', 'download'))
    await emit('browser://site-approval', { id: 'r9' }) // no origin: dropped
    await column().getByRole('alertdialog', { name: 'Allow the agent on http://127.0.0.1:8080?' }).waitFor()
    await renderedAfter(h.page)
    expect(await cards().count()).toBe(2)
    const first = cards().nth(1)
    expect(await first.getByRole('heading').textContent()).toBe('Allow Brindlecot to read this page?')
    await first.getByText('Reading the orders table').waitFor()

    await first.getByRole('button', { name: 'Always allow this site' }).click()
    await column().getByRole('alert').getByText('This site approval is no longer pending').waitFor()
    expect(await cards().count()).toBe(1)
    await cards().getByRole('button', { name: 'Deny' }).click()
    await expect.poll(() => cards().count()).toBe(0)
    expect((await calls(h.page, 'browser_site_decision')).map((c) => c.args)).toEqual([
      { id: 'r1', decision: 'always' },
      { id: 'r2', decision: 'deny' },
    ])
    expect(await column().getByRole('alert').textContent()).toContain('This site approval is no longer pending')
  })

  it('keeps the six newest screenshots and hides the page while one is previewed', async () => {
    await openApp(h, { data: { browser: OPEN_PAGE } })
    await footer().getByText('Shop').waitFor()
    await column().getByRole('button', { name: 'Take screenshot' }).click()
    const strip = column().getByRole('list', { name: 'Screenshots' })
    await strip.getByRole('button', { name: 'Screenshot browser-1.png' }).waitFor()
    for (let i = 1; i <= 6; i++) await emit('browser://screenshot', { path: `/data/artifacts/agent-${i}.png`, dataUrl: PNG })
    await emit('browser://screenshot', { path: '/data/artifacts/agent-7.jpg', dataUrl: 'data:image/jpeg;base64,AAAA' })
    await strip.getByRole('button', { name: 'Screenshot agent-6.png' }).waitFor()
    await renderedAfter(h.page)
    const names = () => strip.getByRole('button').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')))
    expect(await names()).toEqual([6, 5, 4, 3, 2, 1].map((i) => `Screenshot agent-${i}.png`))
    expect(await strip.getByRole('button').first().getAttribute('title')).toBe('/data/artifacts/agent-6.png')

    await expect.poll(lastVisible).toBe(true)
    await strip.getByRole('button', { name: 'Screenshot agent-3.png' }).click()
    const preview = column().getByRole('img', { name: 'Browser screenshot' })
    await preview.waitFor()
    await expect.poll(lastVisible).toBe(false)
    await strip.getByRole('button', { name: 'Screenshot agent-3.png' }).click()
    await expect.poll(() => preview.count()).toBe(0)
    await expect.poll(lastVisible).toBe(true)
    await strip.getByRole('button', { name: 'Screenshot agent-5.png' }).click()
    await preview.click()
    await expect.poll(() => preview.count()).toBe(0)
    await expect.poll(lastVisible).toBe(true)
  })

  it('a dialog or the toggle hides the page and leaves it open; close ends it', async () => {
    await openApp(h, { data: { browser: OPEN_PAGE } })
    await footer().getByText('Shop').waitFor()
    await expect.poll(lastVisible).toBe(true)

    await h.page.getByRole('button', { name: 'Settings' }).click()
    await h.page.getByRole('dialog', { name: 'Settings' }).waitFor()
    await expect.poll(lastVisible).toBe(false)
    await h.page.keyboard.press('Escape')
    await expect.poll(() => h.page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0)
    await expect.poll(lastVisible).toBe(true)

    await toggle().click()
    await expect.poll(() => column().count()).toBe(0)
    await expect.poll(lastVisible).toBe(false)
    // The hidden page goes on loading without bringing the column back; a page the agent
    // opens (shown again) does.
    await h.page.evaluate(() => {
      ;(window.__BVZ__ as unknown as { data: { browser: { title: string } } }).data.browser.title = 'Checkout'
    })
    await emit('browser://state', { ...OPEN_PAGE, visible: false, title: 'Checkout' })
    await renderedAfter(h.page)
    expect(await column().count()).toBe(0)
    await emit('browser://state', { ...OPEN_PAGE, title: 'Checkout' })
    await footer().getByText('Checkout').waitFor()
    await expect.poll(lastVisible).toBe(true)
    expect(await calls(h.page, 'browser_close')).toHaveLength(0)

    await column().getByRole('button', { name: 'Close browser' }).click()
    await expect.poll(() => column().count()).toBe(0)
    expect(await calls(h.page, 'browser_close')).toHaveLength(1)
    await toggle().click()
    await column().getByRole('heading', { name: 'Browse with the agent' }).waitFor()
    expect(await footer().textContent()).toBe('Not loaded')
  })

  it('an about:blank page shows an empty address', async () => {
    await openApp(h, { data: { browser: { ...OPEN_PAGE, url: 'about:blank', title: '' } } })
    await column().waitFor()
    await expect.poll(() => column().getByRole('button', { name: 'Back' }).isDisabled()).toBe(false)
    expect(await address().inputValue()).toBe('')
    expect(await footer().textContent()).toBe('')
    await address().focus()
    expect(await address().inputValue()).toBe('')
  })

  it('with the details drawer the frame has four columns: 250 px, the conversation, 340 px, the browser', async () => {
    await h.page.setViewportSize({ width: 1400, height: 800 })
    await openApp(h, {
      data: {
        provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
        models: [{ name: 'qwen3:8b', size: 1, modified_at: null, digest: null }],
      },
    })
    await h.page.locator('.model-pill').getByText('qwen3:8b').waitFor()
    const composer = h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
    await composer.fill('Tidy the parser')
    await composer.press('Enter')
    const details = h.page.getByRole('button', { name: /Details/ })
    await details.waitFor()
    if ((await details.getAttribute('aria-pressed')) !== 'true') await details.click()
    const inspector = h.page.getByRole('complementary', { name: 'Task details' })
    await inspector.waitFor()
    await toggle().click()
    await column().waitFor()
    const columns = await h.page.locator('.app-frame').evaluate((el) => getComputedStyle(el).gridTemplateColumns)
    expect(columns).toBe('250px 330px 340px 480px')
    const drawer = (await inspector.boundingBox())!
    const browser = (await h.page.locator('.browser-column').boundingBox())!
    const main = (await h.page.locator('.workspace').boundingBox())!
    expect(drawer.x).toBeGreaterThanOrEqual(main.x + main.width)
    expect(drawer.x + drawer.width).toBeLessThanOrEqual(browser.x)
    expect(browser.x + browser.width).toBe(1400)
  })

  it('a dialog the page opened shows on its activity line, its text as the page wrote it', async () => {
    await openApp(h, { data: { browser: OPEN_PAGE } })
    await footer().getByText('Shop').waitFor()
    await emit('browser://dialog', { kind: 'alert', message: 'Saved\u202e!', url: OPEN_PAGE.url })
    const line = column().getByRole('status')
    // A stranger's text: its direction marks are shown, not obeyed.
    await expect.poll(() => line.textContent()).toBe('The page showed an alert (dismissed): Saved⟨U+202E⟩!')
    await emit('browser://dialog', { kind: 'confirm', message: 'Leave?', url: OPEN_PAGE.url })
    await expect.poll(() => line.textContent()).toBe('The page asked to confirm (cancelled): Leave?')
    await emit('browser://dialog', { message: 'no kind' }) // dropped
    await renderedAfter(h.page)
    expect(await line.textContent()).toBe('The page asked to confirm (cancelled): Leave?')
    await expect.poll(lastBounds).toEqual(await viewportRect())
  })

  it('at 1200 px a page shown while Details stands in front is hidden, whatever order the events came in', async () => {
    await h.page.setViewportSize({ width: 1200, height: 800 })
    // The shell's hide that lost the race to an open: its call is answered, no event follows.
    await h.page.addInitScript((data) => {
      const w = window as unknown as Record<string, unknown>
      w.__BV_FAKE_OPTIONS__ = { data, handlers: { browser_set_visible: () => null } }
    }, {
      browser: OPEN_PAGE,
      provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
      models: [{ name: 'qwen3:8b', size: 1, modified_at: null, digest: null }],
    })
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.locator('.model-pill').getByText('qwen3:8b').waitFor()
    await column().waitFor()
    await expect.poll(lastVisible).toBe(true)

    const composer = h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
    await composer.fill('Read the docs')
    await composer.press('Enter')
    const details = h.page.getByRole('button', { name: /Details/ })
    await details.waitFor()
    if ((await details.getAttribute('aria-pressed')) !== 'true') await details.click()
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    await expect.poll(() => column().count()).toBe(0)
    await expect.poll(lastVisible).toBe(false)
    const hides = (await calls(h.page, 'browser_set_visible')).length

    // The agent's open reports the page shown; the record never said it was hidden.
    await emit('browser://state', { ...OPEN_PAGE, title: 'Docs' })
    await expect.poll(async () => (await calls(h.page, 'browser_set_visible')).length).toBe(hides + 1)
    expect(await lastVisible()).toBe(false)
    expect(await column().count()).toBe(0)
    expect(await h.page.getByRole('complementary', { name: 'Task details' }).count()).toBe(1)
  })
})
