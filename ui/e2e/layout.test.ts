// Nothing in the frame is wider or taller than its box: long unbroken text wraps or is
// cut, and the details drawer leaves the top bar's title readable.
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { gotoLive, openApp, planPanelsLoaded, renderedAfter, usePages } from './harness'

const h = usePages()

const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [{ name: 'qwen3:8b', size: 1, modified_at: null, digest: null }],
}
const LONG = Array.from({ length: 12 }, (_, i) => `v${i}@${(0x625cd1c5 + i * 7919).toString(16)}`).join(',')
const TASK = `Rename ${'a_really_long_identifier_'.repeat(6)}name in notes.txt`

/**
 * Scroll containers whose content is wider (or, for the page, taller) than their box.
 * Checked by polling: on a loaded machine the timeline once measured 2,391 px in 950 just
 * after the awaited text appeared, with the restored conversation still being laid out;
 * what must hold is the settled layout.
 */
const overflowing = () =>
  h.page.evaluate(() => {
    const found: string[] = []
    const doc = document.scrollingElement!
    if (doc.scrollWidth > doc.clientWidth || doc.scrollHeight > doc.clientHeight) {
      found.push(`page ${doc.scrollWidth}x${doc.scrollHeight} in ${doc.clientWidth}x${doc.clientHeight}`)
    }
    for (const selector of ['.main', '.timeline', '.sidebar-section', '.inspector']) {
      const el = document.querySelector(selector)
      if (el && el.scrollWidth > el.clientWidth) found.push(`${selector} ${el.scrollWidth} in ${el.clientWidth}`)
    }
    return found
  })

describe('layout', () => {
  it('a long prompt set, answer and title stay inside the timeline, sidebar and drawer', async () => {
    const session = {
      id: 's1',
      workspacePath: '/tmp/ws',
      modelName: 'qwen3:8b',
      task: TASK,
      answer: `Done: ${'x'.repeat(300)}`,
      createdAt: '2026-12-01 10:00:00',
      projectId: null,
      promptVersion: LONG,
    }
    await openApp(h, { data: { ...ONLINE, sessions: [session] } })
    await expect.poll(overflowing).toEqual([])
    await h.page.locator('.other-conversations .row-open').click()
    await h.page.locator('.prompt-set').getByText(LONG.slice(-20)).waitFor()
    await expect.poll(overflowing).toEqual([])

    const details = h.page.getByRole('button', { name: /Details/ })
    if ((await details.getAttribute('aria-pressed')) !== 'true') await details.click()
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    await expect.poll(overflowing).toEqual([])
    // The title shrinks but stays readable beside the chips.
    const title = await h.page.locator('.topbar-title').boundingBox()
    expect(title!.width).toBeGreaterThan(80)
  })

  it('a year of plans and conversations scrolls the sidebar; no row is squeezed', async () => {
    const objectives = Array.from({ length: 2000 }, (_, i) => ({
      id: `o${i}`,
      request: `Objective ${2000 - i}`,
      workspacePath: '/srv/site',
      acceptanceCriteria: ['It works'],
    }))
    const sessions = Array.from({ length: 200 }, (_, i) => ({
      id: `s${i}`,
      workspacePath: '/srv/site',
      modelName: 'qwen3:8b',
      task: `Question ${i}`,
      answer: 'Answer',
      createdAt: '2026-12-01 10:00:00',
      projectId: null,
      promptVersion: 'p',
    }))
    await openApp(h, { data: { ...ONLINE, objectives, sessions } })
    await h.page.locator('.plan-nav-row').first().waitFor()
    const heights = await h.page.evaluate(() =>
      ['.sidebar-section .nav-row', '.plan-nav-row', '.other-conversations .row-open'].map(
        (s) => document.querySelector(s)!.getBoundingClientRect().height,
      ),
    )
    for (const height of heights) expect(height).toBeGreaterThan(20)
    expect(await h.page.locator('.sidebar-section').evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true)
  })

  it('a drawer with many steps scrolls inside itself, not the page', async () => {
    const progress = Array.from({ length: 40 }, (_, i) => ({ action: 'read_file', path: `src/f${i}.ts`, result: `step ${i}` }))
    await openApp(h, { data: { ...ONLINE, taskProgress: progress } })
    await h.page.locator('.model-pill').getByText('qwen3:8b').waitFor()
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).fill('Tidy the parser')
    await h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' }).press('Enter')
    const inspector = h.page.getByRole('complementary', { name: 'Task details' })
    await inspector.locator('.activity-count').getByText('41').waitFor()
    expect(await inspector.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true)
    await expect.poll(overflowing).toEqual([])
  })
})

const shots = process.env.BV_UI_SCREENSHOT_DIR ?? join(tmpdir(), 'bv-ui-screenshots')
const MODEL_LINE = 'qwen2.5-coder:7b for Update the greeting in src/greet.js and its banner in src/components/GreetingBanner.tsx'
const REQUEST = 'Update the greeting in src/greet.js so that it reads the visitor name from the query string'
const PLAN_TASKS = [
  { id: 't1', title: `Rename ${'the_greeting_function_'.repeat(5)}in src/greet.js`, status: 'pending', preferredRole: 'fast', risk: 'R2', dependencies: [] },
  { id: 't2', title: 'Add a test that checks the visitor name read from the query string of a long address', status: 'pending', preferredRole: 'fast', risk: 'R2', dependencies: ['t1'] },
]

/** The frame with a saved plan open and its run panel started: the model line and the task titles are long. */
async function openRunningPlan() {
  // The widest column the browser may have stored (1200 px less the 560 it leaves).
  await h.page.addInitScript(() => localStorage.setItem('brindlecot.browserWidth', '640'))
  await h.page.addInitScript(
    ({ tasks, request, model }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      const events: unknown[] = []
      const event = (kind: string, summary: string) => ({ id: `e${events.length}`, objectiveId: 'o1', taskId: 't1', kind, summary, detail: {}, createdAt: '' })
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = {
        data: {
          provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
          models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
          objectives: [{ id: 'o1', request, workspacePath: '/srv/greeting-site', acceptanceCriteria: ['The greeting names the visitor'] }],
          tasks: { o1: tasks },
        },
        handlers: {
          list_engineering_events: () => JSON.parse(JSON.stringify(events)),
          list_pending_actions: () => [],
          objective_progress: () => ({ status: 'active', total: 2, complete: 0, failed: 0, blocked: 0, inFlight: 1, modules: [] }),
          objective_worktree: () => null,
          list_changesets: () => [],
          list_checkpoints: () => [],
          get_project_brain: () => null,
          list_project_memory: () => [],
          project_resume: () => ({ nextAction: 'Next ready task', changedFiles: [], pendingApprovals: [] }),
          // The run stops at its first model choice and stays running.
          run_objective: (args: { onEvent: unknown }, fake: Fake) => {
            for (const e of [event('task.started', `Started: ${tasks[0].title}`), event('model.selected', `Using ${model}`)]) {
              events.push(e)
              fake.send(args.onEvent, e)
            }
            return new Promise(() => {})
          },
        },
      }
    },
    { tasks: PLAN_TASKS, request: REQUEST, model: MODEL_LINE },
  )
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await h.page.locator('.sidebar').getByRole('button', { name: `◇ ${REQUEST}` }).click()
  const panel = h.page.getByRole('region', { name: 'Objective run' })
  await planPanelsLoaded(h.page)
  await panel.getByRole('button', { name: 'Run autonomously' }).click()
  await panel.locator('.run-model').getByText(MODEL_LINE).waitFor()
}

const detailsToggle = () => h.page.getByRole('button', { name: /Details/ })
const browserToggle = () => h.page.getByRole('button', { name: /Browser/ })
const pressed = async (toggle: ReturnType<typeof detailsToggle>) => (await toggle.getAttribute('aria-pressed')) === 'true'

/** Turns both columns off: a toggle that is on, or whose column waits behind the other, until neither is wanted. */
async function closeColumns() {
  for (let i = 0; i < 4; i++) {
    if (await pressed(detailsToggle())) await detailsToggle().click()
    else if (await pressed(browserToggle())) await browserToggle().click()
    else return
  }
  throw new Error('the columns did not close')
}

/** What the frame shows and whether anything in the conversation is wider than its box. */
const frameState = () =>
  h.page.evaluate(() => {
    const box = (selector: string) => document.querySelector(selector) as HTMLElement | null
    const wide: string[] = []
    for (const selector of ['.main', '.timeline', '.chat-composer', '.composer-bar', '.topbar', '.run-panel', '.engineering-plan']) {
      const el = box(selector)
      if (el && el.scrollWidth > el.clientWidth) wide.push(`${selector} ${el.scrollWidth} in ${el.clientWidth}`)
    }
    // The composer's buttons on one row, inside the composer.
    const composer = box('.chat-composer')!.getBoundingClientRect()
    const buttons = [...document.querySelectorAll('.composer-bar button')].map((b) => b.getBoundingClientRect())
    const oneRow =
      buttons.every((b) => Math.abs(b.top + b.height / 2 - (buttons[0].top + buttons[0].height / 2)) < 2) &&
      buttons.every((b) => b.left >= composer.left && b.right <= composer.right)
    const model = box('.run-model')
    return {
      drawer: box('.inspector') !== null,
      browser: box('.browser-column') !== null,
      wide,
      oneRow,
      conversation: box('.main')!.clientWidth,
      modelCut: !model || model.scrollWidth <= model.clientWidth ? 'whole' : model.title,
    }
  })

describe('every width', () => {
  // Opened in this order; "·" is neither. Shown: D the drawer, B the browser column.
  const STATES = ['·', 'D', 'B', 'D then B', 'B then D'] as const
  const SHOWN: Record<number, Record<(typeof STATES)[number], string>> = {
    // The browser column needs the sidebar, 310 px of conversation and its own 320 px;
    // both need 340 more. Otherwise the column opened last is shown.
    700: { '·': '', D: 'D', B: '', 'D then B': 'D', 'B then D': 'D' },
    900: { '·': '', D: 'D', B: 'B', 'D then B': 'B', 'B then D': 'D' },
    1200: { '·': '', D: 'D', B: 'B', 'D then B': 'B', 'B then D': 'D' },
    1400: { '·': '', D: 'D', B: 'B', 'D then B': 'DB', 'B then D': 'DB' },
  }

  it.each([700, 900, 1200, 1400])('at %i px nothing in the conversation is wider than it, whatever the columns', async (width) => {
    mkdirSync(shots, { recursive: true })
    // Opened where the sidebar lists the plan.
    await openRunningPlan()
    await h.page.setViewportSize({ width, height: 800 })
    for (const state of STATES) {
      await closeColumns()
      for (const step of state.split(' then ')) {
        if (step === 'D') await detailsToggle().click()
        if (step === 'B') await browserToggle().click()
      }
      const shown = SHOWN[width][state]
      if (shown.includes('B')) await h.page.locator('.browser-column .browser-panel').waitFor()
      await renderedAfter(h.page)
      const seen = await frameState()
      await h.page.screenshot({ path: join(shots, `layout-${width}-${state.replace(/ /g, '-')}.png`) })
      if (state === 'D then B') await h.page.locator('.run-header').screenshot({ path: join(shots, `layout-${width}-run-header.png`) })
      expect({ state, ...seen }).toEqual({
        state,
        drawer: shown.includes('D'),
        browser: shown.includes('B'),
        wide: [],
        oneRow: true,
        conversation: seen.conversation >= 310 ? seen.conversation : 'under 310 px',
        modelCut: seen.modelCut === 'whole' ? 'whole' : MODEL_LINE,
      })
      // The toggles say what is shown.
      expect(await pressed(detailsToggle())).toBe(shown.includes('D'))
      if (width > 700) expect(await pressed(browserToggle())).toBe(shown.includes('B'))
    }
  })

  it('the column that waited comes back when the window widens, and waits again when it narrows', async () => {
    await h.page.setViewportSize({ width: 1200, height: 800 })
    await openRunningPlan()
    await detailsToggle().click()
    await browserToggle().click()
    await h.page.locator('.browser-column .browser-panel').waitFor()
    expect(await frameState()).toMatchObject({ drawer: false, browser: true })
    await h.page.setViewportSize({ width: 1400, height: 800 })
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    expect(await frameState()).toMatchObject({ drawer: true, browser: true, wide: [], oneRow: true })
    await h.page.setViewportSize({ width: 1200, height: 800 })
    await expect.poll(async () => (await frameState()).drawer).toBe(false)
    expect(await frameState()).toMatchObject({ browser: true, wide: [] })

    // The waiting drawer's toggle brings it forward; the browser column waits now.
    await detailsToggle().click()
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    expect(await frameState()).toMatchObject({ drawer: true, browser: false, wide: [], oneRow: true })
    expect(await pressed(browserToggle())).toBe(false)
    // The page view goes with its column.
    const viewVisible = () =>
      h.page.evaluate(() => (window.__BVZ__ as unknown as { data: { browser: { visible: boolean } } }).data.browser.visible)
    await expect.poll(viewVisible).toBe(false)

    // A page the agent opens shows the view, and brings its column forward.
    const page = { open: true, visible: true, loading: false, canScreenshot: true, url: 'http://localhost:5173/', title: 'Shop' }
    const showPage = () =>
      h.page.evaluate((state) => {
        const fake = window.__BVZ__ as unknown as { data: { browser: unknown }; emit(e: string, p: unknown): void }
        fake.data.browser = state
        fake.emit('browser://state', state)
      }, page)
    await showPage()
    await h.page.locator('.browser-column .browser-panel').waitFor()
    await expect.poll(async () => (await frameState()).drawer).toBe(false)

    // Where the window has no room for the column, the view it shows is hidden again.
    await h.page.setViewportSize({ width: 800, height: 800 })
    await expect.poll(viewVisible).toBe(false)
    expect(await frameState()).toMatchObject({ drawer: true, browser: false, wide: [] })
    await showPage()
    await expect.poll(viewVisible).toBe(false)
  })

  it('starting a task beside the browser column opens the drawer in its place where both do not fit', async () => {
    await h.page.setViewportSize({ width: 1200, height: 800 })
    await openApp(h, { data: { ...ONLINE, taskResult: { answer: `Done: ${'a_long_word_'.repeat(30)}`, report: '' } } })
    await h.page.locator('.model-pill').getByText('qwen3:8b').waitFor()
    await browserToggle().click()
    await h.page.locator('.browser-column .browser-panel').waitFor()
    const composer = h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
    await composer.fill(`Tidy ${'the_parser_module_'.repeat(8)}and its tests`)
    await composer.press('Enter')
    await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    await h.page.getByText(/^Done: a_long_word_/).waitFor()
    await expect.poll(frameState).toMatchObject({ drawer: true, browser: false, wide: [], oneRow: true })
    await h.page.setViewportSize({ width: 1400, height: 800 })
    await h.page.locator('.browser-column .browser-panel').waitFor()
    const wide = await frameState()
    expect(wide).toMatchObject({ drawer: true, browser: true, wide: [], oneRow: true })
    expect(wide.conversation).toBeGreaterThanOrEqual(310)
  })
})

/** Each of the top bar's own words: drawn, inside the bar, and not cut. */
const topBarWords = () =>
  h.page.evaluate(() => {
    const bar = document.querySelector('.topbar')!.getBoundingClientRect()
    const seen: Record<string, string> = {}
    for (const [name, selector] of [
      ['title', '.topbar-title strong'],
      ['badge', '.local-badge'],
      ['status', '.status-label'],
      ['pill', '.model-pill .model-name'],
    ] as const) {
      const el = document.querySelector(selector) as HTMLElement | null
      const r = el?.getBoundingClientRect()
      const whole = !!el && !!r && r.width > 0 && r.left >= bar.left && r.right <= bar.right && el.scrollWidth <= el.clientWidth
      seen[name] = whole ? el!.textContent!.trim() : `not whole: ${el?.textContent ?? 'missing'}`
    }
    return seen
  })

describe('the top bar', () => {
  it.each<[number, string[]]>([
    [820, ['B']],
    [1000, ['B']],
    [1200, ['B']],
    [1400, ['D', 'B']],
  ])('at %i px with the columns %j open keeps its title, badge and status word', async (width, open) => {
    await openRunningPlan()
    await h.page.setViewportSize({ width, height: 800 })
    await closeColumns()
    for (const step of open) await (step === 'D' ? detailsToggle() : browserToggle()).click()
    await h.page.locator('.browser-column .browser-panel').waitFor()
    if (open.includes('D')) await h.page.getByRole('complementary', { name: 'Task details' }).waitFor()
    await renderedAfter(h.page)
    await h.page.screenshot({ path: join(shots, `topbar-${width}.png`) })
    const words = await topBarWords()
    expect({ title: words.title, badge: words.badge, status: words.status }).toEqual({
      title: 'Brindlecot Vuzi',
      badge: 'LOCAL MODEL',
      status: 'Ready',
    })
    expect((await frameState()).wide).toEqual([])
  })

  it('shows the model pill whole at the default width with no model server', async () => {
    await h.page.setViewportSize({ width: 1200, height: 800 })
    await openApp(h, { data: { provider: { provider: 'ollama', available: false, detail: 'not running' }, models: [] } })
    await h.page.locator('.model-pill').waitFor()
    await renderedAfter(h.page)
    expect((await topBarWords()).pill).toBe('Choose the local model and active workspace.')
  })
})

describe('Browser at the narrowest window', () => {
  it('opens the column at 820 px, and the conversation takes what is left', async () => {
    await h.page.setViewportSize({ width: 820, height: 600 })
    await openApp(h, { data: ONLINE })
    await browserToggle().click()
    await h.page.locator('.browser-column .browser-panel').waitFor()
    expect(await pressed(browserToggle())).toBe(true)
    const seen = await frameState()
    expect(seen).toMatchObject({ browser: true, wide: [], oneRow: true })
    expect(seen.conversation).toBeGreaterThanOrEqual(280)
  })
})
