// The window by keyboard and with a screen reader: real key events sent through the DevTools
// protocol, where focus goes when a part of the page closes, modal dialogs, the terminal's
// way out, the timeline's announcements, and axe-core on every main view.
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, renderedAfter, usePages, type Harness } from './harness'
import { seriousViolations } from './axe'

const h = usePages()

const model = (name: string) => ({ name, size: 1, modified_at: null, digest: null })
const ONLINE = {
  provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
  models: [model('gpt-oss:20b')],
}
const COMMAND = { id: 'cmd-1', program: 'make', args: ['test'], workspace: '/home/dev/shop', detail: null, risk: null, timeoutSecs: 300 }
const EDIT = { id: 'edit-1', path: 'src/app.ts', before: 'export const a = 1\n', after: 'export const a = 2\n' }
const ANSWER = 'Run the tests with:\n\n```sh\nmake test\n```\n\nThen look at the report.'

/**
 * Opens the page on the fake backend. `stream` makes run_task send its answer in two pieces,
 * the second once the test sets `__finishStream`; `slowAdd` makes adding a folder take a moment.
 */
async function open(h: Harness, o: { data?: Record<string, unknown>; stream?: boolean; slowAdd?: boolean; accepted?: boolean; query?: string } = {}) {
  await h.page.addInitScript(
    ({ data, stream, slowAdd }) => {
      type Fake = { send(ch: unknown, v: unknown): void; data: { access: { mode: string; selectedFolders: string[] } } }
      type Args = Record<string, unknown>
      const w = window as unknown as Record<string, unknown>
      const handlers: Record<string, (args: Args, fake: Fake) => unknown> = {
        approve_command: () => 'Exit code: 0\nok\n',
        reject_command: () => null,
        reject_edit: () => null,
      }
      if (stream) {
        handlers.run_task = (args, fake) =>
          new Promise((resolve) => {
            fake.send(args.onProgress, { action: 'answer_delta', path: '', result: 'The first half, ' })
            const timer = setInterval(() => {
              fake.send(args.onProgress, { action: 'answer_delta', path: '', result: '.' })
              if (!w.__finishStream) return
              clearInterval(timer)
              fake.send(args.onProgress, { action: 'answer_delta', path: '', result: ' and the end.' })
              resolve({ answer: 'The first half, and the end.', report: null })
            }, 20)
          })
      }
      if (slowAdd) {
        handlers.add_access_folder = async (args, fake) => {
          await new Promise((r) => setTimeout(r, 400))
          fake.data.access.selectedFolders = [String(args.path)]
          return JSON.parse(JSON.stringify(fake.data.access))
        }
      }
      w.__BV_FAKE_OPTIONS__ = { data, handlers }
    },
    { data: { ...ONLINE, ...(o.data ?? {}) }, stream: !!o.stream, slowAdd: !!o.slowAdd },
  )
  await gotoLive(h.page, `${h.fakeUrl}?${o.accepted === false ? '' : 'accepted=1'}${o.query ?? ''}`)
  await h.page.locator('.app-frame').waitFor()
}

/** What holds focus, as a person would name it: its accessible label or text, else its tag. */
const focused = () =>
  h.page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return 'BODY'
    return (el.getAttribute('aria-label') || el.textContent || el.tagName).trim()
  })
/** Whether focus is inside the element `selector` names. */
const focusIn = (selector: string) => h.page.evaluate((s) => !!document.activeElement?.closest(s), selector)
const press = (key: string) => h.page.keyboard.press(key)
const composer = () => h.page.getByRole('textbox', { name: 'Ask Brindlecot Vuzi' })
const topButton = (name: string) => h.page.locator('.topbar').getByRole('button', { name })

/** Waits until `part` shows the same text over two reads a moment apart: its loads have come in. */
async function settled(part: ReturnType<Harness['page']['locator']>) {
  let before = ''
  await expect
    .poll(async () => {
      await renderedAfter(h.page)
      const now = await part.innerText()
      const same = now === before
      before = now
      await new Promise((r) => setTimeout(r, 150))
      return same
    })
    .toBe(true)
}

/** Sends a task from the composer by keyboard and waits for the answer. */
async function ask(text: string) {
  await composer().focus()
  await h.page.keyboard.type(text)
  await press('Enter')
}

describe('modal dialogs', () => {
  it('the first-run notice keeps Tab inside over an inert page, and accepting it moves focus to the composer', async () => {
    await open(h, { accepted: false })
    const notice = h.page.getByRole('dialog', { name: 'Before you start' })
    await notice.waitFor()
    await expect.poll(() => focusIn('.legal-gate-card input[type="checkbox"]')).toBe(true)
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 8; i++) {
        await press(key)
        expect(await focusIn('.legal-gate-card'), `${key} ${i + 1} reached ${await focused()}`).toBe(true)
      }
    }
    expect(await h.page.locator('.app-frame').getAttribute('inert')).toBe('')
    await notice.getByRole('checkbox').focus()
    await press('Space')
    await notice.getByRole('button', { name: 'Accept and continue' }).focus()
    await press('Enter')
    await notice.waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Ask Brindlecot Vuzi')
    expect(await h.page.locator('[inert]').count()).toBe(0)
  })

  it('Settings and New project keep Tab inside, and closing either returns focus to the control that opened it', async () => {
    await open(h)
    const settingsButton = h.page.getByRole('button', { name: 'Settings', exact: true })
    await settingsButton.focus()
    await press('Enter')
    await h.page.getByRole('dialog', { name: 'Settings' }).waitFor()
    const out: string[] = []
    for (let i = 0; i < 40; i++) {
      await press('Tab')
      if (!(await focusIn('.settings-dialog'))) out.push(`${i + 1}: ${await focused()}`)
    }
    for (let i = 0; i < 5; i++) {
      await press('Shift+Tab')
      if (!(await focusIn('.settings-dialog'))) out.push(`back ${i + 1}: ${await focused()}`)
    }
    expect(out).toEqual([])
    await press('Escape')
    await h.page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Settings')
    expect(await h.page.locator('[inert]').count()).toBe(0)

    // From the model pill.
    await h.page.locator('.model-pill').focus()
    await press('Enter')
    await h.page.getByRole('dialog', { name: 'Settings' }).waitFor()
    await press('Escape')
    await expect.poll(() => focusIn('.model-pill')).toBe(true)

    const create = h.page.getByRole('button', { name: 'Create project' })
    await create.focus()
    await press('Enter')
    const dialog = h.page.getByRole('dialog', { name: 'New project' })
    await dialog.waitFor()
    await dialog.getByRole('button', { name: 'Cancel' }).focus()
    for (let i = 0; i < 6; i++) {
      await press('Tab')
      expect(await focusIn('.new-project'), `Tab ${i + 1} reached ${await focused()}`).toBe(true)
    }
    await dialog.getByRole('button', { name: 'Cancel' }).focus()
    await press('Enter')
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Create project')
  })

  it('a control that disables itself while it works gets focus back, never <body>', async () => {
    await open(h, { slowAdd: true })
    await h.page.getByRole('button', { name: 'Settings', exact: true }).click()
    const dialog = h.page.getByRole('dialog', { name: 'Settings' })
    await dialog.getByPlaceholder('Choose or enter a folder').fill('/srv/b')
    await dialog.getByRole('button', { name: 'Access', exact: true }).click()
    const add = dialog.getByRole('button', { name: 'Add active workspace' })
    await add.focus()
    await press('Enter')
    await expect.poll(() => add.isDisabled()).toBe(true)
    await renderedAfter(h.page)
    expect(await focusIn('.settings-dialog')).toBe(true)
    await dialog.getByText('1 allowed').waitFor()
    await expect.poll(focused).toBe('Add active workspace')
  })
})

describe('columns and drawers', () => {
  it('closing the task details, the browser and the terminal returns focus to its chip', async () => {
    await open(h)
    await ask('hello')
    await h.page.locator('.conversation li.app').getByText('Done.').waitFor()
    const cases: [chip: string, open: string, close: string][] = [
      ['Details', '.inspector', 'Close task details'],
      ['Browser', '.browser-panel', 'Close browser'],
      ['Terminal', '.terminal-panel', 'Close terminal'],
    ]
    for (const [chip, part, close] of cases) {
      await topButton(chip).focus()
      // The details may have opened with the answer already.
      if ((await topButton(chip).getAttribute('aria-pressed')) === 'true') {
        await press('Enter')
        await h.page.locator(part).waitFor({ state: 'detached' })
      }
      await press('Enter')
      await h.page.locator(part).waitFor()
      if (chip === 'Terminal') await expect.poll(focused).toBe('Terminal input')
      await h.page.getByRole('button', { name: close }).focus()
      await press('Enter')
      await h.page.locator(part).waitFor({ state: 'detached' })
      const chipName = `${chip === 'Details' ? '☷' : chip === 'Browser' ? '◫' : '⌨'} ${chip}`
      await expect.poll(focused, { message: chip }).toBe(chipName)
      // The control: closed by its own chip (the terminal's only hidden, its terminal kept),
      // focus stays on the chip.
      await press('Enter')
      await h.page.locator(part).waitFor()
      await topButton(chip).focus()
      await press('Enter')
      await h.page.locator(part).waitFor({ state: 'hidden' })
      await renderedAfter(h.page)
      expect(await focused()).toBe(chipName)
    }
  })
})

describe('the terminal', () => {
  it('keeps Tab for the shell, and Ctrl+Shift+M then Tab or Shift+Tab leaves it, also after the shell ended', async () => {
    await open(h)
    await topButton('Terminal').focus()
    await press('Enter')
    const panel = h.page.getByRole('region', { name: 'Terminal' })
    await expect.poll(focused).toBe('Terminal input')
    expect(await panel.getByText('Terminal', { exact: true }).getAttribute('title')).toContain('Ctrl+Shift+M')
    const described = await panel.locator('.terminal-host textarea').getAttribute('aria-describedby')
    expect(await h.page.locator(`[id="${described}"]`).textContent()).toBe('Ctrl+Shift+M, then Tab or Shift+Tab, leaves the terminal')
    const written = async () => (await calls(h.page, 'terminal_write')).map((c) => c.args.data).join('')

    for (const key of ['Tab', 'Shift+Tab', 'Escape', 'Control+Tab', 'F6']) {
      await press(key)
      expect(await focused(), key).toBe('Terminal input')
    }
    await expect.poll(written).toContain('\t')
    const before = (await written()).length

    await press('Control+Shift+M')
    await panel.getByText('Tab moves focus').waitFor()
    await press('Shift+Tab')
    expect(await focused()).toBe('Close terminal')
    expect((await written()).length - before).toBeLessThanOrEqual(1)
    // Back in the terminal Tab completes again.
    await press('Tab')
    expect(await focused()).toBe('Terminal input')
    await press('Tab')
    expect(await focused()).toBe('Terminal input')

    await h.page.keyboard.type('exit')
    await press('Enter')
    await panel.getByRole('button', { name: 'Restart' }).waitFor()
    await panel.locator('.terminal-host textarea').focus()
    await press('Control+Shift+M')
    await press('Shift+Tab')
    expect(await focused()).toBe('Close terminal')
    await press('Shift+Tab')
    expect(await focused()).toBe('Restart')
    await press('Control+Shift+M')
    expect(await focused()).toBe('Restart')
  })
})

describe('chat cards', () => {
  it('a decision moves focus to the next card, and the last one to the composer', async () => {
    await open(h, { data: { taskResult: { answer: ANSWER, report: null, proposal: EDIT, commandProposal: COMMAND } } })
    await ask('run the tests')
    const reject = h.page.getByRole('region', { name: 'Proposed edit' }).getByRole('button', { name: 'Reject' })
    await reject.focus()
    await press('Enter')
    await h.page.getByRole('region', { name: 'Proposed edit' }).waitFor({ state: 'detached' })
    await expect.poll(() => focusIn('[data-focus-card]')).toBe(true)
    expect(await h.page.evaluate(() => document.activeElement?.closest('section')?.getAttribute('aria-label'))).toBe('Proposed command')
    await h.page.getByRole('button', { name: 'Approve and run' }).focus()
    await press('Enter')
    await h.page.getByRole('button', { name: 'Approve and run' }).waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Ask Brindlecot Vuzi')
  })

  it('Reject on the only card moves focus to the composer', async () => {
    await open(h, { data: { taskResult: { answer: ANSWER, report: null, commandProposal: COMMAND } } })
    await ask('run the tests')
    const card = h.page.getByRole('region', { name: 'Proposed command' })
    await card.getByRole('button', { name: 'Reject' }).focus()
    await press('Enter')
    await card.waitFor({ state: 'detached' })
    await expect.poll(focused).toBe('Ask Brindlecot Vuzi')
  })
})

describe('announcements', () => {
  it('the streaming answer is busy inside the live timeline until it ends; a new card lands in the live region', async () => {
    await open(h, { stream: true })
    await ask('explain')
    const answer = h.page.locator('.conversation li.app')
    await answer.getByText('The first half', { exact: false }).waitFor()
    expect(await answer.getAttribute('aria-busy')).toBe('true')
    expect(await answer.evaluate((el) => el.closest('[aria-live]')?.getAttribute('aria-live'))).toBe('polite')
    await h.page.evaluate(() => ((window as unknown as Record<string, unknown>).__finishStream = true))
    await answer.getByText('and the end.', { exact: false }).waitFor()
    await expect.poll(() => answer.getAttribute('aria-busy')).toBe(null)
  })

  it('a decision card arrives inside the timeline live region, outside any busy part', async () => {
    await open(h, { data: { taskResult: { answer: ANSWER, report: null, commandProposal: COMMAND } } })
    await ask('run the tests')
    const card = h.page.getByRole('region', { name: 'Proposed command' })
    await card.waitFor()
    expect(await card.evaluate((el) => [el.closest('[aria-live]')?.getAttribute('aria-live') ?? null, !!el.closest('[aria-busy="true"]')])).toEqual([
      'polite',
      false,
    ])
  })
})

describe('axe-core', () => {
  // Two dozen axe runs: beside seven other browsers on a loaded machine both themes together
  // took over the default minute.
  it.each(['dark', 'light'])(
    'finds no critical or serious violation on the start screen, a chat with an answer and a card, and every Settings section, in the %s theme',
    async (theme) => {
      await open(h, { data: { taskResult: { answer: ANSWER, report: null, commandProposal: COMMAND } }, query: `&theme=${theme}` })
      const found: Record<string, unknown> = {}
      const check = async (view: string) => {
        const v = await seriousViolations(h.page)
        if (v.length) found[`${theme}: ${view}`] = v
      }
      await check('start screen')
      await ask('run the tests')
      await h.page.getByRole('button', { name: 'Approve and run' }).waitFor()
      await h.page.locator('.code-block').waitFor()
      // The code block's button is named by what it shows.
      expect(await h.page.getByRole('button', { name: 'Copy code', exact: true }).count()).toBe(1)
      await check('chat with an answer and a card')
      await h.page.getByRole('button', { name: 'Settings', exact: true }).click()
      const dialog = h.page.getByRole('dialog', { name: 'Settings' })
      const sections = await dialog.locator('.section-list button').allTextContents()
      expect(sections.length).toBe(12)
      for (const section of sections) {
        await dialog.locator('.section-list').getByRole('button', { name: section, exact: true }).click()
        await expect.poll(() => dialog.locator('.section-list [aria-current="page"]').textContent()).toBe(section)
        await settled(dialog.locator('.settings-content'))
        await check(`Settings › ${section}`)
      }
      expect(found).toEqual({})
      await h.page.evaluate(() => localStorage.clear())
    },
    120_000,
  )
})
