// The objective run panel against the fake shell: a run that stops for an approval, the
// decision on the card, and the run that starts again by itself.
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, usePages, type Harness } from './harness'

const h = usePages()

const objective = { id: 'o1', request: 'Add a health route', workspacePath: '/srv/api', acceptanceCriteria: ['GET /health answers'] }
const tasks = [{ id: 't1', title: 'Health route', status: 'pending', preferredRole: 'fast', risk: 'R2', dependencies: [] }]

async function openPanel(h: Harness, risk: string) {
  await h.page.addInitScript(
    ({ data, risk }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      type Args = Record<string, unknown>
      const w = window as unknown as Record<string, unknown>
      const list = data.tasks.o1 as { id: string; status: string }[]
      const events: unknown[] = []
      let pending: Record<string, unknown>[] = []
      let runs = 0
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
        list_changesets: () => [],
        list_checkpoints: () => [],
        get_project_brain: () => null,
        list_project_memory: () => [],
        project_resume: () => ({
          nextAction: pending.length ? 'Decide the pending approval' : 'Next ready task: Health route',
          changedFiles: [],
          pendingApprovals: pending.map((p) => p.reason),
        }),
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
          fake.send(args.onEvent, event('task.completed', 'Completed: Health route'))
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
      data: {
        provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
        models: [{ name: 'qwen2.5-coder:7b', size: 1, modified_at: null, digest: null }],
        objectives: [objective],
        tasks: { o1: JSON.parse(JSON.stringify(tasks)) },
        sessions: [],
      },
    },
  )
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await h.page.getByRole('button', { name: '◇ Add a health route' }).click()
  await panel().waitFor()
}

const panel = () => h.page.getByRole('region', { name: 'Objective run' })
const card = () => h.page.getByRole('alertdialog')

describe('objective run panel', () => {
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
    await h.page.locator('.engineering-os').getByText('1 approval(s) need your decision').waitFor()

    await card().getByRole('button', { name: 'Allow once' }).click()
    await panel().getByText('Objective complete: 1 task(s) done').waitFor()
    await expect.poll(async () => card().count()).toBe(0)
    const decided = await calls(h.page, 'decide_pending_action')
    expect(decided.map((c) => c.args)).toEqual([{ id: 'act1', approve: true, scope: 'once', confirmation: null }])
    const runs = await calls(h.page, 'run_objective')
    expect(runs).toHaveLength(2)
    expect(runs[0].args.maxSteps).toBe(80)
    await panel().getByText('Engineering timeline · 4 events').waitFor()
    await panel().getByText('Done', { exact: true }).waitFor()
    await h.page.getByRole('region', { name: 'Engineering plan' }).getByText('fast · R2 · complete').waitFor()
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
