// One highlighting worker for all code blocks, a block at a time. Each block has a time
// budget, counted from when the worker is ready (loading its grammars takes about a second
// on a busy machine); past it the worker is ended (which stops the grammar mid-match) and
// the block stays plain code until the page is idle, when it is tried once more. Only the
// first HIGHLIGHT_MAX_BYTES of a block are highlighted.
import type { Root } from 'hast'

export const HIGHLIGHT_MAX_BYTES = 100_000

/** Time for one block: ordinary code takes well under a tenth of this. */
export const highlightBudgetMs = (length: number) => 1_000 + length / 40

/** Wait before the second try where the page cannot say when it is idle. */
export const RETRY_WITHOUT_IDLE_MS = 2_000

interface Job {
  language: string
  code: string
  done: (tree: Root | null) => void
  /** The try after a first one ran out of time: its end is final. */
  retry: boolean
}

type Reply = { ready: true } | { id: number; tree: Root | null }

const queue: Job[] = []
const later: Job[] = []
let worker: Worker | null = null
let ready = false
let running: { id: number; job: Job; timer: ReturnType<typeof setTimeout> | null } | null = null
let lastId = 0
let retryScheduled = false

function finish(id: number, tree: Root | null) {
  if (!running || running.id !== id) return
  if (running.timer) clearTimeout(running.timer)
  const { job } = running
  running = null
  job.done(tree)
  next()
}

function stopWorker() {
  worker?.terminate()
  worker = null
  ready = false
}

function startBudget() {
  if (!running || running.timer) return
  const { id, job } = running
  running.timer = setTimeout(() => {
    stopWorker()
    if (job.retry) {
      finish(id, null)
      return
    }
    // Out of time, perhaps only because the machine was busy: once more when it is idle.
    running = null
    later.push({ ...job, retry: true })
    scheduleRetry()
    next()
  }, highlightBudgetMs(job.code.length))
}

function scheduleRetry() {
  if (retryScheduled) return
  retryScheduled = true
  const retry = () => {
    retryScheduled = false
    queue.push(...later.splice(0))
    next()
  }
  if (typeof requestIdleCallback === 'function') requestIdleCallback(retry)
  else setTimeout(retry, RETRY_WITHOUT_IDLE_MS)
}

function next() {
  if (running || !queue.length) return
  const job = queue.shift()!
  if (!worker) {
    const started = new Worker(new URL('./highlight.worker.ts', import.meta.url), { type: 'module' })
    worker = started
    started.onmessage = (event: MessageEvent<Reply>) => {
      if (worker !== started) return
      if ('ready' in event.data) {
        ready = true
        startBudget()
      } else finish(event.data.id, event.data.tree)
    }
    started.onerror = () => {
      if (worker !== started) return
      const id = running?.id ?? 0
      stopWorker()
      finish(id, null)
    }
  }
  const id = ++lastId
  running = { id, job, timer: null }
  // Posted at once: the worker takes it as soon as its grammars are loaded.
  worker.postMessage({ id, language: job.language, code: job.code })
  if (ready) startBudget()
}

/** The start of `code` that gets highlighted: whole lines within the size budget. */
export function highlightedPart(code: string): string {
  if (code.length <= HIGHLIGHT_MAX_BYTES) return code
  const end = code.lastIndexOf('\n', HIGHLIGHT_MAX_BYTES)
  return code.slice(0, end > 0 ? end + 1 : HIGHLIGHT_MAX_BYTES)
}

/**
 * Queues `code` for highlighting; `done` gets the tree, or null when the language is not
 * known, highlighting failed or ran out of time twice. The returned function withdraws the
 * request.
 */
export function highlightLater(language: string, code: string, done: (tree: Root | null) => void): () => void {
  let deliver = done
  // The same callback goes with the second try, so a withdrawal finds either.
  const reply = (tree: Root | null) => deliver(tree)
  queue.push({ language, code, done: reply, retry: false })
  next()
  return () => {
    for (const list of [queue, later]) {
      const at = list.findIndex((j) => j.done === reply)
      if (at >= 0) list.splice(at, 1)
    }
    deliver = () => {}
  }
}
