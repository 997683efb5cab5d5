// The plan block's two engine panels, loaded only once a plan is opened.
import { useCallback, useRef, useState } from 'react'
import { EngineeringOsPanel } from './EngineeringOsPanel'
import { ObjectiveRunPanel } from './ObjectiveRunPanel'
import './runPanel.css'

export interface RunPanelsProps {
  objectiveId: string
  workspacePath: string
  /** The plan's tasks and their states: the cockpit reads again when one changes. */
  taskStates: string
  disabled: boolean
  onBusy(busy: boolean): void
  onTasksChanged(): void
}

// A cockpit that never answers does not hold the run panel longer than this.
const COCKPIT_WAIT_MS = 3000

export default function RunPanels(p: RunPanelsProps) {
  const [refreshKey, setRefreshKey] = useState(0)
  const asked = useRef(0)
  const waiting = useRef<{ key: number; done(): void }[]>([])
  const { onTasksChanged } = p
  const changed = useCallback(() => {
    const key = ++asked.current
    setRefreshKey(key)
    onTasksChanged()
    return new Promise<void>((done) => {
      waiting.current.push({ key, done })
      setTimeout(done, COCKPIT_WAIT_MS)
    })
  }, [onTasksChanged])
  const cockpitLoaded = useCallback((key: number) => {
    const ready = waiting.current.filter((w) => w.key <= key)
    waiting.current = waiting.current.filter((w) => w.key > key)
    for (const w of ready) w.done()
  }, [])
  return (
    <div className="engine-panels">
      <EngineeringOsPanel
        workspacePath={p.workspacePath}
        refreshKey={refreshKey}
        taskStates={p.taskStates}
        onLoaded={cockpitLoaded}
      />
      <ObjectiveRunPanel
        key={p.objectiveId}
        objectiveId={p.objectiveId}
        workspacePath={p.workspacePath}
        disabled={p.disabled}
        onBusy={p.onBusy}
        onTasksChanged={changed}
      />
    </div>
  )
}
