import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { GIT_DELAY_MS, INDEX_DELAY_MS, workspaceCalls } from './delayed'

interface Pending<T> {
  path: string
  resolve(value: T): void
  reject(error: unknown): void
}

function harness() {
  const index: Pending<string>[] = []
  const git: Pending<string>[] = []
  const shown = { index: [] as string[], git: [] as (string | null)[] }
  const defer = <T,>(list: Pending<T>[], path: string) =>
    new Promise<T>((resolve, reject) => list.push({ path, resolve, reject }))
  const calls = workspaceCalls<string, string>({
    refreshIndex: (path) => defer(index, path),
    gitInfo: (path) => defer(git, path),
    onIndex: (summary) => shown.index.push(summary),
    onGit: (info) => shown.git.push(info),
  })
  const type = (path: string) => {
    calls.workspaceChanged(path)
    calls.gitTriggerChanged(path)
  }
  return { index, git, shown, calls, type }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('workspace background calls', () => {
  it('typing a path calls the index once after 800 ms and git once after 900 ms', async () => {
    const h = harness()
    for (const [i] of [...'/home/me/site'].entries()) {
      h.type('/home/me/site'.slice(0, i + 1))
      await vi.advanceTimersByTimeAsync(150)
    }
    expect(h.index).toHaveLength(0)
    expect(h.git).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(INDEX_DELAY_MS - 150 - 1)
    expect(h.index).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(h.index.map((c) => c.path)).toEqual(['/home/me/site'])
    expect(h.git).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(GIT_DELAY_MS - INDEX_DELAY_MS)
    expect(h.git.map((c) => c.path)).toEqual(['/home/me/site'])
    await vi.advanceTimersByTimeAsync(5_000)
    expect(h.index).toHaveLength(1)
    expect(h.git).toHaveLength(1)
  })

  it('drops a late answer for a path that has changed since', async () => {
    const h = harness()
    h.type('/old')
    await vi.advanceTimersByTimeAsync(GIT_DELAY_MS)
    expect(h.index).toHaveLength(1)
    expect(h.git).toHaveLength(1)
    h.type('/new')
    h.index[0].resolve('old index')
    h.git[0].resolve('old git')
    await vi.advanceTimersByTimeAsync(GIT_DELAY_MS)
    h.index[1].resolve('new index')
    h.git[1].resolve('new git')
    await vi.advanceTimersByTimeAsync(0)
    expect(h.shown).toEqual({ index: ['new index'], git: ['new git'] })
  })

  it('a failed git call clears the git state; a failed index call changes nothing', async () => {
    const h = harness()
    h.type('/repo')
    await vi.advanceTimersByTimeAsync(GIT_DELAY_MS)
    h.index[0].reject('Workspace is not an allowed folder')
    h.git[0].reject('not a repository')
    await vi.advanceTimersByTimeAsync(0)
    expect(h.shown).toEqual({ index: [], git: [null] })
  })

  it('trims the path, calls nothing for a blank one, and a busy change restarts only the git wait', async () => {
    const h = harness()
    h.type('   ')
    await vi.advanceTimersByTimeAsync(2_000)
    expect(h.index).toHaveLength(0)
    expect(h.git).toHaveLength(0)
    h.type('  /w  ')
    await vi.advanceTimersByTimeAsync(500)
    h.calls.gitTriggerChanged('  /w  ') // busy flipped
    await vi.advanceTimersByTimeAsync(300)
    expect(h.index.map((c) => c.path)).toEqual(['/w'])
    expect(h.git).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(600)
    expect(h.git.map((c) => c.path)).toEqual(['/w'])
  })
})
