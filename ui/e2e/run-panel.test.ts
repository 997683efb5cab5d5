// The objective run panel against the fake shell: a run that stops for an approval, the
// decision on the card, and the run that starts again by itself.
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, planPanelsLoaded, renderedAfter, usePages, type Harness } from './harness'
import { seriousViolations } from './axe'

const h = usePages()

const objective = { id: 'o1', request: 'Add a health route', workspacePath: '/srv/api', acceptanceCriteria: ['GET /health answers'] }
const tasks = [{ id: 't1', title: 'Health route', status: 'pending', preferredRole: 'fast', risk: 'R2', dependencies: [] }]

async function openPanel(
  h: Harness,
  risk: string,
  cockpitDelayMs = 0,
  actionPatch: Record<string, unknown> = {},
  taskPatch: Record<string, unknown> = {},
) {
  await h.page.addInitScript(
    ({ data, risk, cockpitDelayMs, actionPatch }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      type Args = Record<string, unknown>
      const w = window as unknown as Record<string, unknown>
      const list = data.tasks.o1 as { id: string; status: string }[]
      const events: unknown[] = []
      let pending: Record<string, unknown>[] = []
      let runs = 0
      let sets: unknown[] = []
      const event = (kind: string, summary: string, detail: unknown = {}) => {
        const e = { id: `e${events.length}`, objectiveId: 'o1', taskId: 't1', kind, summary, detail, createdAt: '' }
        events.push(e)
        return e
      }
      const action = {
        id: 'act1',
        objectiveId: 'o1',
        taskId: 't1',
        kind: 'changeset',
        payload: {
          summary: 'Adds src/health.js',
          files: [{ path: 'src/health.js', isNew: true, diff: '@@ -0,0 +1,2 @@\n+export const ok = 1\n+<b>not markup</b>' }],
        },
        risk,
        capability: 'workspace_write',
        reason: 'The worker proposed a change',
        status: 'pending',
        createdAt: '',
        ...actionPatch,
      }
      const handlers: Record<string, (args: Args, fake: Fake) => unknown> = {
        list_engineering_tasks: () => JSON.parse(JSON.stringify(list)),
        list_engineering_events: () => JSON.parse(JSON.stringify(events)),
        list_pending_actions: () => JSON.parse(JSON.stringify(pending)),
        objective_progress: () => ({
          status: list.every((t) => t.status === 'complete') ? 'complete' : 'active',
          total: 1,
          complete: list.filter((t) => t.status === 'complete').length,
          failed: 0,
          blocked: 0,
          inFlight: 0,
          modules: [],
        }),
        objective_worktree: () => null,
        list_changesets: () => JSON.parse(JSON.stringify(sets)),
        changeset_diff: () => '--- /dev/null\n+++ b/src/health.js\n@@ -0,0 +1,2 @@\n+export const ok = 1\n+export default ok',
        list_checkpoints: () => [],
        get_project_brain: () => null,
        list_project_memory: () => [],
        project_resume: async () => {
          const summary = {
            nextAction: pending.length ? 'Decide the pending approval' : 'Next ready task: Health route',
            changedFiles: [],
            pendingApprovals: pending.map((p) => p.reason),
          }
          if (cockpitDelayMs) await new Promise((r) => setTimeout(r, cockpitDelayMs))
          // A test holds the cockpit's reads here to see what it says meanwhile.
          if (w.__holdCockpit) await w.__holdCockpit
          return summary
        },
        inspect_workspace: () => ({ path: '/srv/api', manifests: ['package.json'] }),
        resume_interrupted_engineering_task: () => {
          list[0].status = 'pending'
          return JSON.parse(JSON.stringify(list[0]))
        },
        run_objective: (args, fake) => {
          runs++
          if (runs === 1) {
            list[0].status = 'waiting_approval'
            fake.send(args.onEvent, event('task.started', 'Started: Health route'))
            fake.send(args.onEvent, event('model.selected', 'Using qwen2.5-coder:7b'))
            pending = [action]
            return { state: 'waitingApproval', action }
          }
          list[0].status = 'complete'
          fake.send(args.onEvent, event('change.applied', 'Applied 1 file'))
          const report = {
            passed: true,
            tier: 1,
            checks: [{ name: 'npm run test', kind: 'test', command: 'npm run test', required: true, passed: true, skipped: false, exitCode: 0, durationMs: 900, evidence: 'ok' }],
            blockingIssues: [],
            notRun: ['Browser smoke: the project has no dev script'],
          }
          fake.send(args.onEvent, event('validation.passed', 'Validation passed\nnpm run test: passed', { report }))
          const finding = { file: 'src/health.js', line: 1, severity: 'low', description: 'The constant could use a clearer name.' }
          fake.send(args.onEvent, event('review.completed', 'Review: Review verdict: Pass', { findings: [finding] }))
          fake.send(args.onEvent, event('task.completed', 'Completed: Health route'))
          sets = [{ changesetId: 'cs1', taskId: 't1', files: ['src/health.js'], appliedAt: '2026-12-14 12:00:00', rolledBack: false }]
          return { state: 'objectiveComplete', summary: 'Objective complete: 1 task(s) done' }
        },
        decide_pending_action: (args) => {
          if (args.confirmation !== null && args.confirmation !== 'CONFIRM') throw 'Wrong confirmation'
          pending = []
          return { ...action, status: args.approve ? 'approved' : 'rejected' }
        },
      }
      w.__BV_FAKE_OPTIONS__ = { data, handlers }
    },
    {
      risk,
      cockpitDelayMs,
      actionPatch,
      data: {
        provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
        models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
        objectives: [objective],
        tasks: { o1: [{ ...JSON.parse(JSON.stringify(tasks[0])), ...taskPatch }] },
        sessions: [],
      },
    },
  )
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await openPlan()
}

async function openPlan() {
  await h.page.getByRole('button', { name: '◇ Add a health route' }).click()
  await panel().waitFor()
  await planPanelsLoaded(h.page)
}

const panel = () => h.page.getByRole('region', { name: 'Objective run' })
const card = () => h.page.getByRole('alertdialog')

describe('objective run panel', () => {
  it('keeps the worktree it just made when a load begun before the isolation answers after it', async () => {
    await h.page.addInitScript(
      ({ objective, tasks }) => {
        const w = window as unknown as Record<string, unknown>
        let worktree: unknown = null
        let first = true
        w.__BV_FAKE_OPTIONS__ = {
          data: {
            provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
            models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
            objectives: [objective],
            tasks: { o1: tasks },
            sessions: [],
          },
          handlers: {
            list_engineering_events: () => [],
            list_pending_actions: () => [],
            objective_progress: () => ({ status: 'active', total: 1, complete: 0, failed: 0, blocked: 0, inFlight: 0, modules: [] }),
            objective_worktree: () => worktree,
            list_changesets: () => [],
            // The panel's first load reads its checkpoints slowly, as git does on a busy machine.
            list_checkpoints: async () => {
              if (!first) return []
              first = false
              await new Promise((r) => setTimeout(r, 1500))
              w.__firstLoadAnswered = true
              return []
            },
            get_project_brain: () => null,
            list_project_memory: () => [],
            project_resume: () => null,
            isolate_objective: () => {
              worktree = { path: '/srv/api-worktrees/o1', branch: 'brindlecot/o1', baseBranch: 'main', changedFiles: [], commitsAhead: 0 }
              return worktree
            },
          },
        }
      },
      { objective, tasks },
    )
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.getByRole('button', { name: '◇ Add a health route' }).click()
    await panel().getByRole('button', { name: 'Run in an isolated worktree' }).click()
    await panel().getByText('Isolated on branch').waitFor()
    await h.page.waitForFunction(() => (window as unknown as Record<string, unknown>).__firstLoadAnswered === true)
    await renderedAfter(h.page)
    expect(await panel().locator('.worktree-bar').textContent()).toContain('Isolated on branch brindlecot/o1')
  })

  it('stops a worktree that waits on a server from the worktree bar', async () => {
    await h.page.addInitScript(
      ({ objective, tasks }) => {
        const w = window as unknown as Record<string, unknown>
        let giveUp: ((e: string) => void) | null = null
        w.__BV_FAKE_OPTIONS__ = {
          data: {
            provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
            models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
            objectives: [objective],
            tasks: { o1: tasks },
            sessions: [],
          },
          handlers: {
            list_engineering_events: () => [],
            list_pending_actions: () => [],
            objective_progress: () => ({ status: 'active', total: 1, complete: 0, failed: 0, blocked: 0, inFlight: 0, modules: [] }),
            objective_worktree: () => null,
            list_changesets: () => [],
            list_checkpoints: () => [],
            get_project_brain: () => null,
            list_project_memory: () => [],
            project_resume: () => null,
            // Git checking out through an LFS server that never answers, until it is stopped.
            isolate_objective: () => new Promise((_, reject) => (giveUp = reject)),
            stop_objective: (args: Record<string, unknown>) => {
              if (args.worktreeOf === 'o1') giveUp?.('Git was stopped')
              return false
            },
          },
        }
      },
      { objective, tasks },
    )
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await openPlan()
    expect(await panel().getByRole('button', { name: 'Stop', exact: true }).count()).toBe(0)
    await panel().getByRole('button', { name: 'Run in an isolated worktree' }).click()
    await panel().getByRole('button', { name: 'Stop', exact: true }).click()
    await panel().getByText('Git was stopped').waitFor()
    await expect.poll(async () => panel().getByRole('button', { name: 'Stop', exact: true }).count()).toBe(0)
    expect(await panel().getByRole('button', { name: 'Run in an isolated worktree' }).isDisabled()).toBe(false)
    expect((await calls(h.page, 'stop_objective')).map((c) => c.args)).toEqual([{ worktreeOf: 'o1' }])
  })

  it('stops for an approval, decides once and runs again to the summary', async () => {
    await openPanel(h, 'R2')
    await h.page.locator('.engineering-os').getByText('Next ready task: Health route').waitFor()
    await panel().getByRole('button', { name: 'Run autonomously' }).click()

    await card().getByText('Apply code changes?').waitFor()
    await card().getByText('PERMISSION REQUIRED · R2 Project write').waitFor()
    // Model text in the diff stays text.
    await card().getByText('+<b>not markup</b>').waitFor()
    expect(await card().locator('b').count()).toBe(0)
    await panel().getByText('Health route', { exact: true }).waitFor()
    await panel().locator('.run-model').getByText('qwen2.5-coder:7b', { exact: true }).waitFor()
    expect(await panel().getByRole('button', { name: 'Continue autonomously' }).isDisabled()).toBe(true)
    await h.page.locator('.engineering-os').getByText('1 approval needs your decision').waitFor()

    await card().getByRole('button', { name: 'Allow once' }).click()
    await panel().getByText('Objective complete: 1 task(s) done').waitFor()
    await expect.poll(async () => card().count()).toBe(0)
    const decided = await calls(h.page, 'decide_pending_action')
    expect(decided.map((c) => c.args)).toEqual([{ id: 'act1', approve: true, scope: 'once', confirmation: null }])
    const runs = await calls(h.page, 'run_objective')
    expect(runs).toHaveLength(2)
    expect(runs[0].args.maxSteps).toBe(80)
    await panel().getByText('Engineering timeline · 6 events').waitFor()
    await panel().getByText('Done', { exact: true }).waitFor()
    await h.page.getByRole('region', { name: 'Engineering plan' }).getByText('fast · R2 · complete').waitFor()
  })

  it('marks hidden characters in the commands and the diff of the card', async () => {
    await openPanel(h, 'R2', 0, {
      kind: 'commands',
      payload: {
        commands: ["node 'build.js --dry-run'  # build", 'echo ok\u202E\u200B  # say ok'],
        files: [{ path: 'src/\u2066a.js', isNew: true, diff: '@@ -0,0 +1,1 @@\n+if (ok) {\u2067 return true }' }],
      },
    })
    await h.page.locator('.engineering-os').getByText('Next ready task: Health route').waitFor()
    await panel().getByRole('button', { name: 'Run autonomously' }).click()
    await card().locator('.approval-commands').waitFor()
    expect(await card().locator('.approval-commands').textContent()).toBe(
      "node 'build.js --dry-run'  # build\necho ok⟨U+202E⟩⟨U+200B⟩  # say ok",
    )
    expect(await card().locator('.approval-file summary code').textContent()).toBe('src/⟨U+2066⟩a.js')
    expect(await card().locator('.diff-line code').last().textContent()).toBe('+if (ok) {⟨U+2067⟩ return true }')
    expect(await card().getByRole('note').allTextContents()).toEqual([
      'The command list holds 2 invisible or direction-changing characters, shown as ⟨U+…⟩.',
      'The diff holds 1 invisible or direction-changing character, shown as ⟨U+…⟩.',
    ])
  })

  it('the card shows once the cockpit above it has read again, and stays in place', async () => {
    await openPanel(h, 'R2', 600)
    await h.page.locator('.engineering-os').getByText('Next ready task: Health route').waitFor()
    // What the cockpit said, and where "Allow once" was, when the card was put in.
    await h.page.evaluate(() => {
      const w = window as unknown as Record<string, unknown>
      const seen = new MutationObserver(() => {
        const allow = [...document.querySelectorAll('.approval-card button')].find((b) => b.textContent === 'Allow once')
        if (!allow) return
        seen.disconnect()
        w.__atCard = { next: document.querySelector('.os-next')?.textContent, top: allow.getBoundingClientRect().top }
      })
      seen.observe(document.body, { childList: true, subtree: true })
    })
    await panel().getByRole('button', { name: 'Run autonomously' }).click()
    await card().getByText('Apply code changes?').waitFor()
    await new Promise((r) => setTimeout(r, 1500))
    const atCard = (await h.page.evaluate(() => (window as unknown as Record<string, unknown>).__atCard)) as {
      next: string
      top: number
    }
    expect(atCard.next).toBe('Decide the pending approval')
    const top = await card()
      .getByRole('button', { name: 'Allow once' })
      .evaluate((b) => b.getBoundingClientRect().top)
    expect(top).toBe(atCard.top)
  })

  it('the cockpit is busy from the render a task changes in until it has read again', async () => {
    const interrupted = { status: 'blocked', lastError: 'Interrupted before verification', attempts: 0, maxAttempts: 2 }
    await openPanel(h, 'R2', 0, {}, interrupted)
    await h.page.locator(".engineering-os[aria-busy='false']").getByText('Next ready task: Health route').waitFor()
    // Hold the cockpit's next reads, and note its busy state in the same frame the task's
    // state changes: a click computed in that frame lands where the cockpit will grow.
    await h.page.evaluate(() => {
      const w = window as unknown as Record<string, unknown>
      w.__holdCockpit = new Promise<void>((done) => (w.__releaseCockpit = done))
      window.confirm = () => true
      const seen = new MutationObserver(() => {
        if (document.querySelector('.engineering-plan > ol button')) return
        seen.disconnect()
        w.__busyWhenChanged = document.querySelector('.engineering-os')?.getAttribute('aria-busy')
      })
      seen.observe(document.body, { childList: true, subtree: true, characterData: true })
    })
    await h.page.getByRole('button', { name: 'Inspect and resume' }).click()
    await h.page.waitForFunction(() => (window as unknown as Record<string, unknown>).__busyWhenChanged !== undefined)
    expect(await h.page.evaluate(() => (window as unknown as Record<string, unknown>).__busyWhenChanged)).toBe('true')
    await h.page.evaluate(() => ((window as unknown as Record<string, () => void>).__releaseCockpit)())
    await h.page.locator(".engineering-os[aria-busy='false']").waitFor()
  })

  it('an R4 change is allowed once only after CONFIRM is typed', async () => {
    await openPanel(h, 'R4')
    await panel().getByRole('button', { name: 'Run autonomously' }).click()
    await card().getByText('This action is privileged or production. It can only be approved once. Type CONFIRM to proceed.').waitFor()
    const allow = card().getByRole('button', { name: 'Allow once' })
    expect(await card().getByRole('button').allTextContents()).toEqual(['Deny', 'Allow once'])
    expect(await allow.isDisabled()).toBe(true)
    await card().getByLabel('Type CONFIRM').fill('confirm')
    expect(await allow.isDisabled()).toBe(true)
    await card().getByLabel('Type CONFIRM').fill('CONFIRM')
    await allow.click()
    await panel().getByText('Objective complete: 1 task(s) done').waitFor()
    const decided = await calls(h.page, 'decide_pending_action')
    expect(decided[0].args).toEqual({ id: 'act1', approve: true, scope: 'once', confirmation: 'CONFIRM' })
  })
})

describe('by keyboard and with a screen reader', () => {
  it.each(['dark', 'light'])('axe finds no critical or serious violation on the panel, its card and its diff in the %s theme', async (theme) => {
    await h.page.addInitScript((t) => localStorage.setItem('brindlecot.theme', t), theme)
    await openPanel(h, 'R2')
    await panel().getByRole('button', { name: 'Run autonomously' }).click()
    await card().getByText('Apply code changes?').waitFor()
    const found: Record<string, unknown> = { card: await seriousViolations(h.page) }
    await card().getByRole('button', { name: 'Allow once' }).click()
    await panel().getByText('Objective complete: 1 task(s) done').waitFor()
    await panel().getByText('Change journal · 1').click()
    await panel().getByRole('button', { name: 'Diff' }).click()
    const diff = panel().getByRole('table', { name: 'Diff' })
    await diff.waitFor()
    // Each row of the diff holds its cells: the line number, the line and the review's finding on it.
    expect(await diff.getByRole('row').filter({ hasText: 'export const ok' }).getByRole('cell').allTextContents()).toEqual([
      '1',
      '+export const ok = 1',
      'low src/health.js:1 — The constant could use a clearer name.ExplainFix',
    ])
    found.diff = await seriousViolations(h.page)
    expect(found).toEqual({ card: [], diff: [] })
  })

  it('Deny on the card by keyboard moves focus to the composer, never <body>', async () => {
    await openPanel(h, 'R2')
    await panel().getByRole('button', { name: 'Run autonomously' }).click()
    await card().getByText('Apply code changes?').waitFor()
    await card().getByRole('button', { name: 'Deny' }).focus()
    await h.page.keyboard.press('Enter')
    await expect.poll(async () => card().count()).toBe(0)
    await expect
      .poll(() => h.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName))
      .toBe('Ask Brindlecot Vuzi')
  })
})

describe('screenshots', () => {
  const shots = process.env.BV_UI_SCREENSHOT_DIR ?? join(tmpdir(), 'bv-ui-screenshots')
  it.each(['dark', 'light'])('the panel, its cards and the cockpit at 900 px in the %s theme', async (theme) => {
    mkdirSync(shots, { recursive: true })
    await h.page.setViewportSize({ width: 900, height: 1100 })
    await h.page.addInitScript((t) => localStorage.setItem('brindlecot.theme', t), theme)
    for (const risk of ['R2', 'R4']) {
      await openPanel(h, risk)
      await panel().getByRole('button', { name: 'Run autonomously' }).click()
      await card().getByText('Apply code changes?').waitFor()
      await card().screenshot({ path: join(shots, `approval-${risk}-${theme}.png`) })
    }
    await h.page.locator('.engineering-os').screenshot({ path: join(shots, `cockpit-${theme}.png`) })
    await card().getByLabel('Type CONFIRM').fill('CONFIRM')
    await card().getByRole('button', { name: 'Allow once' }).click()
    await panel().getByText('Objective complete: 1 task(s) done').waitFor()
    await panel().getByText('Change journal · 1').click()
    await panel().getByRole('button', { name: 'Diff' }).click()
    await panel().locator('.diff-view').first().waitFor()
    // Tall enough for the whole panel, header included, to be in view.
    await h.page.setViewportSize({ width: 900, height: 2000 })
    await panel().screenshot({ path: join(shots, `run-panel-${theme}.png`) })
  })
})

// A benchmark, run on request: BV_UI_BENCH=1 npm run test:page -- e2e/run-panel.test.ts
describe.skipIf(!process.env.BV_UI_BENCH)('run panel figures (printed, not asserted)', () => {
  it('300 streamed events and a 2,000-line diff', async () => {
    await h.page.addInitScript(() => {
      type Fake = { send(ch: unknown, v: unknown): void }
      const w = window as unknown as Record<string, unknown>
      const diff = ['--- a/big.js', '+++ b/big.js', '@@ -1,1000 +1,1000 @@']
      for (let i = 0; i < 1000; i++) diff.push(`-const v${i} = ${i}`, `+const v${i} = ${i + 1}`)
      const ev = (i: number) => ({ id: `e${i}`, objectiveId: 'o1', taskId: 't1', kind: i % 7 ? 'task.progress' : 'validation.failed', summary: `Step ${i}\nline two`, detail: {}, createdAt: '' })
      const frames: number[] = []
      let last = performance.now()
      const tick = (now: number) => {
        frames.push(now - last)
        last = now
        requestAnimationFrame(tick)
      }
      requestAnimationFrame(tick)
      w.__frames = frames
      w.__BV_FAKE_OPTIONS__ = {
        data: {
          provider: { provider: 'ollama', available: true, detail: 'Ollama' },
          models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
          objectives: [{ id: 'o1', request: 'Big objective', workspacePath: '/srv/big', acceptanceCriteria: [] }],
          tasks: { o1: [{ id: 't1', title: 'Big task', status: 'pending' }] },
          sessions: [],
        },
        handlers: {
          list_engineering_events: () => [],
          list_pending_actions: () => [],
          objective_progress: () => ({ status: 'active', total: 1, complete: 0, failed: 0, modules: [] }),
          objective_worktree: () => null,
          list_changesets: () => [{ changesetId: 'big', taskId: 't1', files: ['big.js'], appliedAt: '', rolledBack: false }],
          changeset_diff: () => diff.join('\n'),
          list_checkpoints: () => [],
          get_project_brain: () => null,
          list_project_memory: () => [],
          project_resume: () => null,
          run_objective: async (args: { onEvent: unknown }, fake: Fake) => {
            for (let i = 0; i < 300; i++) fake.send(args.onEvent, ev(i))
            return { state: 'stopped', reason: 'Stopped by user; state was preserved' }
          },
        },
      }
    })
    await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
    await h.page.getByRole('button', { name: '◇ Big objective' }).click()
    await panel().waitFor()
    const measure = async (act: () => Promise<void>, done: () => Promise<void>) => {
      await h.page.evaluate(() => ((window as unknown as { __frames: number[] }).__frames.length = 0))
      const start = Date.now()
      await act()
      await done()
      const ms = Date.now() - start
      await new Promise((r) => setTimeout(r, 300))
      const frames = await h.page.evaluate(() => (window as unknown as { __frames: number[] }).__frames)
      return { ms, longestFrame: Math.round(Math.max(0, ...frames)) }
    }
    const events = await measure(
      () => panel().getByRole('button', { name: 'Run autonomously' }).click(),
      () => panel().getByText('Stopped by user; state was preserved').waitFor(),
    )
    await panel().getByText('Change journal · 1').click()
    const bigDiff = await measure(
      () => panel().getByRole('button', { name: 'Diff' }).click(),
      () => panel().getByText('Show 1603 more lines').waitFor(),
    )
    const all = await measure(
      () => panel().getByRole('button', { name: 'Show 1603 more lines' }).click(),
      () => panel().getByText('+const v999 = 1000').waitFor(),
    )
    console.log(JSON.stringify({ events300: events, diff400of2003: bigDiff, diffAll2003: all }))
  })
})
