// The agent's page tools (src/web/browser/page_tools.js, the script the program embeds) on
// fixture pages in Chromium: what a read lists, how targets are found, and what click, type
// and scroll do. The same pages run through the real evaluation in WebKitGTK in the shell
// tests (tests/app/shell/page_tools_webkit_test.cpp).
import { readFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { resolve } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, useTestPage } from './harness'

const script = readFileSync(resolve(__dirname, '../../src/web/browser/page_tools.js'), 'utf8')
const fixtures = resolve(__dirname, '../../tests/web/browser/page_tools_pages')

// The script literal and the program around the script, as page_tools.cpp builds them.
const literal = (text: string) => JSON.stringify(text).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029')
const program = (origin: string, call: string) =>
  `(function(){if(location.origin!==${literal(origin)})return JSON.stringify({error:'The page moved to '+location.origin+' while the agent waited; try the action again'});var t=(\n${script}\n);return t.${call};})()`

interface Element {
  ref: string
  tag: string
  role: string
  type: string
  name: string
  href?: string
  disabled?: boolean
  sensitive?: boolean
}
interface ReadAnswer {
  url: string
  title: string
  text: string
  truncated: boolean
  elements: Element[]
}
type Answer = Record<string, unknown> & { error?: string }

const react = useTestPage('react-input')
const pages = casePages(() => react.browser, { viewport: { width: 1000, height: 700 } })
let server: Server
let site = ''
let page: Page

beforeAll(async () => {
  server = createServer((req, res) => {
    const name = (req.url ?? '/').split('?')[0].replace(/^\//, '')
    if (!/^[a-z-]+\.html$/.test(name)) {
      res.writeHead(404).end()
      return
    }
    try {
      const body = readFileSync(resolve(fixtures, name))
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  site = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => server?.close())
beforeEach(async () => {
  page = await pages.start()
})
afterEach(async (ctx) => pages.finish(ctx))
afterAll(async () => pages.close())

async function call(call: string, origin?: string): Promise<Answer> {
  const text = await page.evaluate(program(origin ?? new URL(page.url()).origin, call))
  expect(typeof text).toBe('string')
  return JSON.parse(text as string) as Answer
}
const read = async () => (await call('read()')) as unknown as ReadAnswer
const click = (target: string) => call(`click(${literal(target)})`)
const type = (target: string, text: string, submit = false) =>
  call(`type(${literal(target)},${literal(text)},${submit})`)
const scroll = (direction: string) => call(`scroll(${literal(direction)})`)
const open = (name: string) => page.goto(`${site}/${name}`)
// What the fixture page wrote down (its note()), or null.
const noted = (key: string) => page.evaluate((k) => document.body.getAttribute(`data-${k}`), key)

describe('page tools: read', () => {
  it('lists the first 150 of 400 buttons and never assigns e151', async () => {
    await open('many.html')
    const r = await read()
    expect(r.elements).toHaveLength(150)
    expect(r.elements[0]).toEqual({ ref: 'e1', tag: 'button', role: '', type: '', name: 'Button 1' })
    expect(r.elements[149].ref).toBe('e150')
    expect(r.elements[149].name).toBe('Button 150')
    expect(await page.locator('[data-bcq-ref="e151"]').count()).toBe(0)
    expect(await click('e151')).toEqual({ error: 'Element not found: e151' })
    expect(r.title).toBe('Many buttons')
    expect(r.url).toBe(`${site}/many.html`)
  })

  it('leaves out hidden elements and names the rest', async () => {
    await open('hidden.html')
    const r = await read()
    expect(r.elements.map((e) => [e.ref, e.tag, e.role, e.type, e.name])).toEqual([
      ['e1', 'button', '', '', 'First'],
      ['e2', 'a', '', '', 'Next page'],
      ['e3', 'button', '', '', 'Save: draft'],
      ['e4', 'button', '', '', 'Disabled one'],
      ['e5', 'input', '', 'email', 'Work email'],
      ['e6', 'input', '', '', 'Nick'],
      ['e7', 'input', '', '', 'city'],
      ['e8', 'input', '', 'submit', 'Send it'],
      ['e9', 'button', '', '', 'Close dialog'],
      ['e10', 'button', '', '', 'Settings icon'],
      ['e11', 'div', 'button', '', 'Toggle'],
      ['e12', 'div', 'tab', '', 'Second'],
    ])
    expect(r.elements[1].href).toBe(`${site}/next?x=1`)
    expect(r.elements[3].disabled).toBe(true)
    expect('disabled' in r.elements[0]).toBe(false)
    expect(r.text.startsWith('Intro text\n')).toBe(true)
    expect(r.truncated).toBe(false)
    expect(await click('e4')).toEqual({ error: 'Element is disabled: e4' })
  })

  it('tests sizes only when the body has a height', async () => {
    await open('hidden.html')
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', '<button id="tiny" style="width:0;height:0;padding:0;border:0;overflow:hidden">Tiny</button>')
    })
    expect((await read()).elements.some((e) => e.name === 'Tiny')).toBe(false)
    await page.evaluate(() => {
      document.body.style.height = '0'
      document.body.style.overflow = 'visible'
    })
    const names = (await read()).elements.map((e) => e.name)
    expect(names).toContain('Tiny')
    expect(names).not.toContain('Display none')
    expect(names).not.toContain('Hidden attribute')
    expect(names).not.toContain('Inside aria hidden')
  })

  it('renumbers on every read', async () => {
    await open('hidden.html')
    expect((await read()).elements[1].name).toBe('Next page')
    await page.evaluate(() => document.body.insertAdjacentHTML('afterbegin', '<button>New first</button>'))
    const again = await read()
    expect(again.elements[0].name).toBe('New first')
    expect(again.elements[1].name).toBe('First')
    expect(await page.locator('[data-bcq-ref="e2"]').textContent()).toBe('First')
    expect(await page.locator('[data-bcq-ref]').count()).toBe(again.elements.length)
  })

  it('cuts the page text at 20,000 characters', async () => {
    await open('hidden.html')
    await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', `<p>${'x'.repeat(25000)}</p>`))
    const r = await read()
    expect(r.text).toHaveLength(20000)
    expect(r.truncated).toBe(true)
  })
})

describe('page tools: targets and clicks', () => {
  it('finds by reference only, then by selector, then by name', async () => {
    await open('hidden.html')
    await read()
    await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<button id="e99">e99</button>'))
    // A reference that no element carries finds nothing, whatever else would match.
    expect(await click('e99')).toEqual({ error: 'Element not found: e99' })
    // Not a valid selector: the name decides.
    expect(await click('Save: draft')).toEqual({ ok: true, element: { tag: 'button', name: 'Save: draft', ref: 'e3' } })
    expect(await click('#first')).toMatchObject({ ok: true, element: { name: 'First', ref: 'e1' } })
    expect(await noted('clicked')).toBe('colon first')
    // Exact names win over names that only contain the text, ignoring case.
    expect(await click('  TOGGLE ')).toMatchObject({ ok: true, element: { tag: 'div', ref: 'e11' } })
    await expect.poll(() => page.locator('#toggle').textContent()).toBe('Toggled')
    expect(await click('second (chan')).toMatchObject({ ok: true, element: { name: 'Second (changed)' } })
    expect(await click('   ')).toEqual({ error: 'Element not found:    ' })
    expect(await click('no such thing')).toEqual({ error: 'Element not found: no such thing' })
  })

  it('answers that the page moved when its origin is not the allowed one', async () => {
    await open('hidden.html')
    const other = site.replace('127.0.0.1', 'localhost')
    expect(await call('click("#first")', other)).toEqual({
      error: `The page moved to ${site} while the agent waited; try the action again`,
    })
    expect(await noted('clicked')).toBeNull()
  })
})

describe('page tools: typing', () => {
  it('lists and refuses sensitive fields', async () => {
    await open('form.html')
    const r = await read()
    const sensitive = r.elements.filter((e) => e.sensitive).map((e) => e.name)
    expect(sensitive).toEqual(['Password', 'Card', 'Security code', 'New secret', 'Code'])
    for (const target of ['#pw', '#card', '#shipcard', '#newpw', '#otp', 'Password']) {
      expect(await type(target, 'hello')).toEqual({
        error: 'Blocked: the agent never types into password, payment or one-time-code fields',
      })
    }
    expect(await page.evaluate(() => Array.from(document.querySelectorAll('input')).map((i) => i.value).join('')))
      .toBe('Go')
  })

  it('chooses options by value, or by text in any case, else no option', async () => {
    await open('form.html')
    expect(await type('#country', 'fr')).toMatchObject({ ok: true, submitted: false })
    expect(await page.inputValue('#country')).toBe('fr')
    await type('#country', 'GERMANY')
    expect(await page.inputValue('#country')).toBe('de')
    await type('country', 'france')
    expect(await page.inputValue('#country')).toBe('fr')
    expect(await type('#country', 'Spain')).toEqual({ error: 'No option "Spain" in #country' })
    expect(await page.inputValue('#country')).toBe('fr')
    expect(await noted('events')).toBe('country:change country:change country:change')
  })

  it('submits a form, and outside one presses Enter only', async () => {
    await open('form.html')
    expect(await type('#email', 'a@example.org', true)).toEqual({
      ok: true,
      element: { tag: 'input', name: 'Email', ref: '' },
      submitted: true,
    })
    expect(await noted('submitted')).toBe('yes')
    expect(await noted('events')).toBe('email:input email:change')
    expect(await type('#outside', 'x', true)).toMatchObject({ ok: true, submitted: false })
    expect(await noted('keys')).toBe('keydown:Enter:13 keyup:Enter:13')
    expect(await noted('submitted')).toBe('yes')
  })

  it('types line and paragraph separators unchanged, into fields and editable text', async () => {
    await open('form.html')
    const text = 'a\u2028b\u2029c "quoted" \\ end'
    expect(await type('Notes', text)).toMatchObject({ ok: true, element: { tag: 'textarea' } })
    expect(await page.inputValue('#notes')).toBe(text)
    expect(await type('#editor', 'new text')).toMatchObject({ ok: true, element: { tag: 'div' } })
    expect(await page.locator('#editor').textContent()).toBe('new text')
    expect(await type('#para', 'x')).toEqual({ error: 'Element is not a text field: #para' })
  })

  it('updates a React controlled input', async () => {
    await page.goto(react.url)
    await page.locator('#name').waitFor()
    expect(await type('Name', 'Ada')).toMatchObject({ ok: true })
    await expect.poll(() => page.locator('#echo').textContent()).toBe('Hello Ada')
    expect(await page.inputValue('#name')).toBe('Ada')
  })
})

describe('page tools: scrolling', () => {
  it('scrolls by four fifths of the window, to either end, and down for anything else', async () => {
    await open('form.html')
    const step = Math.round(700 * 0.8)
    expect(await scroll('down')).toEqual({ ok: true, y: step })
    expect(await scroll('sideways')).toEqual({ ok: true, y: 2 * step })
    expect(await scroll('up')).toEqual({ ok: true, y: step })
    const bottom = (await scroll('bottom')) as { y: number }
    expect(bottom.y).toBe(5000 - 700)
    expect(await scroll('top')).toEqual({ ok: true, y: 0 })
  })
})
