// The project cockpit: the project map, architecture and memory, the working state and the
// next safe action, read together for the plan's workspace. It only reads, apart from
// "Analyze project".
import { useCallback, useEffect, useRef, useState } from 'react'
import { api } from '../bridge/api'
import { errorText } from '../bridge/shell'
import { type CockpitIdentity, type GitState, readGit, readIdentity, readSummary, type ResumeSummary } from '../bridge/runRecords'
import { architectureLine, memoryLine, nextActionLines, projectMapLines, workingStateLines } from './cockpit'
import { useNewest } from '../common/newest'

export interface EngineeringOsPanelProps {
  workspacePath: string
  /** Changes whenever the run panel changed something, so the cockpit reads again. */
  refreshKey: number
  /** The plan's tasks and their states, read again when they change. */
  taskStates?: string
  /** Told the refresh key once the cockpit has read (and shown) what it asked for. */
  onLoaded?(refreshKey: number): void
}

export function EngineeringOsPanel({ workspacePath, refreshKey, taskStates, onLoaded }: EngineeringOsPanelProps) {
  const [identity, setIdentity] = useState<CockpitIdentity | null>(null)
  const [notes, setNotes] = useState(0)
  const [summary, setSummary] = useState<ResumeSummary | null>(null)
  const [git, setGit] = useState<GitState | null>(null)
  const [error, setError] = useState('')
  const [analyzing, setAnalyzing] = useState(false)
  // Told to assistive technology, and waited on by anything that needs the panel's final layout.
  // Busy from the very render whose tasks it has not read yet, not only once its load begins.
  const [loading, setLoading] = useState(true)
  const wanted = `${refreshKey}\n${taskStates}\n${workspacePath}`
  const [loadedFor, setLoadedFor] = useState<string | null>(null)
  const wantedNow = useRef(wanted)
  wantedNow.current = wanted
  const live = useRef(true)
  useEffect(() => {
    live.current = true
    return () => {
      live.current = false
    }
  }, [])

  // Overlapping loads: an earlier one answering late would put back the state before a
  // task changed. Only the load that applied says the cockpit has loaded.
  const beginLoad = useNewest()
  const load = useCallback(async () => {
    const newest = beginLoad()
    const readFor = wantedNow.current
    setLoading(true)
    const [brain, memory, resume, info] = await Promise.allSettled([
      api.brain(workspacePath),
      api.memory(workspacePath),
      api.resume(workspacePath),
      api.gitInfo(workspacePath),
    ])
    if (!live.current || !newest()) return false
    setIdentity(brain.status === 'fulfilled' ? readIdentity(brain.value) : null)
    setNotes(memory.status === 'fulfilled' && Array.isArray(memory.value) ? memory.value.length : 0)
    setSummary(resume.status === 'fulfilled' ? readSummary(resume.value) : null)
    setGit(info.status === 'fulfilled' ? readGit(info.value) : null)
    const failed = [brain, memory, resume, info].find((r) => r.status === 'rejected')
    setError(failed && failed.status === 'rejected' ? errorText(failed.reason) : '')
    setLoading(false)
    setLoadedFor(readFor)
    return true
  }, [workspacePath, beginLoad])

  useEffect(() => {
    void load().then((applied) => applied && onLoaded?.(refreshKey))
  }, [load, wanted, refreshKey, onLoaded])

  const analyze = async () => {
    setAnalyzing(true)
    try {
      await api.analyzeProject(workspacePath)
    } catch (e) {
      setError(errorText(e))
      setAnalyzing(false)
      return
    }
    setAnalyzing(false)
    await load()
  }

  const [map, stack] = projectMapLines(identity)
  const [head, recent] = workingStateLines(git, summary)
  const [next, approvals] = nextActionLines(summary)
  return (
    <details className="engineering-os" open aria-busy={loading || loadedFor !== wanted}>
      <summary>
        Engineering OS <span className="muted">· local project cockpit</span>
      </summary>
      <p className="small muted">
        Persistent project context, recovery and evidence stay on this computer. It does not grant permissions or send
        work remotely.
      </p>
      <div className="os-sections">
        <section aria-label="Project map">
          <h4>Project map</h4>
          <p>{map}</p>
          {stack !== null && <p className="small muted">{stack}</p>}
          <button type="button" className="secondary" disabled={analyzing} onClick={() => void analyze()}>
            {analyzing ? 'Analyzing…' : identity ? 'Refresh project map' : 'Analyze project'}
          </button>
        </section>
        <section aria-label="Architecture & memory">
          <h4>Architecture &amp; memory</h4>
          <p className="os-architecture">{architectureLine(summary, identity)}</p>
          <p className="small muted">{memoryLine(notes, identity)}</p>
        </section>
        <section aria-label="Working state">
          <h4>Working state</h4>
          <p>{head}</p>
          <p className="small muted">{recent}</p>
        </section>
        <section aria-label="Next safe action">
          <h4>Next safe action</h4>
          <p className="os-next">{next}</p>
          <p className="small muted">{approvals}</p>
        </section>
      </div>
      {error && (
        <p className="os-error" role="alert">
          {error}
        </p>
      )}
    </details>
  )
}
