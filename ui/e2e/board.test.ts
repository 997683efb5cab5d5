// The engineering board against the fake shell: opening a saved plan, the step-by-step
// runner, a stop that gives the attempt back, and the one model fallback.
import { describe, expect, it } from 'vitest'
import { calls, gotoLive, usePages, type Harness } from './harness'

const h = usePages()

const model = (name: string) => ({ name, size: 1, modified_at: null, digest: null })
const objective = {
  id: 'o1',
  request: 'Add dark mode',
  workspacePath: '/srv/site',
  acceptanceCriteria: ['Theme follows the system'],
}
const tasks = [
  { id: 't1', title: 'Palette tokens', status: 'complete', preferredRole: 'fast', risk: 'R2', dependencies: [] },
  {
    id: 't2',
    title: 'Theme switch',
    status: 'pending',
    module: 'ui',
    preferredRole: 'smart',
    complexity: 2,
    risk: 'R2',
    dependencies: ['t1'],
    acceptanceCriteria: ['Switch persists'],
  },
]

type Scenario = 'stoppable' | 'fallback'

async function openBoard(h: Harness, scenario: Scenario, models: string[]) {
  await h.page.addInitScript(
    ({ scenario, data }) => {
      type Fake = { send(ch: unknown, v: unknown): void }
      type Args = Record<string, unknown>
      const w = window as unknown as Record<string, unknown>
      const handlers: Record<string, (args: Args, fake: Fake) => unknown> = {}
      const list = data.tasks as { id: string; status: string }[]
      handlers.list_engineering_tasks = () => JSON.parse(JSON.stringify(list))
      handlers.claim_next_engineering_task = () => {
        const next = list.find((t) => t.status === 'pending')
        if (!next) return null
        next.status = 'active'
        return { ...next }
      }
      handlers.cancel_running_engineering_task = (args) => {
        const task = list.find((t) => t.id === args.taskId)
        if (task) task.status = 'pending'
        return null
      }
      handlers.fail_engineering_task = (args) => {
        const task = list.find((t) => t.id === args.taskId)
        if (task) task.status = 'pending'
        return 'pending'
      }
      if (scenario === 'stoppable') {
        let stop: (() => void) | null = null
        handlers.run_task = (args, fake) =>
          new Promise((_resolve, reject) => {
            fake.send(args.onProgress, { action: 'answer_delta', path: '', result: 'Working on it' })
            stop = () => reject('Task stopped by user')
          })
        handlers.stop_task = () => {
          stop?.()
          return true
        }
      }
      if (scenario === 'fallback') {
        handlers.run_task = async (args) => {
          if (args.modelName === 'deepcoder:14b')
            throw 'The local model did not return a usable answer or action after three attempts: no JSON'
          return { answer: 'Edited the theme switch', proposal: null, commandProposal: null }
        }
      }
      w.__BV_FAKE_OPTIONS__ = { data, handlers }
    },
    {
      scenario,
      data: {
        provider: { provider: 'ollama', available: true, detail: 'Ollama 0.12.3' },
        models: models.map(model),
        objectives: [objective],
        tasks: JSON.parse(JSON.stringify(tasks)),
        sessions: [
          {
            id: 's1',
            workspacePath: '/srv/site',
            modelName: models[0],
            task: 'Earlier question',
            answer: 'Earlier answer',
            createdAt: '2026-01-01T00:00:00Z',
            projectId: null,
          },
        ],
      },
    },
  )
  await gotoLive(h.page, `${h.fakeUrl}?accepted=1`)
  await h.page.locator('.model-pill').getByText(models.includes('gpt-oss:20b') ? 'gpt-oss:20b' : models[0]).waitFor()
}

const board = () => h.page.getByRole('region', { name: 'Engineering plan' })
const activity = async () => {
  await h.page.locator('.work-list summary').click()
  return h.page.locator('.work-list')
}

describe('engineering board', () => {
  it('opens a plan, works on the next task and gives the attempt back on a stop', async () => {
    await openBoard(h, 'stoppable', ['gpt-oss:20b'])
    await h.page.getByRole('button', { name: '◇ Add dark mode' }).click()
    await board().getByText('2 tasks · saved locally').waitFor()
    await board().getByText('ui · smart · complexity 2 · R2 · pending · after Palette tokens').waitFor()
    await board().getByText('Acceptance: Theme follows the system').waitFor()
    // The answer's text is drawn once its Markdown is parsed.
    await expect.poll(() => h.page.locator('.conversation').textContent()).toContain('Saved engineering plan')

    await board().getByRole('button', { name: 'Work on next ready task' }).click()
    await h.page.locator('.conversation').getByText('Working on it').waitFor()
    // While the task runs, a second click could only be ignored.
    expect(await board().getByRole('button', { name: 'Work on next ready task' }).isDisabled()).toBe(true)
    const run = (await calls(h.page, 'run_task'))[0].args
    expect(run).toMatchObject({ modelName: 'gpt-oss:20b', workspacePath: '/srv/site', engineeringTaskId: 't2' })
    expect(run.task).toContain('Current planned task: Theme switch\nAcceptance criteria:\n- Switch persists')

    await h.page.getByRole('button', { name: 'Stop task' }).click()
    await (await activity()).getByText('Stopped without using a retry').waitFor()
    expect((await calls(h.page, 'cancel_running_engineering_task')).map((c) => c.args)).toEqual([{ taskId: 't2' }])
    expect(await calls(h.page, 'fail_engineering_task')).toHaveLength(0)
    await board().getByText('ui · smart · complexity 2 · R2 · pending · after Palette tokens').waitFor()
    // The answer's text is drawn once its Markdown is parsed.
    await expect.poll(() => h.page.locator('.conversation').textContent()).toContain(
      "I couldn't advance this planned task: Task stopped by user",
    )
  })

  it('retries once with gpt-oss:20b when deepcoder:14b gives no usable action', async () => {
    await openBoard(h, 'fallback', ['deepcoder:14b', 'gpt-oss:20b'])
    // Opening the saved conversation selects its model.
    await h.page.getByRole('button', { name: /Earlier question/ }).first().click()
    await h.page.locator('.model-pill').getByText('deepcoder:14b').waitFor()
    await h.page.getByRole('button', { name: '◇ Add dark mode' }).click()
    await board().getByRole('button', { name: 'Work on next ready task' }).click()
    await h.page.locator('.conversation').getByText('Edited the theme switch').waitFor()
    expect((await calls(h.page, 'run_task')).map((c) => c.args.modelName)).toEqual(['deepcoder:14b', 'gpt-oss:20b'])
    const steps = await activity()
    await steps.getByText('Switching local model').waitFor()
    await steps.getByText('Task response ready').waitFor()
    expect(await calls(h.page, 'fail_engineering_task')).toHaveLength(0)
  })
})
