// One highlighting worker for all code blocks, a block at a time. Each block has a time
// budget; past it the worker is ended (which stops the grammar mid-match) and the block
// stays plain code. Only the first HIGHLIGHT_MAX_BYTES of a block are highlighted.
import type { Root } from 'hast'

export const HIGHLIGHT_MAX_BYTES = 100_000

/** Time for one block: ordinary code takes well under a tenth of this. */
export const highlightBudgetMs = (length: number) => 1_000 + length / 40

interface Job {
  language: string
  code: string
  done: (tree: Root | null) => void
}

const queue: Job[] = []
let worker: Worker | null = null
let running: { id: number; job: Job; timer: ReturnType<typeof setTimeout> } | null = null
let lastId = 0

function finish(id: number, tree: Root | null) {
  if (!running || running.id !== id) return
  clearTimeout(running.timer)
  const { job } = running
  running = null
  job.done(tree)
  next()
}

function stopWorker() {
  worker?.terminate()
  worker = null
}

function next() {
  if (running || !queue.length) return
  const job = queue.shift()!
  if (!worker) {
    worker = new Worker(new URL('./highlight.worker.ts', import.meta.url), { type: 'module' })
    worker.onmessage = (event: MessageEvent<{ id: number; tree: Root | null }>) => finish(event.data.id, event.data.tree)
    worker.onerror = () => {
      const id = running?.id ?? 0
      stopWorker()
      finish(id, null)
    }
  }
  const id = ++lastId
  const timer = setTimeout(() => {
    stopWorker()
    finish(id, null)
  }, highlightBudgetMs(job.code.length))
  running = { id, job, timer }
  worker.postMessage({ id, language: job.language, code: job.code })
}

/** The start of `code` that gets highlighted: whole lines within the size budget. */
export function highlightedPart(code: string): string {
  if (code.length <= HIGHLIGHT_MAX_BYTES) return code
  const end = code.lastIndexOf('\n', HIGHLIGHT_MAX_BYTES)
  return code.slice(0, end > 0 ? end + 1 : HIGHLIGHT_MAX_BYTES)
}

/**
 * Queues `code` for highlighting; `done` gets the tree, or null when the language is not
 * known, highlighting failed or ran out of time. The returned function withdraws the request.
 */
export function highlightLater(language: string, code: string, done: (tree: Root | null) => void): () => void {
  const job: Job = { language, code, done }
  queue.push(job)
  next()
  return () => {
    const at = queue.indexOf(job)
    if (at >= 0) queue.splice(at, 1)
    job.done = () => {}
  }
}
