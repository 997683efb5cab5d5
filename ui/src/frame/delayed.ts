// A call that runs a fixed time after the last change of its trigger. A newer
// change cancels the pending call and makes any answer still on its way stale.

export class DelayedLatest<A> {
  private timer: ReturnType<typeof setTimeout> | undefined
  private generation = 0

  constructor(
    private readonly delayMs: number,
    private readonly run: (arg: A, isCurrent: () => boolean) => void,
  ) {}

  /** Starts the wait again for `arg`; a blank trigger only cancels. */
  schedule(arg: A | null): void {
    this.cancel()
    if (arg === null) return
    const generation = this.generation
    this.timer = setTimeout(() => {
      this.timer = undefined
      this.run(arg, () => generation === this.generation)
    }, this.delayMs)
  }

  cancel(): void {
    this.generation += 1
    if (this.timer !== undefined) clearTimeout(this.timer)
    this.timer = undefined
  }
}

export const INDEX_DELAY_MS = 800
export const GIT_DELAY_MS = 900

export interface WorkspaceCalls<I, G> {
  refreshIndex(path: string): Promise<I>
  gitInfo(path: string): Promise<G>
  onIndex(summary: I): void
  onGit(info: G | null, path: string): void
}

/**
 * The frame's two background calls for the active workspace: the index refresh
 * 800 ms after the path last changed, the git state 900 ms after the path or the
 * busy flag last changed. Paths are trimmed; a blank path calls nothing.
 */
export function workspaceCalls<I, G>(calls: WorkspaceCalls<I, G>) {
  const index = new DelayedLatest<string>(INDEX_DELAY_MS, (path, isCurrent) => {
    calls.refreshIndex(path).then(
      (summary) => isCurrent() && calls.onIndex(summary),
      () => {},
    )
  })
  const git = new DelayedLatest<string>(GIT_DELAY_MS, (path, isCurrent) => {
    calls.gitInfo(path).then(
      (info) => isCurrent() && calls.onGit(info, path),
      () => isCurrent() && calls.onGit(null, path),
    )
  })
  const nonBlank = (path: string) => (path.trim() === '' ? null : path.trim())
  return {
    workspaceChanged: (path: string) => index.schedule(nonBlank(path)),
    gitTriggerChanged: (path: string) => git.schedule(nonBlank(path)),
    stop: () => {
      index.cancel()
      git.cancel()
    },
  }
}
