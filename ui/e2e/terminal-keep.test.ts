// The terminal panel keeps its terminal: hidden and shown it is the same one, nothing ends a
// command running in it without asking, and a page that loads takes over the kept terminal.
import { describe, expect, it } from 'vitest'
import { calls, openApp, renderedAfter, usePages } from './harness'
import { seriousViolations } from './axe'

const h = usePages()

const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [{ name: 'gpt-oss:20b', size: 1, modified_at: null, digest: null }],
}
const PROJECTS = [
  { id: 'p1', name: 'Website', workspacePath: '/srv/site' },
  { id: 'p2', name: 'Shop', workspacePath: '/srv/shop' },
]

const focused = () =>
  h.page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return 'BODY'
    return (el.getAttribute('aria-label') || el.textContent || el.tagName).trim()
  })
const topButton = (name: string) => h.page.locator('.topbar').getByRole('button', { name })
const panel = () => h.page.getByRole('region', { name: 'Terminal' })
const rows = () => h.page.locator('.terminal-host .xterm-rows').innerText()
const count = async (name: string) => (await calls(h.page, name)).length
/** What the fake terminal says runs in its foreground (null: the shell waits). */
const setRunning = (command: string | null) =>
  h.page.evaluate((c) => {
    ;(window.__BVZ__ as unknown as { data: Record<string, unknown> }).data.terminalCommand = c
  }, command)

async function openTerminal() {
  await topButton('Terminal').click()
  await panel().locator('.terminal-host .xterm').waitFor()
  await expect.poll(() => count('terminal_open')).toBe(1)
}

describe('the kept terminal', () => {
  it('hidden and shown again is the same terminal, with its screen, and takes the keys', async () => {
    await openApp(h, { data: ONLINE })
    await openTerminal()
    await panel().locator('.terminal-host textarea').pressSequentially('echo kept')
    await expect.poll(rows).toContain('echo kept')
    await topButton('Terminal').click()
    await expect.poll(() => panel().isVisible()).toBe(false)
    await topButton('Terminal').click()
    await expect.poll(() => panel().isVisible()).toBe(true)
    await expect.poll(focused).toBe('Terminal input')
    expect(await rows()).toContain('echo kept')
    await h.page.keyboard.type('!')
    await expect.poll(rows).toContain('echo kept!')
    expect(await count('terminal_open')).toBe(1)
    expect(await count('terminal_close')).toBe(0)
  })

  it('the close button asks while a command runs, by keyboard, and ends the terminal only when told', async () => {
    await openApp(h, { data: ONLINE })
    await openTerminal()
    await setRunning('npm run dev -- --port 5173')
    const close = panel().getByRole('button', { name: 'Close terminal' })
    await close.focus()
    await h.page.keyboard.press('Enter')
    const dialog = h.page.getByRole('alertdialog', { name: 'A command is still running in the terminal' })
    await dialog.waitFor()
    expect(await dialog.innerText()).toContain('npm run dev -- --port 5173')
    await expect.poll(focused).toBe('Keep it running')
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await h.page.keyboard.press(key)
      expect(await h.page.evaluate(() => !!document.activeElement?.closest('.terminal-end')), key).toBe(true)
    }
    expect(await seriousViolations(h.page)).toEqual([])
    await h.page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Close terminal')
    expect(await panel().isVisible()).toBe(true)
    expect(await count('terminal_close')).toBe(0)

    await close.click()
    await dialog.getByRole('button', { name: 'End it and close' }).click()
    await panel().waitFor({ state: 'detached' })
    await expect.poll(() => count('terminal_close')).toBe(1)
  })

  it('a workspace change asks while a command runs: staying keeps both; with the shell idle the terminal follows unasked', async () => {
    await openApp(h, { data: { ...ONLINE, projects: PROJECTS } })
    await h.page.getByRole('button', { name: '▣ Website' }).click()
    await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
    await openTerminal()
    await expect.poll(() => panel().locator('.terminal-path').innerText()).toBe('site')

    await setRunning('make test')
    await h.page.getByRole('button', { name: '▣ Shop' }).click()
    const dialog = h.page.getByRole('alertdialog')
    await dialog.getByText('make test').waitFor()
    await dialog.getByRole('button', { name: 'Stay in site' }).click()
    await dialog.waitFor({ state: 'detached' })
    await renderedAfter(h.page)
    await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
    expect(await panel().locator('.terminal-path').innerText()).toBe('site')
    expect(await count('terminal_close')).toBe(0)

    await h.page.getByRole('button', { name: '▣ Shop' }).click()
    await dialog.getByRole('button', { name: 'End it and switch' }).click()
    await expect.poll(() => panel().locator('.terminal-path').innerText()).toBe('shop')
    expect(await count('terminal_close')).toBe(1)
    expect((await calls(h.page, 'terminal_open')).map((c) => c.args.workspacePath)).toEqual(['/srv/site', '/srv/shop'])

    await setRunning(null)
    await h.page.getByRole('button', { name: '▣ Website' }).click()
    await expect.poll(() => panel().locator('.terminal-path').innerText()).toBe('site')
    expect(await h.page.getByRole('alertdialog').count()).toBe(0)
    expect(await count('terminal_close')).toBe(2)
  })

  it('a page that loads shows the terminal the program kept, in its workspace', async () => {
    await openApp(h, {
      data: { ...ONLINE, keptTerminals: [{ id: 'kept-7', workspacePath: '/srv/site', command: 'vim notes.txt' }, { id: 'stray', workspacePath: '', command: null }] },
    })
    await panel().locator('.terminal-host .xterm').waitFor()
    await expect.poll(async () => (await calls(h.page, 'terminal_attach')).map((c) => c.args.id)).toEqual(['kept-7'])
    expect(await panel().locator('.terminal-path').innerText()).toBe('site')
    await h.page.locator('.workspace-line').getByText(/^site/).waitFor()
    expect(await count('terminal_open')).toBe(0)
    expect((await calls(h.page, 'terminal_close')).map((c) => c.args.id)).toEqual(['stray'])
  })
})
