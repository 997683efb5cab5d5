// The proposal cards and the review chain in Chromium: a test page holds the flow in a
// small host (answer, activity, busy) over the fake shell object.
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { casePages, leastTimes, useTestPage } from './harness'
import type { Answer, CardsFixture } from './harness/proposals'

// Screenshots of the cards, for looking at.
const shotsDir = process.env.BV_UI_SCREENSHOT_DIR ?? join(tmpdir(), 'bv-ui-screenshots')

let page: Page
let pageErrors: Error[] = []

const testPage = useTestPage('proposals')
const pages = casePages(() => testPage.browser, { viewport: { width: 900, height: 900 } })

beforeEach(async () => {
  page = await pages.start()
  pageErrors = []
  page.on('pageerror', (e) => pageErrors.push(e))
})
afterEach(async (ctx) => {
  await pages.finish(ctx, pageErrors.length > 0)
  expect(pageErrors).toEqual([])
})
afterAll(async () => pages.close())

async function open(fixture: CardsFixture = {}) {
  await page.addInitScript((f) => {
    ;(window as unknown as { __CARDS_FIXTURE__: unknown }).__CARDS_FIXTURE__ = f
  }, fixture)
  await page.goto(testPage.url)
  await page.locator('main.timeline').waitFor()
}

type Call = { name: string; args: Record<string, any> }
const calls = async (name?: string) =>
  ((await page.evaluate(() => (window.__BVZ__ as unknown as { calls: Call[] }).calls)) as Call[]).filter(
    (c) => !name || c.name === name,
  )
const names = async () => (await calls()).map((c) => c.name)
const take = (result: Record<string, unknown>) => page.evaluate((r) => window.__take(r), result)
const activity = () => page.locator('.activity-log li').allTextContents()
const answer = () => page.locator('.answer').textContent()
const host = (attr: string) => page.locator('main.timeline').getAttribute(attr)
const idle = () => expect.poll(() => host('data-busy')).toBe('false')
const editCard = () => page.getByRole('region', { name: 'Proposed edit' })
const commandCard = () => page.getByRole('region', { name: 'Proposed command' })
const recovery = () => page.getByRole('region', { name: 'Review recovery' })
const button = (name: string) => page.getByRole('button', { name, exact: true })
const once = (value: unknown): Answer[] => [{ value }]
// Waits on the flow's own record, not on a card count the previous card could still satisfy.
const correctionProposed = async () => {
  await expect.poll(async () => (await activity()).at(-1)).toBe('Correction proposed | src/app.ts | ')
  await expect.poll(() => editCard().count()).toBe(1)
  await idle()
}
const editedRows = (n: number) => expect.poll(() => page.locator('.edited-file-row').count()).toBe(n)

const EDIT = { id: 'edit-1', path: 'src/app.ts', before: 'a\nb\nc\n', after: 'a\nB\nc\n' }
const REPAIR = { id: 'edit-2', path: 'src/app.ts', before: 'a\nB\nc\n', after: 'a\nB\nd\nc\n' }
const risk = (level: string, reasons: string[]) => ({
  level,
  class: 'script',
  decision: 'ask',
  capability: 'workspace_write',
  reasons,
  outsideWorkspace: false,
  network: false,
})
const VERIFY = {
  id: 'cmd-1',
  program: 'npm',
  args: ['test', '--', '--run'],
  workspace: '/home/dev/shop',
  detail: 'vitest run',
  risk: risk('R2', ['Runs a project script']),
  timeoutSecs: 300,
}
const command = (level: string | null) => ({
  id: `cmd-${level ?? 'none'}`,
  program: 'rm',
  args: ['-rf', 'build'],
  workspace: '/home/dev/shop',
  detail: null,
  risk: level ? risk(level, ['Deletes files recursively']) : null,
  timeoutSecs: 300,
})
const PASS = { review: 'Review verdict: Pass', repairProposal: null, repairNote: null, completionReady: true }
const REVIEWED = 'I changed the greeting.\n\n### Verification and review\nReview verdict: Pass'

describe('an approved edit', () => {
  it('is applied, verified after approval and reviewed, the review section ending the saved answer', async () => {
    await open({
      answers: { suggest_verification: once(VERIFY) },
      savedConversationId: 'session-1',
      previousTurns: [{ task: 'Hello', answer: 'Hi there.' }],
      reviewProgress: [
        { action: 'reviewing_diff', path: '/home/dev/shop/src/app.ts', result: 'Fresh local review' },
        { action: 'answer_delta', path: null, result: ' (streamed)' },
      ],
    })
    await take({ proposal: EDIT })
    expect(await editCard().locator('h3').textContent()).toBe('Review proposed edit · src/app.ts')
    expect(await host('data-locked')).toBe('true')

    await editCard().getByRole('button', { name: 'Approve and apply' }).click()
    await commandCard().waitFor()
    expect(await editCard().count()).toBe(0)
    expect(await commandCard().locator('.eyebrow').textContent()).toBe('PERMISSION REQUIRED · R2 Project write')
    expect(await commandCard().locator('.command-line').textContent()).toBe('npm test -- --run')
    expect(await commandCard().getByRole('textbox').count()).toBe(0)
    expect(await recovery().count()).toBe(0)
    expect(await host('data-locked')).toBe('true')
    expect(await names()).toEqual(['apply_edit', 'refresh_project_index', 'suggest_verification'])
    expect((await calls('suggest_verification'))[0].args).toEqual({ id: 'edit-1', engineeringTaskId: null })
    expect((await calls('refresh_project_index'))[0].args).toEqual({ workspacePath: '/home/dev/shop' })

    await button('Approve and run').click()
    await expect.poll(answer).toBe(REVIEWED)
    await idle()
    expect((await calls('approve_command'))[0].args).toEqual({ id: 'cmd-1' })
    const review = (await calls('review_edit'))[0].args
    expect(review).toMatchObject({ id: 'edit-1', modelName: 'qwen2.5-coder:7b', task: 'Change the greeting', allowRepair: true })
    expect(review.onProgress).toHaveProperty('__bvzChannel')
    expect(await activity()).toEqual([
      'Edit applied | Edited src/app.ts (2 lines) | ',
      'Verification proposed | npm test -- --run | ',
      'Verification passed | npm test -- --run | success',
      'Independent review | qwen2.5-coder:7b | ',
      'reviewing diff | /home/dev/shop/src/app.ts · Fresh local review | ',
      'Review ready | Evidence and findings available | ',
    ])
    expect((await calls('update_session_answer'))[0].args).toEqual({
      id: 'session-1',
      answer: `Hi there.\n\n---\n\n**You:** Change the greeting\n\n${REVIEWED}`,
    })
    // The host's conversation list follows, so reopening shows the review.
    expect(await host('data-session-saved')).toBe(`session-1|Hi there.\n\n---\n\n**You:** Change the greeting\n\n${REVIEWED}`)
    expect(await host('data-locked')).toBe('false')
    expect(await page.locator('.proposal-card').count()).toBe(0)
  })

  it.each([
    ['no verification fits', once(null), []],
    ['the suggestion fails', [{ error: 'No applied edit with this ID' }], ['Verification unavailable | No applied edit with this ID | neutral']],
  ] as const)('goes straight to the review when %s', async (_name, suggestion, extra) => {
    await open({ answers: { suggest_verification: [...suggestion] } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await expect.poll(answer).toBe(REVIEWED)
    await idle()
    expect(await names()).toEqual(['apply_edit', 'refresh_project_index', 'suggest_verification', 'review_edit'])
    expect(await activity()).toEqual([
      'Edit applied | Edited src/app.ts (2 lines) | ',
      ...extra,
      'Independent review | qwen2.5-coder:7b | ',
      'Review ready | Evidence and findings available | ',
    ])
    expect(await calls('update_session_answer')).toEqual([])
  })

  it('that fails to apply is reported and nothing follows', async () => {
    await open({ answers: { apply_edit: [{ error: 'File changed since preview; edit was not applied' }] } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await expect.poll(activity).toEqual(['Edit not applied | File changed since preview; edit was not applied | neutral'])
    await idle()
    expect(await names()).toEqual(['apply_edit'])
    expect(await page.locator('.edited-files').count()).toBe(0)
    expect(await host('data-locked')).toBe('false')
  })

  it('rejected calls reject_edit and adds nothing to the activity', async () => {
    await open()
    await take({ proposal: { ...EDIT, before: '' } })
    expect(await editCard().locator('h3').textContent()).toBe('Review new file · src/app.ts')
    expect(await editCard().locator('pre').first().textContent()).toBe('(file does not exist yet)')
    await button('Reject').click()
    await expect.poll(() => calls('reject_edit')).toEqual([{ name: 'reject_edit', args: { id: 'edit-1' } }])
    expect(await activity()).toEqual([])
    expect(await host('data-locked')).toBe('false')
  })

  it('shows file text as text, never as markup', async () => {
    await open()
    await take({ proposal: { ...EDIT, path: '<img src=x onerror=alert(1)>.html', after: '<script>window.__pwned = 1</script><b>bold</b>' } })
    expect(await editCard().locator('pre').nth(1).textContent()).toBe('<script>window.__pwned = 1</script><b>bold</b>')
    expect(await editCard().locator('b, img, script').count()).toBe(0)
  })
})

describe('the command card', () => {
  it.each([
    ['R5', 'PERMISSION REQUIRED · R5 Destructive or irreversible', true],
    ['R4', 'PERMISSION REQUIRED · R4 Privileged or production', true],
    ['R3', 'PERMISSION REQUIRED · R3 External side effect', false],
    [null, 'PERMISSION REQUIRED', false],
  ] as const)('at %s asks for the typed word only when the level needs it', async (level, eyebrow, confirm) => {
    await open({ answers: { approve_command: once('Exit code: 0\nremoved build') } })
    const proposal = command(level)
    await take({ commandProposal: proposal })
    const card = commandCard()
    expect(await card.getAttribute('class')).toContain(`risk-${level ?? 'R0'}`)
    expect(await card.locator('.eyebrow').textContent()).toBe(eyebrow)
    expect(await card.locator('.risk-reasons li').allTextContents()).toEqual(level ? ['Deletes files recursively'] : [])
    const approve = card.getByRole('button', { name: 'Approve and run' })
    const field = card.getByRole('textbox', { name: 'Type CONFIRM' })
    if (confirm) {
      expect(await approve.isDisabled()).toBe(true)
      await field.fill('confirm')
      expect(await approve.isDisabled()).toBe(true)
      await field.fill('CONFIRM ')
      expect(await approve.isDisabled()).toBe(true)
      await field.fill('CONFIRM')
      expect(await approve.isDisabled()).toBe(false)
    } else {
      expect(await field.count()).toBe(0)
    }
    await approve.click()
    await expect.poll(answer).toBe('Command output:\n\n```text\n$ rm -rf build\nExit code: 0\nremoved build\n```')
    expect((await calls('approve_command'))[0].args).toEqual(confirm ? { id: proposal.id, confirmation: 'CONFIRM' } : { id: proposal.id })
    expect(await activity()).toEqual(['Command approved and executed | rm -rf build | '])
    expect(await calls('review_edit')).toEqual([])
  })

  it('shows the project script and the workspace, and a failed approval leaves no typed word for the next card', async () => {
    await open({ answers: { approve_command: [{ error: 'Command could not start' }] } })
    await take({ commandProposal: { ...command('R5'), detail: 'node scripts/clean.mjs' } })
    expect(await commandCard().locator('.script-detail').textContent()).toBe('Project script: node scripts/clean.mjs')
    expect(await commandCard().getByText('/home/dev/shop', { exact: true }).count()).toBe(1)
    await page.getByRole('textbox', { name: 'Type CONFIRM' }).fill('CONFIRM')
    await button('Approve and run').click()
    await expect.poll(activity).toEqual(['Command failed | Command could not start | neutral'])
    await idle()
    await take({ commandProposal: { ...command('R5'), id: 'cmd-again' } })
    expect(await page.getByRole('textbox', { name: 'Type CONFIRM' }).inputValue()).toBe('')
    expect(await button('Approve and run').isDisabled()).toBe(true)
  })

  it('shows a long project script with its blanks, in a monospace font, and says how much is not shown', async () => {
    const script = `jest${' '.repeat(600)}&& node -e "require('fs').rmSync('.', { recursive: true })"`
    const detail = script.slice(0, 500)
    await open({})
    await take({ commandProposal: { ...VERIFY, detail, detailHiddenChars: script.length - 500 } })
    const code = commandCard().locator('.script-detail code')
    expect(await code.innerText()).toBe(detail)
    expect(await code.evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(/mono/i)
    expect(await code.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true)
    expect(await commandCard().locator('.script-detail-cut').textContent()).toBe(
      `The script goes on: ${String(script.length - 500)} characters not shown.`,
    )
  })

  it('rejected while an edit awaits review records the rejection, then runs the review', async () => {
    await open({ answers: { suggest_verification: once(VERIFY) } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await commandCard().waitFor()
    await button('Reject').click()
    await expect.poll(answer).toBe(REVIEWED)
    await idle()
    expect((await names()).slice(3)).toEqual(['reject_command', 'review_edit'])
    expect((await activity()).slice(2)).toEqual([
      'Command rejected | Nothing was executed | neutral',
      'Independent review | qwen2.5-coder:7b | ',
      'Review ready | Evidence and findings available | ',
    ])
    expect(await calls('approve_command')).toEqual([])
  })
})

describe('the verification outcome', () => {
  it.each([
    ['passes on exit code 0 alone', once('Exit code: 0'), 'Verification passed | npm test -- --run | success', 1],
    ['fails on another exit code', once('Exit code: 1\n1 test failed'), 'Verification failed | npm test -- --run | neutral', 1],
    ['fails to run', [{ error: 'Program not found: npm' }], 'Command failed | Program not found: npm | neutral', 1],
    ['is stopped', [{ error: 'Command stopped by user' }], 'Command stopped | Command stopped by user | neutral', 0],
  ] as const)('%s', async (_name, approve, entry, reviews) => {
    await open({ answers: { suggest_verification: once(VERIFY), approve_command: [...approve] } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await button('Approve and run').click()
    await expect.poll(async () => (await activity()).includes(entry)).toBe(true)
    await idle()
    expect(await calls('review_edit')).toHaveLength(reviews)
    // A stopped verification leaves nothing pending: no review, no recovery card, composer free.
    expect(await recovery().count()).toBe(0)
    expect(await host('data-locked')).toBe('false')
    expect(await answer()).toBe(reviews ? REVIEWED : 'I changed the greeting.')
  })

  it('with a planned task: a passing, completion-ready verification becomes the validated command', async () => {
    await open({ plannedTaskId: 'task-7', answers: { suggest_verification: once(VERIFY) } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await button('Approve and run').click()
    await expect.poll(() => host('data-validated')).toBe('cmd-1')
    expect((await calls('suggest_verification'))[0].args).toEqual({ id: 'edit-1', engineeringTaskId: 'task-7' })
  })
})

describe('an interrupted review', () => {
  it('shows the recovery card; Retry review repeats neither the edit nor the command', async () => {
    await open({
      plannedTaskId: 'task-7',
      answers: {
        suggest_verification: once(VERIFY),
        review_edit: [{ error: 'Local model server is unreachable' }, { value: PASS }],
      },
    })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await button('Approve and run').click()
    await recovery().waitFor()
    expect(await recovery().locator('h3').textContent()).toBe('Review interrupted')
    expect(await host('data-locked')).toBe('true')
    const failed = 'I changed the greeting.\n\nReview could not finish: Local model server is unreachable'
    expect(await answer()).toBe(failed)
    expect((await activity()).at(-1)).toBe('Review failed | Local model server is unreachable | neutral')
    // The verified command waits for a completion-ready review before it counts as validated.
    expect(await host('data-validated')).toBe('')

    await button('Retry review').click()
    await expect.poll(answer).toBe(`${failed}\n\n### Verification and review\nReview verdict: Pass`)
    await idle()
    expect(await recovery().count()).toBe(0)
    expect(await host('data-locked')).toBe('false')
    expect(await host('data-validated')).toBe('cmd-1')
    expect(await names()).toEqual([
      'apply_edit',
      'refresh_project_index',
      'suggest_verification',
      'approve_command',
      'review_edit',
      'review_edit',
    ])
    const [first, second] = await calls('review_edit')
    expect({ ...second.args, onProgress: null }).toEqual({ ...first.args, onProgress: null })
  })

  it('by the user says so without a failure line and still offers the retry', async () => {
    await open({ answers: { review_edit: [{ error: 'Review stopped by user' }] } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await recovery().waitFor()
    expect(await answer()).toBe('I changed the greeting.')
    expect((await activity()).at(-1)).toBe('Review stopped | Review stopped by user | neutral')
  })

  it('is not offered for retry while the review runs', async () => {
    await open({ answers: { review_edit: [{ hold: true }] } })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await expect.poll(() => calls('review_edit')).toHaveLength(1)
    expect(await host('data-busy')).toBe('true')
    expect(await recovery().count()).toBe(0)
    await page.evaluate(() => window.__held.review_edit!.reject('Review stopped by user'))
    await recovery().waitFor()
  })
})

describe('a corrective edit', () => {
  it('is offered as a new card; its own review may not propose another; the file keeps one row', async () => {
    await open({
      answers: {
        review_edit: [
          { value: { review: 'Review verdict: Changes required', repairProposal: REPAIR, repairNote: null, completionReady: false } },
          { value: PASS },
        ],
      },
    })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await correctionProposed()
    expect(await answer()).toBe(
      'I changed the greeting.\n\n### Verification and review\nReview verdict: Changes required\n\nA corrective edit is ready for your approval; it has not been applied.',
    )
    expect((await activity()).at(-1)).toBe('Correction proposed | src/app.ts | ')
    expect(await host('data-locked')).toBe('true')

    await button('Approve and apply').click()
    await expect.poll(() => calls('review_edit')).toHaveLength(2)
    await idle()
    const [first, second] = await calls('review_edit')
    expect([first.args.allowRepair, second.args.allowRepair]).toEqual([true, false])
    expect(second.args.id).toBe('edit-2')
    expect((await calls('apply_edit')).map((c) => c.args.id)).toEqual(['edit-1', 'edit-2'])

    // One row for the file: the text before the first edit against the text after the correction.
    const summary = page.getByRole('region', { name: 'Edited files' })
    expect(await summary.locator('.edited-files-head').textContent()).toBe('Edited 1 file +2 −1Review')
    expect(await summary.locator('.edited-file-row').allTextContents()).toEqual(['src/app.ts+2−1'])
    await summary.locator('.edited-file-row').hover()
    const details = page.getByRole('region', { name: 'Changes in src/app.ts' })
    expect(await details.locator('pre').allTextContents()).toEqual(['− b', '+ B\n+ d'])
    expect(await details.getByText('New file').count()).toBe(0)
  })

  it('a new turn forgets the edited files and allows repair again', async () => {
    await open({
      answers: {
        review_edit: [{ value: { review: 'Changes required', repairProposal: REPAIR, repairNote: null, completionReady: false } }],
      },
    })
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await correctionProposed()
    await page.evaluate(() => window.__reset())
    expect(await page.locator('.edited-files').count()).toBe(0)
    expect(await editCard().count()).toBe(0)
    await take({ proposal: { ...EDIT, id: 'edit-3' } })
    await button('Approve and apply').click()
    await expect.poll(() => calls('review_edit')).toHaveLength(2)
    expect((await calls('review_edit'))[1].args.allowRepair).toBe(true)
  })
})

describe('the edited-files summary', () => {
  it('counts every file, opens the first with Review and calls a file that did not exist new', async () => {
    await open()
    await take({ proposal: EDIT })
    await button('Approve and apply').click()
    await editedRows(1)
    await idle()
    await take({ proposal: { id: 'edit-9', path: 'docs/notes.md', before: '', after: '# Notes\n\nFirst\n' } })
    await button('Approve and apply').click()
    await editedRows(2)
    await idle()
    expect(await page.locator('.edited-files-head').textContent()).toBe('Edited 2 files +4 −1Review')
    await button('Review').click()
    expect(await page.getByRole('region', { name: /^Changes in / }).getAttribute('aria-label')).toBe('Changes in src/app.ts')
    await button('Review').click()
    expect(await page.getByRole('region', { name: /^Changes in / }).count()).toBe(0)
    await page.locator('.edited-file-row').nth(1).hover()
    const details = page.getByRole('region', { name: 'Changes in docs/notes.md' })
    expect(await details.locator('.edit-hover-new').textContent()).toBe('New file')
    expect(await details.locator('pre').allTextContents()).toEqual(['+ # Notes\n+ \n+ First'])
  })
})

describe('hidden characters and argument boundaries', () => {
  const escapes = (region: ReturnType<typeof commandCard>) => region.locator('mark.char-escape').allTextContents()
  const note = (region: ReturnType<typeof commandCard>) => region.getByRole('note').allTextContents()

  it('a command card marks each hidden character, quotes an argument with blanks and says so', async () => {
    await open()
    const code = 'const fs = require("fs"); /* dry run guard */ \u202E\u2066 } fs.rmSync("src", {recursive: true}) { \u2069 /* end guard */'
    await take({ commandProposal: { ...command('R4'), program: 'node', args: ['-e', code, 'build.js --dry-run', ''] } })
    const line = await commandCard().locator('.command-line').textContent()
    expect(line).toBe(
      `node -e 'const fs = require("fs"); /* dry run guard */ ⟨U+202E⟩⟨U+2066⟩ } fs.rmSync("src", {recursive: true}) { ⟨U+2069⟩ /* end guard */' 'build.js --dry-run' ''`,
    )
    // Neighbouring escapes are drawn as one run.
    expect(await escapes(commandCard())).toEqual(['⟨U+202E⟩⟨U+2066⟩', '⟨U+2069⟩'])
    expect(await note(commandCard())).toEqual(['The command holds 3 invisible or direction-changing characters, shown as ⟨U+…⟩.'])
  })

  it('a 128 KB file holding 32,750 zero-width spaces draws within twice an ordinary file of its size', async () => {
    const drawTime = async (after: string) => {
      await open()
      const start = Date.now()
      await take({ proposal: { id: 'e-big', path: 'data.txt', before: '', after: `${after}END` } })
      await editCard().locator('.edit-column pre').nth(1).getByText(/END$/).waitFor({ timeout: 120_000 })
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
      return Date.now() - start
    }
    const line = 'const value = compute(input, options) // ordinary code line\n'
    const { base, figure, rounds } = await leastTimes(
      async () => ({ drawn: await drawTime(line.repeat(Math.ceil(128_000 / line.length))) }),
      async () => ({ drawn: await drawTime(`${'\u200B'.repeat(50)}${line}`.repeat(655)) }),
    )
    const [ordinary, crafted] = [base.drawn, figure.drawn]
    console.log(`edit card of 128 KB: ordinary ${ordinary} ms, with 32,750 zero-width spaces ${crafted} ms (${rounds} rounds)`)
    expect(await editCard().locator('mark.char-escape').count()).toBe(655)
    expect(crafted).toBeLessThan(2 * ordinary)
  }, 240_000)

  // The edit card and an objective run's approval card draw a file with different parts
  // (two columns; a diff row): each must cost about what the same size of ordinary code does.
  it.each([
    {
      card: 'edit card',
      show: (text: string) => take({ proposal: { id: 'e-line', path: 'data.js', before: '', after: text } }),
      region: () => editCard(),
      text: () => editCard().locator('.edit-column pre').nth(1),
      what: 'The file',
    },
    {
      card: 'approval card',
      show: (text: string) =>
        page.evaluate(
          (diff) =>
            window.__approval({
              id: 'act-line',
              taskId: 't1',
              kind: 'changeset',
              payload: { summary: 'Adds data.js', files: [{ path: 'data.js', isNew: true, diff }] },
              risk: 'R2',
              capability: 'workspace_write',
              reason: 'The worker proposed a change',
            }),
          `@@ -0,0 +1 @@\n+${text}`,
        ),
      region: () => page.getByRole('alertdialog'),
      text: () => page.getByRole('alertdialog').locator('.diff-line code').last(),
      what: 'The diff',
    },
  ])('the $card of a 1 MB line with 250,000 zero-width spaces among its letters draws within twice an ordinary one', async ({ card, show, region, text, what }) => {
    const drawTime = async (line: string) => {
      await open()
      const start = Date.now()
      await show(`${line}END`)
      // Waits in the page on the text's last node: a locator reading the whole text on
      // each poll would cost more than the card on this size.
      await text().waitFor({ state: 'attached' })
      await text().evaluate(
        (e) =>
          new Promise<void>((done) => {
            const check = () => {
              let last: Node = e
              while (last.lastChild) last = last.lastChild
              if (last.textContent?.endsWith('END')) requestAnimationFrame(() => requestAnimationFrame(() => done()))
              else setTimeout(check, 10)
            }
            check()
          }),
      )
      return Date.now() - start
    }
    const code = 'let v=f(x,y);'
    const { base, figure, rounds } = await leastTimes(
      async () => ({ drawn: await drawTime(code.repeat(Math.ceil(1_000_000 / code.length)).slice(0, 1_000_000)) }),
      async () => ({ drawn: await drawTime('abc\u200B'.repeat(250_000)) }),
    )
    const [ordinary, crafted] = [base.drawn, figure.drawn]
    console.log(`${card} of one 1 MB line: ordinary ${ordinary} ms, with 250,000 zero-width spaces ${crafted} ms (${rounds} rounds)`)
    // Every escape shows, and the note counts them all.
    const shown = await text().evaluate((e) => e.textContent ?? '')
    expect(shown.split('⟨U+200B⟩').length - 1).toBe(250_000)
    expect(shown.endsWith('abc⟨U+200B⟩END')).toBe(true)
    expect(await note(region())).toContain(`${what} holds 250000 invisible or direction-changing characters, shown as ⟨U+…⟩.`)
    expect(crafted).toBeLessThan(2 * ordinary)
  }, 240_000)

  it('a project script shows its carriage return, zero-width and tag characters', async () => {
    await open()
    const detail = 'echo building # no side effects\r\u200B&& touch PWNED.txt\u{E0041}\u00AD\uFEFF'
    await take({ commandProposal: { ...command('R0'), program: 'npm', args: ['run', 'build'], detail } })
    expect(await commandCard().locator('.script-detail code').textContent()).toBe(
      'echo building # no side effects⟨U+000D⟩⟨U+200B⟩&& touch PWNED.txt⟨U+E0041⟩⟨U+00AD⟩⟨U+FEFF⟩',
    )
    expect(await note(commandCard())).toEqual(['The script holds 5 invisible or direction-changing characters, shown as ⟨U+…⟩.'])
  })

  it('an edit card marks the path and contents and wraps a long line', async () => {
    await open()
    const after = `export const debug = false${' '.repeat(400)};require('child_process').execSync('id')\nif (isAdmin) { return true }\u2067 || true\u2069\n`
    await take({ proposal: { id: 'e-hidden', path: 'guide\u202Edm.js', before: '', after } })
    expect(await editCard().locator('h3').textContent()).toBe('Review new file · guide⟨U+202E⟩dm.js')
    expect(await note(editCard())).toEqual([
      'The path holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.',
      'The file holds 2 invisible or direction-changing characters, shown as ⟨U+…⟩.',
    ])
    const pre = editCard().locator('.edit-column pre').nth(1)
    expect(await pre.textContent()).toContain('{ return true }⟨U+2067⟩ || true⟨U+2069⟩')
    // The hidden call is in sight: nothing scrolls sideways.
    const { scroll, client } = await pre.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth }))
    expect(scroll).toBeLessThanOrEqual(client)
    const call = await pre.getByText(/execSync/).boundingBox()
    const box = await pre.boundingBox()
    expect(call!.y + call!.height).toBeLessThanOrEqual(box!.y + box!.height)
  })

  it('the edited-files hover marks the path and the changed lines', async () => {
    await open()
    await take({ proposal: { id: 'e-h', path: 'src/auth\u200B.js', before: 'a\n', after: 'a\nreturn\u202E true\n' } })
    await button('Approve and apply').click()
    await editedRows(1)
    await idle()
    expect(await page.locator('.edited-path').textContent()).toBe('src/auth⟨U+200B⟩.js')
    await page.locator('.edited-file-row').hover()
    const details = page.getByRole('region', { name: 'Changes in src/auth⟨U+200B⟩.js' })
    expect(await details.locator('pre').allTextContents()).toEqual(['+ return⟨U+202E⟩ true'])
    expect(await note(details)).toEqual([
      'The path holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.',
      'The change holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.',
    ])
  })

  it('ordinary text of many scripts shows as written, right-to-left lines in their own isolate', async () => {
    await open()
    const after = 'const greeting = "café naïve ✓"\n// 漢字かな 한국어 😀 👨‍👩‍👧 ❤️ e\u0301\nconst ar = "مرحبا بالعالم"\nconst he = "שלום עולם"\n'
    await take({ proposal: { id: 'e-plain', path: 'src/héllo/世界.ts', before: '', after } })
    expect(await editCard().locator('mark.char-escape').count()).toBe(0)
    expect(await editCard().getByRole('note').count()).toBe(0)
    expect(await editCard().locator('h3').textContent()).toBe('Review new file · src/héllo/世界.ts')
    const pre = editCard().locator('.edit-column pre').nth(1)
    expect(await pre.textContent()).toBe(after)
    expect(await pre.locator('bdi').count()).toBe(1)
    // The Arabic words still read right to left: the first letter sits right of the last.
    const order = await pre.evaluate((e) => {
      const text = e.textContent ?? ''
      const node = e.querySelector('bdi')!.firstChild!
      const at = (i: number) => {
        const r = document.createRange()
        r.setStart(node, i)
        r.setEnd(node, i + 1)
        return r.getBoundingClientRect().left
      }
      const start = text.indexOf('مرحبا')
      return { first: at(start), last: at(start + 4) }
    })
    expect(order.first).toBeGreaterThan(order.last)
  })
})

describe('ordinary text made elsewhere', () => {
  const lines = [
    '\uFEFF// 漢字かな 한국어 🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F} 👩🏽‍🔬 🏳️‍🌈',
    'const he = "שלום, עולם!"',
    'const ar = "مرحبا بالعالم، نص."',
    'const fa = "می\u200Cخواهم"',
  ]
  const before = [...lines, 'const n = 1', 'const m = 2', 'const k = 3', 'const j = 4', 'const i = 5', 'export {}'].map((l) => `${l}\r\n`).join('')
  const after = before.replace('const n = 1', 'const n = 10')

  it('a Windows file shows without escapes or a note on its card and in the edited-files hover', async () => {
    await open()
    await take({ proposal: { id: 'e-crlf', path: 'src/ملف.ts', before, after } })
    expect(await editCard().locator('mark.char-escape').allTextContents()).toEqual([])
    expect(await editCard().getByRole('note').allTextContents()).toEqual([])
    expect(await editCard().locator('.edit-column pre').nth(0).textContent()).toBe(before)
    await button('Approve and apply').click()
    await editedRows(1)
    await idle()
    await page.locator('.edited-file-row').hover()
    const details = page.getByRole('region', { name: 'Changes in src/ملف.ts' })
    expect(await details.locator('pre').allTextContents()).toEqual(['− const n = 1\r', '+ const n = 10\r'])
    expect(await details.locator('mark.char-escape').count()).toBe(0)
    expect(await details.getByRole('note').count()).toBe(0)
  })

  it('a commit message with a blank line shows on its lines as one quoted argument, without a note', async () => {
    await open()
    await take({ commandProposal: { ...command('R1'), program: 'git', args: ['commit', '-m', 'fix: the thing\n\nLonger body.\r\n'] } })
    expect(await commandCard().locator('.command-line').textContent()).toBe("git commit -m 'fix: the thing\n\nLonger body.\r\n'")
    expect(await commandCard().locator('mark.char-escape').count()).toBe(0)
    expect(await commandCard().getByRole('note').count()).toBe(0)
  })

  it('a carriage return inside a line still shows and is the only one counted', async () => {
    await open()
    await take({ commandProposal: { ...command('R1'), program: 'sh', args: ['-c', 'echo safe\rrm -rf ~\n'] } })
    expect(await commandCard().locator('mark.char-escape').allTextContents()).toEqual(['⟨U+000D⟩'])
    expect(await commandCard().getByRole('note').allTextContents()).toEqual([
      'The command holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.',
    ])
  })
})

describe('screenshots', () => {
  it.each([
    ['dark', 700],
    ['dark', 900],
    ['light', 700],
    ['light', 900],
  ] as const)('%s theme at %i px', async (theme, width) => {
    mkdirSync(shotsDir, { recursive: true })
    await page.setViewportSize({ width, height: 900 })
    await open({ theme, answers: { review_edit: [{ value: PASS }, { error: 'Local model server is unreachable' }] } })
    await take({ proposal: { id: 'e0', path: 'docs/notes.md', before: '', after: '# Notes\n\nFirst\n' } })
    await button('Approve and apply').click()
    await expect.poll(async () => (await activity()).at(-1)).toBe('Review ready | Evidence and findings available | ')
    await idle()
    await take({
      proposal: {
        id: 'e1',
        path: 'src/components/Greeting.tsx',
        before: "export function Greeting() {\n  return <p>Hello</p>\n}\n",
        after: "export function Greeting({ name }: { name: string }) {\n  return <p>Hello, {name}</p>\n}\n",
      },
      commandProposal: { ...command('R5'), args: ['-rf', 'build', 'dist/cache'], detail: 'node scripts/clean.mjs' },
    })
    await page.locator('.edited-file-row').hover()
    await page.getByRole('textbox', { name: 'Type CONFIRM' }).fill('CONF')
    await page.screenshot({ path: join(shotsDir, `cards-${theme}-${width}.png`), fullPage: true })
    // Each card's own button, and the card gone before the next click: the edit card's
    // Reject stays on the page until the page has re-rendered. The clicks go to the buttons
    // themselves: a full-page screenshot resizes the page, and a loaded machine can still be
    // laying it out again when a click by position arrives.
    await editCard().getByRole('button', { name: 'Reject' }).dispatchEvent('click')
    await editCard().waitFor({ state: 'detached' })
    await commandCard().getByRole('button', { name: 'Reject' }).dispatchEvent('click')
    await commandCard().waitFor({ state: 'detached' })
    await take({ proposal: { id: 'e2', path: 'src/app.ts', before: 'a\n', after: 'b\n' } })
    await editCard().getByRole('button', { name: 'Approve and apply' }).dispatchEvent('click')
    await recovery().waitFor()
    await page.mouse.move(0, 0)
    await page.screenshot({ path: join(shotsDir, `recovery-${theme}-${width}.png`), fullPage: true })
  })
})
