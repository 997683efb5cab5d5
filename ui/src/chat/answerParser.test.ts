import { describe, expect, it, vi } from 'vitest'
import { FakeWorker, useFakeWorkers } from '../testing/fakeWorker'
import type { AnswerRequest } from './answer.worker'

// A stand-in for the answer worker: the test says how fast it measured the machine and what
// it answers.
class AnswerWorker extends FakeWorker<AnswerRequest> {
  ready(msPerChar: number) {
    this.reply({ ready: true, msPerChar })
  }
  answer(texts: string[], done: boolean) {
    const { id } = this.posted.at(-1)!
    this.reply({ id, pieces: texts.map((text) => ({ text, tree: null })), done })
  }
}
const workers = useFakeWorkers(AnswerWorker)

const TEXT = 'a'.repeat(50_000)

async function parser() {
  vi.resetModules()
  return import('./answerParser')
}

/** Every piece text the listener heard, and whether it heard that the answer ran out. */
function listen() {
  const heard: string[] = []
  const state = { failed: false, done: false }
  const listener = (_: number, pieces: ({ text: string } | number)[] | null, done: boolean) => {
    if (!pieces) state.failed = true
    else for (const p of pieces) heard.push(typeof p === 'number' ? `#${p}` : p.text)
    state.done ||= done
  }
  return { heard, state, listener }
}

describe('an answer past its time budget', () => {
  it('stays plain when the machine is as fast as when the budget was set', async () => {
    const { parseAnswer, newView, answerBudgetMs } = await parser()
    const { state, listener } = listen()
    parseAnswer(newView(), () => 0, TEXT, listener)
    workers[0].ready(0.01)
    vi.advanceTimersByTime(answerBudgetMs(TEXT.length, 0.01))
    expect(workers[0].ended).toBe(true)
    // The machine measured again: a little slower, within the sample's spread.
    workers[1].ready(0.012)
    expect(state.failed).toBe(true)
    expect(workers[1].posted).toHaveLength(0)
  })

  it('is tried once more when the machine slowed, the pieces already heard not repeated', async () => {
    const { parseAnswer, newView, answerBudgetMs } = await parser()
    const { heard, state, listener } = listen()
    parseAnswer(newView(), () => 0, TEXT, listener)
    workers[0].ready(0.01)
    workers[0].answer(['one', 'two'], false)
    vi.advanceTimersByTime(answerBudgetMs(TEXT.length, 0.01))
    // Three times slower now: the second try gets the budget of that speed.
    workers[1].ready(0.03)
    expect(state.failed).toBe(false)
    expect(workers[1].posted.map((r) => r.text)).toEqual([TEXT])
    vi.advanceTimersByTime(answerBudgetMs(TEXT.length, 0.03) - 1)
    workers[1].answer(['one'], false)
    workers[1].answer(['two', 'three'], true)
    expect(heard).toEqual(['one', 'two', 'three'])
    expect(state).toEqual({ failed: false, done: true })
  })

  it('is tried once more when it is short, the machine as fast; then no more', async () => {
    const { parseAnswer, newView, answerBudgetMs } = await parser()
    const { state, listener } = listen()
    // A one-line answer whose worker was kept waiting past the fixed allowance.
    parseAnswer(newView(), () => 0, 'Done.', listener)
    workers[0].ready(0.01)
    vi.advanceTimersByTime(answerBudgetMs(5, 0.01))
    workers[1].ready(0.01)
    expect(state.failed).toBe(false)
    expect(workers[1].posted.map((r) => r.text)).toEqual(['Done.'])
    vi.advanceTimersByTime(answerBudgetMs(5, 0.01))
    expect(state.failed).toBe(true)
    expect(workers).toHaveLength(2)
  })

  it('gets no third try', async () => {
    const { parseAnswer, newView, answerBudgetMs } = await parser()
    const { state, listener } = listen()
    parseAnswer(newView(), () => 0, TEXT, listener)
    workers[0].ready(0.01)
    vi.advanceTimersByTime(answerBudgetMs(TEXT.length, 0.01))
    workers[1].ready(0.03)
    vi.advanceTimersByTime(answerBudgetMs(TEXT.length, 0.03))
    expect(state.failed).toBe(true)
    expect(workers[1].ended).toBe(true)
    // The next answer starts a new worker as before.
    const next = listen()
    parseAnswer(newView(), () => 0, 'b', next.listener)
    expect(workers).toHaveLength(3)
    expect(workers[2].posted.map((r) => r.text)).toEqual(['b'])
  })
})
