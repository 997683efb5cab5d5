import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Server } from 'node:http'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { chromium, type Browser, type Page } from 'playwright-core'
import { startServer } from '../scripts/serve.mjs'
import { casePages, gotoLive, renderedAfter } from './harness'

const dist = resolve(process.env.BV_UI_DIST_DIR ?? resolve(__dirname, '../dist'))
const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium'

let browser: Browser
let servers: { fake: Server; plain: Server }
let fakeUrl = ''
let plainUrl = ''
let page: Page
const pages = casePages(() => browser, { viewport: { width: 1200, height: 800 }, colorScheme: 'dark' })

beforeAll(async () => {
  if (!existsSync(resolve(dist, 'index.html'))) throw new Error(`No built interface in ${dist}; run npm run build`)
  const fake = await startServer({ dir: dist, fakeBridge: true })
  const plain = await startServer({ dir: dist })
  servers = { fake: fake.server, plain: plain.server }
  fakeUrl = `http://127.0.0.1:${fake.port}/`
  plainUrl = `http://127.0.0.1:${plain.port}/`
  browser = await chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
})

afterAll(async () => {
  await browser?.close()
  servers?.fake.close()
  servers?.plain.close()
})

beforeEach(async () => {
  page = await pages.start()
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

const gate = () => page.locator('.legal-gate')
const root = (name: string) => page.evaluate((n) => document.documentElement.getAttribute(n), name)

describe('legal gate', () => {
  it('shows, accepts once ticked, and stays accepted across reloads', async () => {
    const problems: string[] = []
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
    page.on('pageerror', (e) => problems.push(String(e)))
    await gotoLive(page, fakeUrl)
    await expect.poll(() => gate().isVisible()).toBe(true)
    const accept = page.getByRole('button', { name: 'Accept and continue' })
    expect(await accept.isDisabled()).toBe(true)
    await page.getByRole('checkbox').check()
    await accept.click()
    expect(await gate().count()).toBe(0)
    await page.reload()
    await page.getByRole('heading', { name: 'What should we build?' }).waitFor()
    expect(await gate().count()).toBe(0)
    expect(problems).toEqual([])
  })

  it('shows a link the system opener refuses in the gate', async () => {
    await gotoLive(page, fakeUrl) // the fake shell has no open_external_url
    await page.getByRole('link', { name: 'End-user license agreement' }).click()
    await gate().getByRole('alert').getByText('Command open_external_url not found').waitFor()
  })

  it('says the internet tools are on by default, and the sidebar shows no key hint', async () => {
    await gotoLive(page, fakeUrl)
    await expect.poll(() => gate().isVisible()).toBe(true)
    const notice = (await gate().textContent()) ?? ''
    expect(notice).toContain('are on by default and can be turned off in Settings › Agent')
    expect(notice).not.toContain('Only the features you turn on')
    await page.getByRole('checkbox').check()
    await page.getByRole('button', { name: 'Accept and continue' }).click()
    expect((await page.locator('.settings-button').textContent())?.trim()).toBe('Settings')
  })

  it('comes back when an earlier legal version was accepted', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=2025-01-01`)
    await expect.poll(() => gate().isVisible()).toBe(true)
  })
})

describe('first screen written into the page', () => {
  // Module scripts blocked: what paints before any script of the page has run.
  it.each([
    ['', 1, 'dark'],
    ['?accepted=1', 0, 'dark'],
    ['?accepted=2025-01-01', 1, 'dark'],
    ['?accepted=1&theme=light', 0, 'light'],
  ])('with storage %j: gate %i, theme %s', async (query, gates, theme) => {
    await page.route('**/assets/*.js', (r) => r.abort())
    await page.goto(`${fakeUrl}${query}`)
    await page.getByRole('heading', { name: 'What should we build?' }).waitFor()
    expect(await gate().count()).toBe(gates)
    expect(await root('data-theme')).toBe(theme)
  })

  it('holds input back until the application has taken it over', async () => {
    await page.route('**/assets/*.js', (r) => r.abort())
    await page.goto(fakeUrl)
    await page.getByRole('checkbox').click()
    await page.getByRole('textbox').press('a')
    expect(await page.getByRole('checkbox').isChecked()).toBe(false)
    expect(await page.getByRole('textbox').inputValue()).toBe('')
    expect(await root('data-starting')).toBe('')
  })

  it('is taken over by the application without errors or a second copy', async () => {
    const problems: string[] = []
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
    page.on('pageerror', (e) => problems.push(String(e)))
    await gotoLive(page, `${fakeUrl}?accepted=1`)
    await expect.poll(() => page.locator('.app-frame').count()).toBe(1)
    await page.getByRole('textbox').fill('still typed')
    expect(await page.getByRole('textbox').inputValue()).toBe('still typed')
    expect(await page.locator('#root > *').count()).toBe(1)
    expect(problems).toEqual([])
  })
})

describe('theme and language on the root element', () => {
  it('applies the stored theme and follows the system while "system" is chosen', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=1&theme=light`)
    expect(await root('data-theme')).toBe('light')
    await gotoLive(page, `${fakeUrl}?accepted=1&theme=system`)
    expect(await root('data-theme')).toBe('dark')
    await page.emulateMedia({ colorScheme: 'light' })
    await expect.poll(() => root('data-theme')).toBe('light')
  })

  it('takes the language from the engine settings and from the change event', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=1&lang=fr`)
    await expect.poll(() => root('lang')).toBe('fr')
    expect(await root('dir')).toBe('ltr')
    await page.getByRole('heading', { name: 'Que devons-nous créer ?' }).waitFor()
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('interface-language-changed', { detail: 'it' })))
    await expect.poll(() => root('lang')).toBe('it')
  })

  it('switches the language from a confirmed chat request', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=1`)
    const questions: string[] = []
    page.on('dialog', (d) => {
      questions.push(d.message())
      void d.accept()
    })
    await page.getByRole('textbox').fill('Switch the interface language to German')
    await page.getByRole('textbox').press('Enter')
    await expect.poll(() => root('lang')).toBe('de')
    expect(questions).toEqual(['Change the interface language to Deutsch?'])
    await page.getByText('Interface language changed to Deutsch.').waitFor()
    expect(await page.evaluate(() => (window.__BVZ__ as unknown as { settings: object }).settings)).toMatchObject({
      interfaceLanguage: 'de',
    })
  })
})

describe('lazy panels', () => {
  it('load with their style sheets under the page policy', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=1`)
    await page.getByRole('button', { name: 'Terminal' }).click()
    await page.getByRole('button', { name: 'Browser' }).click()
    const style = (selector: string) =>
      page.locator(selector).evaluate((el) => getComputedStyle(el).getPropertyValue('border-top-width'))
    await expect.poll(() => style('.terminal-panel')).toBe('1px')
    await expect.poll(() => page.locator('.browser-panel').evaluate((el) => getComputedStyle(el).minWidth)).toBe('320px')
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Agent' }).click()
    const agent = page.locator('.engine-settings-panel')
    await agent.getByRole('heading', { name: 'Agent' }).waitFor()
    await expect.poll(() => agent.locator('.es-card').first().evaluate((el) => getComputedStyle(el).borderTopLeftRadius)).toBe('12px')
  })
})

describe('terminal panel', () => {
  it('sends what is typed, shows the echo and offers a restart once the shell ended', async () => {
    await gotoLive(page, `${fakeUrl}?accepted=1`)
    await page.getByRole('button', { name: 'Terminal' }).click()
    const panel = page.getByRole('region', { name: 'Terminal' })
    await panel.locator('.terminal-host .xterm').waitFor()
    await expect.poll(() => page.evaluate(() => (window.__BVZ__ as unknown as { calls: { name: string }[] }).calls.some((c) => c.name === 'terminal_open'))).toBe(true)
    expect(await panel.locator('.terminal-header').textContent()).toBe('Terminal~✕')
    // The prompt came before the open call answered; another session's output is not shown.
    await expect.poll(() => panel.locator('.xterm-rows').textContent()).toContain('$')
    await panel.locator('.terminal-host textarea').pressSequentially('echo hi')
    await expect.poll(() => panel.locator('.xterm-rows').textContent()).toContain('$ echo hi')
    expect(await panel.locator('.xterm-rows').textContent()).not.toContain('not ours')
    const opened = await page.evaluate(() =>
      (window.__BVZ__ as unknown as { calls: { name: string; args: Record<string, unknown> }[] }).calls.find((c) => c.name === 'terminal_open')?.args,
    )
    expect(opened?.workspacePath).toBeNull()
    expect(opened?.cols).toBeGreaterThanOrEqual(10)
    await panel.locator('.terminal-host textarea').press('Enter')
    await panel.locator('.terminal-host textarea').pressSequentially('exit')
    await panel.locator('.terminal-host textarea').press('Enter')
    await panel.getByRole('button', { name: 'Restart' }).click()
    await expect.poll(() => page.evaluate(() => (window.__BVZ__ as unknown as { calls: { name: string }[] }).calls.filter((c) => c.name === 'terminal_open').length)).toBe(2)
    await panel.getByRole('button', { name: 'Close terminal' }).click()
    await expect.poll(() => panel.count()).toBe(0)
    expect(await page.evaluate(() => (window.__BVZ__ as unknown as { calls: { name: string }[] }).calls.filter((c) => c.name === 'terminal_close').length)).toBe(2)
  })
})

describe('terminal output', () => {
  type Call = { name: string; args: Record<string, unknown> }
  const terminalCalls = (name: string) =>
    page.evaluate((n) => (window.__BVZ__ as unknown as { calls: Call[] }).calls.filter((c) => c.name === n), name)
  const emitData = (data: string) =>
    page.evaluate((d) => {
      const fake = window.__BVZ__ as unknown as { emit(e: string, p: unknown): void }
      fake.emit('terminal://data', { id: 'term-1', data: d })
    }, data)
  const openTerminal = async () => {
    await page.addInitScript(() => {
      ;(window as unknown as { __BV_FAKE_OPTIONS__: unknown }).__BV_FAKE_OPTIONS__ = {
        handlers: { open_external_url: () => null },
      }
    })
    await gotoLive(page, `${fakeUrl}?accepted=1`)
    await page.getByRole('button', { name: 'Terminal' }).click()
    const panel = page.getByRole('region', { name: 'Terminal' })
    await panel.locator('.terminal-host .xterm').waitFor()
    await expect.poll(async () => (await terminalCalls('terminal_open')).length).toBe(1)
    await expect.poll(() => panel.locator('.xterm-rows').textContent()).toContain('$')
    return panel
  }

  it('acknowledges the bytes the emulator has shown, counted in UTF-8', async () => {
    await openTerminal()
    await emitData('é€😀 done\r\n')
    // "$ " (2 bytes), then 2 + 3 + 4 + 7; another session's output is not acknowledged.
    await expect
      .poll(async () => (await terminalCalls('terminal_ack')).reduce((sum, c) => sum + Number(c.args.bytes), 0))
      .toBe(18)
    expect((await terminalCalls('terminal_ack')).every((c) => c.args.id === 'term-1')).toBe(true)
  })

  it('shows a screen sent in place of missed output exactly, modes included, and acknowledges it', async () => {
    const panel = await openTerminal()
    await emitData('old output that the screen replaces\r\n')
    const lines = Array.from({ length: 5100 }, (_, i) => `L${String(i + 1)}`)
    const screen =
      lines.join('\r\n') + '\r\n\x1b[31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m\r\nlast\x1b[2;3H\x1b[?1h\x1b]2;t\x07'
    await page.evaluate((d) => {
      const fake = window.__BVZ__ as unknown as { emit(e: string, p: unknown): void }
      fake.emit('terminal://data', { id: 'term-1', data: d, snapshot: true })
    }, screen)
    const rowsText = () => panel.locator('.xterm-rows > div').evaluateAll((rows) => rows.map((r) => r.textContent?.trimEnd() ?? ''))
    await expect.poll(async () => (await rowsText()).filter((t) => t !== '').slice(-2)).toEqual(['red rgb', 'last'])
    expect((await rowsText()).join('\n')).not.toContain('old output')
    expect(await panel.locator('.xterm-rows span', { hasText: 'red' }).first().getAttribute('class')).toContain('xterm-fg-1')
    // Everything shown, the screen included, is acknowledged.
    await expect
      .poll(async () => (await terminalCalls('terminal_ack')).reduce((sum, c) => sum + Number(c.args.bytes), 0))
      .toBe(2 + 'old output that the screen replaces\r\n'.length + screen.length)
    // The application cursor keys mode the screen carried is in force.
    await panel.locator('.terminal-host textarea').press('ArrowUp')
    await expect.poll(async () => (await terminalCalls('terminal_write')).map((c) => c.args.data)).toContain('\x1bOA')
  })

  it('copies the selection with Ctrl+Shift+C while Ctrl+C still reaches the shell', async () => {
    const panel = await openTerminal()
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
    await emitData('\r\ncopy-me please\r\n')
    const row = panel.locator('.xterm-rows > div', { hasText: 'copy-me' })
    await row.waitFor()
    const box = (await row.boundingBox())!
    await page.mouse.dblclick(box.x + 8, box.y + box.height / 2)
    await page.keyboard.press('Control+Shift+C')
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('copy-me')
    expect((await terminalCalls('terminal_write')).map((c) => c.args.data)).not.toContain('\x03')
    await panel.locator('.terminal-host textarea').press('Control+c')
    await expect.poll(async () => (await terminalCalls('terminal_write')).map((c) => c.args.data)).toContain('\x03')
  })

  it('fits whole columns beside the scrollbar, none under it', async () => {
    const panel = await openTerminal()
    const geometry = await panel.evaluate((section) => {
      const screen = section.querySelector('.xterm-screen')!.getBoundingClientRect()
      const bar = section.querySelector('.xterm-scrollable-element > .scrollbar.vertical')!.getBoundingClientRect()
      return { screenLeft: screen.left, screenRight: screen.right, barLeft: bar.left }
    })
    const opened = (await terminalCalls('terminal_open'))[0].args
    const resized = await terminalCalls('terminal_resize')
    const cols = Number((resized.length ? resized[resized.length - 1].args : opened).cols)
    const cell = (geometry.screenRight - geometry.screenLeft) / cols
    expect(geometry.screenRight).toBeLessThanOrEqual(geometry.barLeft + 0.5)
    // And no whole column is left unused.
    expect(geometry.screenRight + cell).toBeGreaterThan(geometry.barLeft)
  })

  it('shows where a printed link goes, opens https on Ctrl+click through the opener and never asks', async () => {
    const dialogs: string[] = []
    page.on('dialog', (d) => {
      dialogs.push(d.message())
      void d.dismiss()
    })
    const panel = await openTerminal()
    const link = (target: string, text: string) => `\x1b]8;;${target}\x07${text}\x1b]8;;\x07\r\n`
    await emitData(
      '\r\n' + link('https://example.test/docs', 'Docs here') + link('http://plain.test/', 'Plain link') + link('file:///etc/passwd', 'Local file'),
    )
    const rowOf = async (text: string) => {
      const row = panel.locator('.xterm-rows > div', { hasText: text })
      await row.waitFor()
      const box = (await row.boundingBox())!
      return { x: box.x + 10, y: box.y + box.height / 2 }
    }
    const status = panel.locator('.terminal-link-target')

    const docs = await rowOf('Docs here')
    await page.mouse.move(docs.x, docs.y)
    await expect.poll(() => status.textContent()).toBe('Ctrl+click opens https://example.test/docs')
    await page.mouse.click(docs.x, docs.y)
    await renderedAfter(page)
    expect(await terminalCalls('open_external_url')).toEqual([])
    await page.keyboard.down('Control')
    await page.mouse.click(docs.x, docs.y)
    await page.keyboard.up('Control')
    await expect.poll(async () => (await terminalCalls('open_external_url')).map((c) => c.args.url)).toEqual(['https://example.test/docs'])

    for (const text of ['Plain link', 'Local file']) {
      const at = await rowOf(text)
      await page.mouse.move(at.x, at.y)
      if (text === 'Plain link') await expect.poll(() => status.textContent()).toBe('Link not opened: http://plain.test/')
      await page.keyboard.down('Control')
      await page.mouse.click(at.x, at.y)
      await page.keyboard.up('Control')
    }
    await renderedAfter(page)
    expect((await terminalCalls('open_external_url')).length).toBe(1)
    expect(dialogs).toEqual([])
  })

  it('shows a printed link as the opener gets it: host in punycode, hidden characters encoded or marked', async () => {
    const panel = await openTerminal()
    const link = (target: string, text: string) => `\x1b]8;;${target}\x07${text}\x1b]8;;\x07\r\n`
    await emitData('\r\n' + link('https://g\u0456thub.com/log\u202Ein', 'Sign in') + link('http://g\u0456thub.com/\u202E\u200B', 'Other'))
    const status = panel.locator('.terminal-link-target')
    const hover = async (text: string) => {
      const row = panel.locator('.xterm-rows > div', { hasText: text })
      await row.waitFor()
      const box = (await row.boundingBox())!
      await page.mouse.move(box.x + 10, box.y + box.height / 2)
    }
    await hover('Sign in')
    await expect.poll(() => status.textContent()).toBe('Ctrl+click opens https://xn--gthub-n2e.com/log%E2%80%AEin')
    await page.keyboard.down('Control')
    await page.mouse.down()
    await page.mouse.up()
    await page.keyboard.up('Control')
    await expect.poll(async () => (await terminalCalls('open_external_url')).map((c) => c.args.url)).toEqual([
      'https://xn--gthub-n2e.com/log%E2%80%AEin',
    ])
    await hover('Other')
    await expect.poll(() => status.textContent()).toBe('Link not opened: http://xn--gthub-n2e.com/%E2%80%AE%E2%80%8B')
    expect(await status.locator('bdi').count()).toBe(1)
  })
})

describe('outside the desktop shell', () => {
  it('shows the hint and sends a language request as an ordinary message', async () => {
    let asked = false
    page.on('dialog', (d) => {
      asked = true
      void d.dismiss()
    })
    await gotoLive(page, plainUrl)
    await page.getByRole('checkbox').check()
    await page.getByRole('button', { name: 'Accept and continue' }).click()
    await page.getByRole('textbox').fill('Switch the interface language to German')
    await page.getByRole('textbox').press('Enter')
    await page.locator('.conversation').getByText('Switch the interface language to German').waitFor()
    expect(asked).toBe(false)
    expect(await root('lang')).toBe('en')
    await page.getByRole('button', { name: 'Settings' }).click()
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    await dialog.getByRole('button', { name: 'Access' }).click()
    await dialog.getByText('Open the desktop app to change local access.').waitFor()
    expect(await dialog.getByRole('button', { name: /Full Access/ }).isDisabled()).toBe(true)
    await dialog.getByRole('button', { name: 'Models' }).click()
    await dialog.getByText('Open the desktop app to configure the engineering engine.').waitFor()
  })
})

// Cases share one page (see casePages); nothing one case leaves may reach the next.
describe('a page handed from one case to the next', () => {
  const marker = (o: string) => `${o}marker.txt`
  it('leaves storage, cookies, scripts, routes, listeners, size and media behind', async () => {
    await page.addInitScript(() => ((window as unknown as { __left?: number }).__left = 1))
    await page.route('**/marker.txt', (route) => route.fulfill({ status: 200, body: 'routed' }))
    page.on('dialog', (d) => void d.accept())
    await page.setViewportSize({ width: 700, height: 500 })
    await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' })
    for (const url of [fakeUrl, plainUrl]) {
      await page.goto(url)
      await page.evaluate(() => {
        localStorage.setItem('left', '1')
        sessionStorage.setItem('left', '1')
        document.cookie = 'left=1; max-age=3600'
      })
    }
    expect(await page.evaluate((u) => fetch(u).then((r) => r.text()), marker(plainUrl))).toBe('routed')
    expect(await page.evaluate(() => (window as unknown as { __left?: number }).__left)).toBe(1)
  })

  it('starts the next case as a new page would', async () => {
    expect(page.url()).toBe('about:blank')
    expect(page.viewportSize()).toEqual({ width: 1200, height: 800 })
    for (const url of [fakeUrl, plainUrl]) {
      await page.goto(url)
      expect(
        await page.evaluate(() => [
          localStorage.getItem('left'),
          sessionStorage.getItem('left'),
          document.cookie,
          (window as unknown as { __left?: number }).__left ?? null,
          matchMedia('(prefers-color-scheme: dark)').matches,
          matchMedia('(prefers-reduced-motion: reduce)').matches,
        ]),
      ).toEqual([null, null, '', null, true, false])
    }
    expect(await page.evaluate((u) => fetch(u).then((r) => r.status), marker(plainUrl))).toBe(404)
    // With no listener left, Playwright dismisses the dialog: confirm() gives false.
    expect(await page.evaluate(() => confirm('left?'))).toBe(false)
  })
})
