// Nothing moves under the pointer: what a settings section loads late takes the room its
// placeholder held, and the composer stays where it is when a mode is turned on or off.
import { describe, expect, it } from 'vitest'
import { gotoLive, renderedAfter, usePages } from './harness'
import { CATALOGUE, DEFAULT_SETTINGS, PROMPTS } from './harness/fixture'

const h = usePages()

const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama is running locally' },
  models: [
    { name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null },
    { name: 'gpt-oss:20b', size: 1, modified_at: null, digest: null },
  ],
  apps: [
    { id: 'code', name: 'Code', installed: true, path: '/usr/bin/code' },
    { id: 'gimp', name: 'GIMP', installed: false, path: '' },
  ],
  projects: [{ id: 'p1', name: 'Site', workspacePath: '/srv/site' }],
  access: { mode: 'selected', selectedFolders: ['/srv/site', '/srv/api'] },
  permissionEvents: [
    { id: 'e1', proposalId: 'x', kind: 'edit', decision: 'approved', target: '/srv/site/src/app.ts', detail: '', createdAt: '2026-12-14 10:00:00' },
    { id: 'e2', proposalId: 'x', kind: 'command', decision: 'denied', target: 'npm publish', detail: '', createdAt: '2026-12-14 10:01:00' },
  ],
}

const NO_SECRET = { configured: false, source: 'none', last4: '' }
/** What the engine sections load, answered as a backend with a little history would. */
const ENGINE_ANSWERS: Record<string, unknown> = {
  brave_key_status: NO_SECRET,
  vercel_token_status: NO_SECRET,
  list_model_profiles: [
    { role: 'fast', providerId: 'ollama', baseUrl: '', model: 'qwen2.5-coder:7b', contextWindow: 16384, enabled: true, minComplexity: 1, loadOnDemand: true, strengths: ['tests'], weaknesses: [], memoryCostMb: 5490, priority: 10, temperature: 0.2 },
  ],
  system_resources: { totalMb: 16384, availableMb: 9216, loadedModels: [] },
  list_prompts: PROMPTS,
  model_catalog: CATALOGUE,
  check_model_updates: [
    { name: 'qwen2.5-coder:7b', currentDigest: 'a', latestDigest: 'a', status: 'up_to_date', detail: 'Up to date' },
    { name: 'gpt-oss:20b', currentDigest: 'b', latestDigest: 'c', status: 'update_available', detail: 'A newer Ollama manifest is available' },
  ],
  get_project_brain: null,
  list_project_memory: [],
  project_resume: { nextAction: 'Analyze the project', changedFiles: [], pendingApprovals: [] },
  memory_report: { coreMb: 80, webviewMb: 220.5, totalMb: 300.5, webviewProcesses: 1, targetIdleMb: 200, targetSessionMb: 300, note: 'Measured.' },
  list_processes: [],
  role_status: { role: 'unconfigured', signed: false, keyId: null, machineId: null, issuedAt: null },
  list_learning_records: [],
  list_rule_candidates: [],
  list_owner_rules: [],
  benchmark_stats: [],
  list_trusted_keys: [],
}

/**
 * Opens the frame with a backend whose answers can be held: while `__hold` is set, every
 * call waits until `__release()` lets the calls waiting so far through. The legal files
 * are held the same way. `__watch(root)` starts noting, every frame, each element of
 * `root` that moves after it was first drawn; `__moved()` returns what moved.
 */
async function openHeld() {
  await h.page.addInitScript(
    ({ data, answers, settings }) => {
      const w = window as unknown as Record<string, any>
      const handlers: Record<string, () => unknown> = {}
      for (const [name, answer] of Object.entries(answers)) handlers[name] = () => structuredClone(answer)
      w.__BV_FAKE_OPTIONS__ = { data, handlers, settings }
      // A call waits for one release, a slow one (the registry check goes out to the network) for three.
      const SLOW: Record<string, number> = { check_model_updates: 3 }
      let waiting: { rounds: number; go: () => void }[] = []
      w.__hold = false
      w.__pending = () => waiting.length
      w.__release = () => {
        const now = waiting
        waiting = []
        for (const call of now) {
          if (--call.rounds > 0) waiting.push(call)
          else call.go()
        }
      }
      w.__gate = (name = '') =>
        w.__hold ? new Promise<void>((go) => waiting.push({ rounds: SLOW[name] ?? 1, go })) : Promise.resolve()
      let fake: any
      Object.defineProperty(w, '__BVZ__', {
        configurable: true,
        get: () => fake,
        set: (value) => {
          const invoke = value.invoke.bind(value)
          w.__missing = new Set()
          value.invoke = async (name: string, args: unknown) => {
            await w.__gate(name)
            try { return await invoke(name, args) } catch (e) { if (String(e).includes('not found')) w.__missing.add(name); throw e }
          }
          fake = value
        },
      })
      let moved: string[] = []
      let watching = 0
      w.__moved = () => moved
      w.__watch = (root: string) => {
        moved = []
        const first = new Map<Element, { at: string; text: string }>()
        const run = ++watching
        const tick = () => {
          if (run !== watching) return
          for (const el of document.querySelectorAll(`${root} *`)) {
            const r = el.getBoundingClientRect()
            if (r.width === 0 && r.height === 0) continue
            const text = el.textContent ?? ''
            // Empty boxes (spacers, wrappers of nothing) are nothing to point at.
            if (text === '' && el.children.length === 0 && !el.matches('input, select, textarea, img, button')) continue
            // A text that changed is the load itself arriving in its place, not something it moved.
            const at = `${Math.round(r.left)},${Math.round(r.top)}`
            const seen = first.get(el)
            if (seen === undefined || seen.text !== text) first.set(el, { at, text })
            else if (seen.at !== at) {
              moved.push(`${el.tagName.toLowerCase()}.${el.className} “${text.slice(0, 40)}” ${seen.at} → ${at}`)
              first.set(el, { at, text })
            }
          }
          requestAnimationFrame(tick)
        }
        tick()
      }
    },
    { data: ONLINE, answers: ENGINE_ANSWERS, settings: DEFAULT_SETTINGS },
  )
  await h.page.route('**/legal/*', async (route) => {
    await h.page.evaluate(() => (window as unknown as { __gate(): Promise<void> }).__gate())
    await route.continue()
  })
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
  // The project's folder becomes the active workspace.
  await h.page.locator('.project-row .row-open').click()
  await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
}

const held = <T,>(script: string) => h.page.evaluate(script) as Promise<T>

/** Lets the held answers through a batch at a time, each batch drawn before the next, until none is left. */
async function releaseInSteps() {
  for (let quiet = 0; quiet < 3; ) {
    await renderedAfter(h.page)
    if ((await held<number>('window.__pending()')) === 0) {
      quiet++
      continue
    }
    quiet = 0
    await held('window.__release()')
  }
}

const SECTIONS = ['General', 'Access', 'Applications', 'Activity', 'Agent', 'Models', 'Permissions', 'Project memory', 'Dev servers', 'Learning', 'Updates', 'About & legal']

describe('settings', () => {
  it.each(SECTIONS)('%s, opened first, moves nothing it has shown while its loads come in', async (name) => {
    await openHeld()
    const dialog = h.page.getByRole('dialog', { name: 'Settings' })
    await held('window.__hold = true')
    await h.page.locator('.sidebar').getByRole('button', { name: /Settings/ }).click()
    await held(`window.__watch('.settings-content')`)
    if (name !== 'General') await dialog.locator('.section-list').getByRole('button', { name, exact: true }).click()
    // The engine sections' code loads first (not held).
    await dialog.locator('.settings-content > section').waitFor({ state: 'attached' })
    await releaseInSteps()
    await held('window.__hold = false')
    expect(await held<string[]>('window.__moved()')).toEqual([])
    // Every load was answered, as a backend would: the section shows its final state.
    expect(await held<string[]>('[...window.__missing]')).toEqual([])
    expect(await dialog.locator('.settings-content').textContent()).not.toMatch(/Loading…|Checking/)
  })
})

describe('composer', () => {
  /** Where the composer and its parts are: what the pointer aims at. */
  const places = () =>
    h.page.evaluate(() => {
      const at = (el: Element) => {
        const r = el.getBoundingClientRect()
        return `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`
      }
      const composer = document.querySelector('.chat-composer')!
      return [composer, composer.querySelector('textarea')!, ...composer.querySelectorAll('button'), composer.querySelector('.composer-note')!].map(at)
    })

  // The 900 px window with the browser column leaves the conversation its narrowest, where
  // the hint of the default mode takes four lines and Plan's one.
  it.each([
    [700, false],
    [900, true],
    [1200, false],
    [1400, true],
  ])('at %i px (browser column %s) turning a mode on or off moves nothing', async (width, browser) => {
    await h.page.setViewportSize({ width, height: 800 })
    await h.page.addInitScript((data) => {
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = { data }
    }, ONLINE)
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.locator('.model-pill').getByText('gpt-oss:20b').waitFor()
    if (browser) {
      await h.page.getByRole('button', { name: /Browser/ }).click()
      await h.page.locator('.browser-panel').waitFor()
    }
    const note = h.page.locator('.composer-note')
    const before = await places()
    for (const mode of ['◇ Plan', '⌕ Web', '✦ Image']) {
      const button = h.page.locator('.composer-bar').getByRole('button', { name: mode })
      await button.click()
      await expect.poll(() => button.getAttribute('aria-pressed')).toBe('true')
      expect(await note.evaluate((p) => (p as HTMLElement).innerText)).not.toMatch(/The agent can search/)
      expect(await places()).toEqual(before)
      await button.click()
      await expect.poll(() => button.getAttribute('aria-pressed')).toBe('false')
      expect(await places()).toEqual(before)
    }
    // The hint shown is the current mode's alone.
    await h.page.locator('.composer-bar').getByRole('button', { name: '◇ Plan' }).click()
    expect(await note.evaluate((p) => (p as HTMLElement).innerText.trim())).toBe(
      'Enter to send · Shift+Enter for a new line · Plan mode: saves a task graph; does not edit files',
    )
  })
})
