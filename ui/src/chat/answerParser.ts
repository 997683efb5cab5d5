// One worker turns every answer's Markdown into trees, a request at a time. Each request has
// a time budget in proportion to the answer's size, counted from when the worker is ready
// and set from how fast it parsed a sample of ordinary Markdown then;
// past it the worker is ended (which stops the parser wherever it is) and the answer stays
// plain text. The machine's load can rise after the sample: a new worker measures it again,
// and when it now parses markedly slower, or the answer is short, the answer is tried once
// more with the budget that speed gives. While a request runs, a view's newer text waits,
// and only its latest is sent.
import type { AnswerReply, AnswerRequest } from './answer.worker'
import type { AnswerPiece } from './answerTree'

/** The part of every budget that does not grow with the answer. */
const FIXED_MS = 300

/**
 * Time for one answer of `length` characters, given how long the worker took a character of
 * ordinary Markdown when it started: three times that, so the budget follows the machine and
 * its load rather than a guess at either.
 */
export const answerBudgetMs = (length: number, msPerChar: number) => FIXED_MS + 3 * length * Math.max(msPerChar, 0.002)

/**
 * How much longer the budget measured again after a request ran out must be for the request
 * to be tried once more. Two fresh workers' samples differ by up to about 1.5 on a steady
 * machine (their parser is still being compiled), so an answer that costs more than its size
 * only gets a second budget when the machine slowed.
 */
export const SLOWER_MACHINE = 2

/**
 * A budget under this is mostly its fixed part: a short answer running out of it says the
 * worker was kept waiting (a machine busy for a moment), not that the answer costs much, and
 * a second try costs as little. So such an answer always gets its second try.
 */
const SHORT_BUDGET_MS = 2 * FIXED_MS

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
interface Running {
  id: number
  job: Job
  timer?: ReturnType<typeof setTimeout>
  /** The budget its timer was set to, once set. */
  budget?: number
  /** Pieces the listener heard of this answer, and how many of the next replies repeat. */
  heard: number
  repeated: number
  /** Set once it ran out of time: a new worker is measuring the machine before a second try. */
  again?: boolean
  /** Whether the worker was asked for it. */
  sent: boolean
}

let running: Running | null = null
let lastId = 0
let lastView = 0

function stopWorker() {
  worker?.terminate()
  worker = null
  ready = false
}

function fail(id: number, timedOut = false) {
  if (running?.id !== id) return
  const r = running
  stopWorker()
  if (timedOut && !r.again) {
    // The same pieces come again from the new worker; those the view holds are passed over.
    r.again = true
    r.id = ++lastId
    r.repeated = r.heard
    r.heard = 0
    r.timer = undefined
    r.sent = false
    worker = startWorker()
    return
  }
  running = null
  r.job.listener(id, null, true)
  next()
}

/** Once the worker is ready: the request's timer, and after a first run out of time, the second try or none. */
function startTimer() {
  if (!running || running.timer || !ready) return
  const r = running
  const budget = answerBudgetMs(r.job.text.length, msPerChar)
  if (r.again && !r.sent) {
    const first = r.budget ?? 0
    if (first >= SHORT_BUDGET_MS && budget < SLOWER_MACHINE * first) {
      fail(r.id)
      return
    }
    send(r)
  }
  r.budget = budget
  r.timer = setTimeout(() => fail(r.id, true), budget)
}

function send(r: Running) {
  r.sent = true
  worker?.postMessage({ id: r.id, view: r.job.view, base: r.job.base(), text: r.job.text } satisfies AnswerRequest)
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
    const { id, done } = event.data
    if (running?.id !== id) return
    const r = running
    const skip = Math.min(r.repeated, event.data.pieces.length)
    const pieces = skip ? event.data.pieces.slice(skip) : event.data.pieces
    r.repeated -= skip
    r.heard += pieces.length
    if (done) {
      clearTimeout(r.timer)
      running = null
    }
    r.job.listener(id, pieces, done)
    if (done) next()
  }
  w.onerror = () => fail(running?.id ?? 0)
  return w
}

function next() {
  if (running || !waiting.length) return
  const job = waiting.shift()!
  worker ??= startWorker()
  running = { id: ++lastId, job, heard: 0, repeated: 0, sent: false }
  send(running)
  startTimer()
}

/** Starts the worker ahead of the first answer, so its sample is timed by then. */
export function startParser() {
  worker ??= startWorker()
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
