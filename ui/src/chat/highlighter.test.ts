import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// A stand-in for the highlighting worker: the test says when its grammars are loaded and
// when it answers.
class FakeWorker {
  static all: FakeWorker[] = []
  onmessage: ((event: { data: unknown }) => void) | null = null
  onerror: (() => void) | null = null
  posted: { id: number; code: string }[] = []
  ended = false
  constructor() {
    FakeWorker.all.push(this)
  }
  postMessage(message: { id: number; code: string }) {
    this.posted.push(message)
  }
  terminate() {
    this.ended = true
  }
  ready() {
    this.onmessage?.({ data: { ready: true } })
  }
  answer(tree: unknown) {
    const job = this.posted.at(-1)!
    this.onmessage?.({ data: { id: job.id, tree } })
  }
}

const TREE = { type: 'root', children: [] }

async function highlighter() {
  vi.resetModules()
  return import('./highlighter')
}

beforeEach(() => {
  FakeWorker.all = []
  vi.useFakeTimers()
  vi.stubGlobal('Worker', FakeWorker)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('code highlighting time', () => {
  it('starts when the worker is ready, not while it loads', async () => {
    const { highlightLater, highlightBudgetMs } = await highlighter()
    const done = vi.fn()
    highlightLater('ts', 'let x = 1', done)
    // A busy machine takes longer than the whole budget to load the grammars.
    vi.advanceTimersByTime(3 * highlightBudgetMs(9))
    const [worker] = FakeWorker.all
    expect(worker.ended).toBe(false)
    worker.ready()
    vi.advanceTimersByTime(highlightBudgetMs(9) - 1)
    worker.answer(TREE)
    expect(done).toHaveBeenCalledWith(TREE)
  })

  it('tries a block past its time once more when the page is idle, then leaves it plain', async () => {
    const { highlightLater, highlightBudgetMs, RETRY_WITHOUT_IDLE_MS } = await highlighter()
    const slow = vi.fn()
    const after = vi.fn()
    highlightLater('c', 'if if', slow)
    highlightLater('ts', 'let y', after)
    FakeWorker.all[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(5))
    expect(FakeWorker.all[0].ended).toBe(true)
    expect(slow).not.toHaveBeenCalled()
    // The next block goes on in a new worker meanwhile.
    FakeWorker.all[1].ready()
    FakeWorker.all[1].answer(TREE)
    expect(after).toHaveBeenCalledWith(TREE)

    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    expect(FakeWorker.all[1].posted.at(-1)?.code).toBe('if if')
    vi.advanceTimersByTime(highlightBudgetMs(5))
    expect(slow).toHaveBeenCalledWith(null)
    vi.advanceTimersByTime(10 * RETRY_WITHOUT_IDLE_MS)
    expect(FakeWorker.all.flatMap((w) => w.posted).filter((j) => j.code === 'if if')).toHaveLength(2)
  })

  it('a second try that finishes in time is drawn', async () => {
    const { highlightLater, highlightBudgetMs, RETRY_WITHOUT_IDLE_MS } = await highlighter()
    const done = vi.fn()
    highlightLater('c', 'int x;', done)
    FakeWorker.all[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(6))
    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    FakeWorker.all[1].ready()
    FakeWorker.all[1].answer(TREE)
    expect(done).toHaveBeenCalledWith(TREE)
  })

  it('a withdrawn block is not tried again', async () => {
    const { highlightLater, highlightBudgetMs, RETRY_WITHOUT_IDLE_MS } = await highlighter()
    const done = vi.fn()
    const withdraw = highlightLater('c', 'if if', done)
    FakeWorker.all[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(5))
    withdraw()
    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    expect(FakeWorker.all).toHaveLength(1)
    expect(done).not.toHaveBeenCalled()
  })
})
