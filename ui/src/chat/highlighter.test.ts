import { describe, expect, it, vi } from 'vitest'
import { FakeWorker, useFakeWorkers } from '../testing/fakeWorker'

// A stand-in for the highlighting worker: the test says when its grammars are loaded and
// when it answers.
class HighlightWorker extends FakeWorker<{ id: number; code: string }> {
  ready() {
    this.reply({ ready: true })
  }
  answer(tree: unknown) {
    const job = this.posted.at(-1)!
    this.reply({ id: job.id, tree })
  }
}

const workers = useFakeWorkers(HighlightWorker)

const TREE = { type: 'root', children: [] }

async function highlighter() {
  vi.resetModules()
  return import('./highlighter')
}

describe('code highlighting time', () => {
  it('starts when the worker is ready, not while it loads', async () => {
    const { highlightLater, highlightBudgetMs } = await highlighter()
    const done = vi.fn()
    highlightLater('ts', 'let x = 1', done)
    // A busy machine takes longer than the whole budget to load the grammars.
    vi.advanceTimersByTime(3 * highlightBudgetMs(9))
    const [worker] = workers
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
    workers[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(5))
    expect(workers[0].ended).toBe(true)
    expect(slow).not.toHaveBeenCalled()
    // The next block goes on in a new worker meanwhile.
    workers[1].ready()
    workers[1].answer(TREE)
    expect(after).toHaveBeenCalledWith(TREE)

    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    expect(workers[1].posted.at(-1)?.code).toBe('if if')
    vi.advanceTimersByTime(highlightBudgetMs(5))
    expect(slow).toHaveBeenCalledWith(null)
    vi.advanceTimersByTime(10 * RETRY_WITHOUT_IDLE_MS)
    expect(workers.flatMap((w) => w.posted).filter((j) => j.code === 'if if')).toHaveLength(2)
  })

  it('a second try that finishes in time is drawn', async () => {
    const { highlightLater, highlightBudgetMs, RETRY_WITHOUT_IDLE_MS } = await highlighter()
    const done = vi.fn()
    highlightLater('c', 'int x;', done)
    workers[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(6))
    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    workers[1].ready()
    workers[1].answer(TREE)
    expect(done).toHaveBeenCalledWith(TREE)
  })

  it('a withdrawn block is not tried again', async () => {
    const { highlightLater, highlightBudgetMs, RETRY_WITHOUT_IDLE_MS } = await highlighter()
    const done = vi.fn()
    const withdraw = highlightLater('c', 'if if', done)
    workers[0].ready()
    vi.advanceTimersByTime(highlightBudgetMs(5))
    withdraw()
    vi.advanceTimersByTime(RETRY_WITHOUT_IDLE_MS)
    expect(workers).toHaveLength(1)
    expect(done).not.toHaveBeenCalled()
  })
})
