import { describe, expect, it } from 'vitest'
import { cutObservedError, taskAction, taskMeta, type BoardTask } from './board'
import { NO_MODEL, workOnNextTask, type RunnerBackend, type RunnerView, type Step } from './runner'

const INTERRUPTED = 'Interrupted before verification; inspect the workspace before resuming'

describe('task meta line', () => {
  const first: BoardTask = { id: 'a', title: 'Parse the input' }
  it.each<[string, BoardTask, string]>([
    ['all parts', { id: 'b', module: 'cli', preferredRole: 'smart', complexity: 3, risk: 'R2', status: 'pending', dependencies: ['a'] },
      'cli · smart · complexity 3 · R2 · pending · after Parse the input'],
    ['no module, complexity 0, no risk', { id: 'b', module: '', preferredRole: 'fast', complexity: 0, risk: '', status: 'active' },
      'fast · active'],
    ['a dependency not in the list', { id: 'b', preferredRole: 'fast', risk: 'R1', status: 'pending', dependencies: ['a', 'gone'] },
      'fast · R1 · pending · after Parse the input, prior task'],
  ])('%s', (_, task, expected) => expect(taskMeta(task, [first, task])).toBe(expected))
})

describe('the one button of a task', () => {
  it.each<[string, Partial<BoardTask>, string | null]>([
    ['interrupted with attempts left', { status: 'blocked', lastError: INTERRUPTED, attempts: 1, maxAttempts: 2 }, 'resume'],
    ['interrupted, missing counts read as 0 of 2', { status: 'blocked', lastError: INTERRUPTED }, 'resume'],
    ['interrupted, attempts used up', { status: 'blocked', lastError: INTERRUPTED, attempts: 2, maxAttempts: 2 }, null],
    ['interrupted, missing maximum is 2', { status: 'blocked', lastError: INTERRUPTED, attempts: 2 }, null],
    ['blocked for another reason', { status: 'blocked', lastError: 'Another task holds a lock' }, 'reopen'],
    ['blocked without an error', { status: 'blocked' }, 'reopen'],
    ['failed', { status: 'failed', lastError: INTERRUPTED }, 'reopen'],
    ['cancelled', { status: 'cancelled' }, null],
    ['pending', { status: 'pending' }, null],
    ['complete', { status: 'complete' }, null],
  ])('%s', (_, fields, expected) => expect(taskAction({ id: 't', ...fields })).toBe(expected))
})

describe('the stored error cut', () => {
  const bytes = (s: string) => new TextEncoder().encode(s).length
  it('cuts 4,000 astral characters to 8,000 bytes on a character boundary', () => {
    const cut = cutObservedError('😀'.repeat(4000))
    expect(bytes(cut)).toBe(8000)
    expect(cut).toBe('😀'.repeat(2000))
  })
  it('cuts by characters first', () => {
    expect(cutObservedError('x'.repeat(5000))).toBe('x'.repeat(4000))
    expect(cutObservedError('é'.repeat(4500))).toBe('é'.repeat(4000))
  })
  it('stops before a character that would cross the byte bound', () => {
    const cut = cutObservedError('a' + '語'.repeat(3000))
    expect(bytes(cut)).toBeLessThanOrEqual(8000)
    expect(cut).toBe('a' + '語'.repeat(2666))
  })
})

// The runner against a scripted backend and a recording view.
function harness(opts: {
  tasks?: BoardTask[]
  model?: string
  installed?: string[]
  claim?: () => Promise<BoardTask | null>
  run?: (model: string) => Promise<Record<string, unknown> | null>
  fail?: () => Promise<unknown>
  cancel?: () => Promise<unknown>
  list?: () => Promise<BoardTask[]>
}) {
  const calls: string[] = []
  const steps: Step[] = []
  const state = { answer: '', planned: null as string | null, tasks: opts.tasks ?? [], request: '', workspace: '' }
  const backend: RunnerBackend = {
    claimNext: async (id) => {
      calls.push(`claim ${id}`)
      return opts.claim ? opts.claim() : { id: 't1', title: 'Task one', status: 'active' }
    },
    runTask: async (model, _text, ws, taskId) => {
      calls.push(`run ${model} ${ws} ${taskId}`)
      return opts.run ? opts.run(model) : { answer: 'done', proposal: null, commandProposal: null }
    },
    failTask: async (id, error) => {
      calls.push(`fail ${id} ${error.length}`)
      return opts.fail ? opts.fail() : 'pending'
    },
    cancelRunning: async (id) => {
      calls.push(`cancel ${id}`)
      return opts.cancel ? opts.cancel() : null
    },
    listTasks: async (id) => {
      calls.push(`list ${id}`)
      return opts.list ? opts.list() : [{ id: 't1', status: 'pending' }]
    },
  }
  const view: RunnerView = {
    objective: { id: 'o1', request: 'Add a feature', workspacePath: '/ws' },
    tasks: state.tasks,
    selectedModel: opts.model ?? 'qwen2.5-coder:7b',
    installedModels: opts.installed ?? [],
    startActivity: (s) => steps.splice(0, steps.length, s),
    addActivity: (s) => steps.push(s),
    setAnswer: (a) => (state.answer = a),
    setRequest: (r) => (state.request = r),
    setWorkspace: (w) => (state.workspace = w),
    putTask: (t) => (state.tasks = [...state.tasks.filter((x) => x.id !== t.id), t]),
    setTasks: (t) => (state.tasks = t),
    setPlannedTask: (id) => (state.planned = id),
    clearEvidence: () => calls.push('clear evidence'),
    takeResult: () => calls.push('take result'),
  }
  return { backend, view, calls, steps, state, run: () => workOnNextTask(backend, view) }
}

describe('working on the next ready task', () => {
  it('runs an active task again without a claim', async () => {
    const h = harness({ tasks: [{ id: 'a1', title: 'Already active', status: 'active' }] })
    await h.run()
    expect(h.calls).toEqual(['clear evidence', 'run qwen2.5-coder:7b /ws a1', 'take result'])
    expect(h.state.planned).toBe('a1')
    expect(h.state.answer).toBe('done')
    expect(h.state.request).toBe('Already active')
    expect(h.steps.map((s) => `${s.label}: ${s.detail}`)).toEqual([
      'Starting planned task: Add a feature',
      'Task response ready: Review the response',
    ])
  })

  it('starts nothing when the user stays where a command runs in the terminal, and asks about the objective\'s workspace', async () => {
    for (const stay of [true, false]) {
      const h = harness({ tasks: [{ id: 'a1', title: 'Already active', status: 'active' }] })
      const asked: string[] = []
      h.view.mayChangeWorkspace = async (path) => {
        asked.push(path)
        return !stay
      }
      await h.run()
      expect(asked).toEqual(['/ws'])
      expect(h.calls.some((c) => c.startsWith('run '))).toBe(!stay)
      expect(h.state.workspace).toBe(stay ? '' : '/ws')
      expect(h.steps.length > 0).toBe(!stay)
    }
  })

  it('ends with "No ready task" when nothing can be claimed', async () => {
    const h = harness({ claim: async () => null })
    await h.run()
    expect(h.calls).toEqual(['claim o1'])
    expect(h.steps.at(-1)).toEqual({
      label: 'No ready task',
      detail: 'Dependencies or retry limits prevent the next step',
      tone: 'neutral',
    })
    expect(h.state.planned).toBeNull()
  })

  it.each([
    ['a stop gives the attempt back', 'Task stopped by user', 'pending', 'cancel t1', 'Stopped without using a retry'],
    ['another failure spends it', 'The model answered nonsense', 'pending', 'fail t1 27', 'Task can be retried'],
    ['the last attempt', 'The model answered nonsense', 'failed', 'fail t1 27', 'Retry limit reached'],
  ])('%s', async (_, error, status, release, label) => {
    const h = harness({ run: async () => Promise.reject(error), fail: async () => status })
    await h.run()
    expect(h.calls).toEqual(['claim o1', 'clear evidence', 'run qwen2.5-coder:7b /ws t1', release, 'list o1'])
    expect(h.steps.at(-1)).toEqual({ label, detail: error, tone: 'neutral' })
    expect(h.state.planned).toBeNull()
    expect(h.state.tasks).toEqual([{ id: 't1', status: 'pending' }])
    expect(h.state.answer).toBe(`I couldn't advance this planned task: ${error}`)
  })

  it('sends a long error cut to its bound', async () => {
    const h = harness({ run: async () => Promise.reject('😀'.repeat(5000)) })
    await h.run()
    expect(h.calls).toContain('fail t1 4000') // 2,000 astral characters are 4,000 UTF-16 units
  })

  it('reports a failed release as needing recovery', async () => {
    const h = harness({ run: async () => Promise.reject('broken'), fail: async () => Promise.reject('Task is not active') })
    await h.run()
    expect(h.steps.at(-1)).toEqual({ label: 'Task needs recovery', detail: 'broken · Task is not active', tone: 'neutral' })
    expect(h.state.planned).toBe('t1')
  })

  it('a refused claim stops before any task was taken', async () => {
    const h = harness({ claim: async () => Promise.reject('Finish or resolve the active task before starting another') })
    await h.run()
    expect(h.calls).toEqual(['claim o1'])
    expect(h.steps.at(-1)?.label).toBe('Planned task stopped')
  })

  it('fails a taken task when no model is selected', async () => {
    const h = harness({ model: '' })
    await h.run()
    expect(h.calls).toEqual(['claim o1', 'clear evidence', `fail t1 ${NO_MODEL.length}`, 'list o1'])
    expect(h.state.answer).toBe(`I couldn't advance this planned task: ${NO_MODEL}`)
  })

  describe('one model fallback', () => {
    const unusable = 'The local model did not return a usable answer or action after three attempts: no JSON'
    it('retries once with gpt-oss:20b', async () => {
      const h = harness({
        model: 'deepcoder:14b',
        installed: ['deepcoder:14b', 'gpt-oss:20b'],
        run: async (model) => (model === 'deepcoder:14b' ? Promise.reject(unusable) : { answer: 'ok', proposal: { id: 'e' } }),
      })
      await h.run()
      expect(h.calls.filter((c) => c.startsWith('run'))).toEqual(['run deepcoder:14b /ws t1', 'run gpt-oss:20b /ws t1'])
      expect(h.steps.map((s) => s.label)).toContain('Switching local model')
      expect(h.steps.at(-1)).toEqual({ label: 'Task response ready', detail: 'Edit awaits approval' })
    })
    it.each([
      ['another model', 'qwen2.5-coder:7b', ['gpt-oss:20b'], unusable],
      ['gpt-oss:20b not installed', 'deepcoder:14b', ['deepcoder:14b'], unusable],
      ['another failure', 'deepcoder:14b', ['gpt-oss:20b'], 'Planned task must be active before execution'],
    ])('no fallback for %s', async (_, model, installed, error) => {
      const h = harness({ model, installed, run: async () => Promise.reject(error) })
      await h.run()
      expect(h.calls.filter((c) => c.startsWith('run'))).toHaveLength(1)
    })
    it('happens at most once', async () => {
      const h = harness({ model: 'deepcoder:14b', installed: ['gpt-oss:20b'], run: async () => Promise.reject(unusable) })
      await h.run()
      expect(h.calls.filter((c) => c.startsWith('run'))).toHaveLength(2)
      expect(h.steps.at(-1)?.label).toBe('Task can be retried')
    })
  })
})
