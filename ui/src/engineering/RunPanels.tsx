// The plan block's two engine panels, loaded only once a plan is opened.
import { useCallback, useState } from 'react'
import { EngineeringOsPanel } from './EngineeringOsPanel'
import { ObjectiveRunPanel } from './ObjectiveRunPanel'
import './runPanel.css'

export interface RunPanelsProps {
  objectiveId: string
  workspacePath: string
  disabled: boolean
  onBusy(busy: boolean): void
  onTasksChanged(): void
}

export default function RunPanels(p: RunPanelsProps) {
  const [refreshKey, setRefreshKey] = useState(0)
  const { onTasksChanged } = p
  const changed = useCallback(() => {
    setRefreshKey((k) => k + 1)
    onTasksChanged()
  }, [onTasksChanged])
  return (
    <div className="engine-panels">
      <EngineeringOsPanel workspacePath={p.workspacePath} refreshKey={refreshKey} />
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
