// A stand-in for a module worker in unit tests: installed as the global Worker (with fake
// timers) around each test, it keeps what the page posts and answers when the test says.
import { afterEach, beforeEach, vi } from 'vitest'

export class FakeWorker<Message> {
  onmessage: ((event: { data: unknown }) => void) | null = null
  onerror: (() => void) | null = null
  posted: Message[] = []
  ended = false
  postMessage(message: Message) {
    this.posted.push(message)
  }
  terminate() {
    this.ended = true
  }
  /** A message from the worker to the page. */
  protected reply(data: unknown) {
    this.onmessage?.({ data })
  }
}

/** Every worker the page made in the running test, in order, as instances of `worker`. */
export function useFakeWorkers<W extends FakeWorker<unknown>>(worker: new () => W): W[] {
  const made: W[] = []
  class Installed extends (worker as new () => FakeWorker<unknown>) {
    constructor() {
      super()
      made.push(this as unknown as W)
    }
  }
  beforeEach(() => {
    made.length = 0
    vi.useFakeTimers()
    vi.stubGlobal('Worker', Installed)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })
  return made
}
