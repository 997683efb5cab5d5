// One worker turns every answer's Markdown into trees, a request at a time. Each request has
// a time budget in proportion to the answer's size, counted from when the worker is ready
// and set from how fast it parsed a sample of ordinary Markdown then;
// past it the worker is ended (which stops the parser wherever it is) and the answer stays
// plain text. While a request runs, a view's newer text waits, and only its latest is sent.
import type { AnswerReply, AnswerRequest } from './answer.worker'
import type { AnswerPiece } from './answerTree'

/**
 * Time for one answer of `length` characters, given how long the worker took a character of
 * ordinary Markdown when it started: three times that, so the budget follows the machine and
 * its load rather than a guess at either.
 */
export const answerBudgetMs = (length: number, msPerChar: number) => 300 + 3 * length * Math.max(msPerChar, 0.002)

/**
 * What a view hears about request `id`: some pieces of its answer, in order, or null when
 * its answer ran out of time or the worker failed.
 */
export type PiecesListener = (id: number, pieces: (AnswerPiece | number)[] | null, done: boolean) => void

interface Job {
  view: number
  base: () => number
  text: string
  listener: PiecesListener
}

const waiting: Job[] = []
let worker: Worker | null = null
let ready = false
let msPerChar = 0
let running: { id: number; job: Job; timer?: ReturnType<typeof setTimeout> } | null = null
let lastId = 0
let lastView = 0

function stopWorker() {
  worker?.terminate()
  worker = null
  ready = false
}

function fail(id: number) {
  if (running?.id !== id) return
  const { job } = running
  running = null
  stopWorker()
  job.listener(id, null, true)
  next()
}

function startTimer() {
  if (!running || running.timer || !ready) return
  const { id } = running
  running.timer = setTimeout(() => fail(id), answerBudgetMs(running.job.text.length, msPerChar))
}

function startWorker(): Worker {
  const w = new Worker(new URL('./answer.worker.ts', import.meta.url), { type: 'module' })
  w.onmessage = (event: MessageEvent<AnswerReply | { ready: true; msPerChar: number }>) => {
    if ('ready' in event.data) {
      ready = true
      msPerChar = event.data.msPerChar
      startTimer()
      return
    }
    const { id, pieces, done } = event.data
    if (running?.id !== id) return
    const { job } = running
    if (done) {
      clearTimeout(running.timer)
      running = null
    }
    job.listener(id, pieces, done)
    if (done) next()
  }
  w.onerror = () => fail(running?.id ?? 0)
  return w
}

function next() {
  if (running || !waiting.length) return
  const job = waiting.shift()!
  worker ??= startWorker()
  const id = ++lastId
  running = { id, job }
  startTimer()
  worker.postMessage({ id, view: job.view, base: job.base(), text: job.text } satisfies AnswerRequest)
}

/** A new view's number: the worker keeps what it last sent each view. */
export const newView = () => ++lastView

/**
 * Asks for the trees of `text`'s pieces for `view`; `base` tells, when it is sent, which request's pieces the view holds (0 for none).
 * The listener hears them in one or more parts; a request still waiting is replaced by the
 * view's next. The returned function withdraws the request.
 */
export function parseAnswer(view: number, base: () => number, text: string, listener: PiecesListener): () => void {
  const job: Job = { view, base, text, listener }
  const at = waiting.findIndex((j) => j.view === view)
  if (at >= 0) waiting.splice(at, 1, job)
  else waiting.push(job)
  next()
  return () => {
    const i = waiting.indexOf(job)
    if (i >= 0) waiting.splice(i, 1)
    job.listener = () => {}
  }
}

/** Lets the worker drop what it keeps for a view that is gone. */
export function forgetView(view: number) {
  worker?.postMessage({ forget: view })
}
