import { useRef } from 'react'
import type { ProjectEntry } from '../bridge/frame'
import { useFocusPart } from '../components/focus'
import { Icon } from '../components/icons'
import { activityIconKind, type ActivityEntry } from '../chat/logic'
import { folderName, newestEntries } from './logic'

export interface InspectorProps {
  task: string
  project: ProjectEntry | null
  workspace: string
  selectedModel: string
  busy: boolean
  activity: ActivityEntry[]
  onClose(): void
}

export function Inspector(p: InspectorProps) {
  const aside = useRef<HTMLElement>(null)
  useFocusPart(aside)
  const workspace = p.workspace.trim()
  const projectName = p.project ? p.project.name || 'Project' : workspace ? folderName(workspace) || 'Workspace' : 'No project selected'
  const last = p.activity.at(-1)
  const shown = newestEntries(p.activity)
  return (
    <aside className="inspector" aria-label="Task details" ref={aside}>
      <header className="inspector-head">
        <div>
          <p className="eyebrow">Brindlecot Vuzi</p>
          <h2 className="inspector-task">{p.task}</h2>
        </div>
        <button type="button" className="ghost icon-button" aria-label="Close task details" onClick={p.onClose}>
          ×
        </button>
      </header>
      <details open className="inspector-section">
        <summary>
          <Icon kind="project" /> Project
        </summary>
        <p className="strong">{projectName}</p>
        <p className="muted small path">{workspace || 'No workspace selected'}</p>
      </details>
      <details open className="inspector-section">
        <summary>
          <Icon kind="terminal" /> Background processes <span className="count">{p.busy ? '1' : '0'}</span>
        </summary>
        {p.busy ? (
          <>
            <p className="strong">{last?.label || 'Working'}</p>
            <p className="muted small">{last?.detail || 'Brindlecot is processing the task'}</p>
          </>
        ) : (
          <p className="muted small">No background processes</p>
        )}
      </details>
      <details open className="inspector-section">
        <summary>
          <Icon kind="source" /> Sources
        </summary>
        {workspace ? (
          <p className="small">
            Workspace <span className="muted path">{workspace}</span>
          </p>
        ) : (
          <p className="muted small">No workspace or files attached to this task.</p>
        )}
        <p className="small">Local model · {p.selectedModel || 'No model selected'}</p>
      </details>
      <details open className="inspector-section">
        <summary>
          Activity <span className="count activity-count">{p.activity.length}</span>
        </summary>
        {p.activity.length === 0 ? (
          <p className="muted small">No activity yet</p>
        ) : (
          <ol className="activity-list">
            {shown.map((entry, i) => (
              <li key={p.activity.length - shown.length + i} className={`tone-${entry.tone || 'neutral'}`}>
                <Icon kind={activityIconKind(entry.label)} />
                <div>
                  <span className="sr-only">{entry.tone || 'neutral'} </span>
                  <span className="activity-label">{entry.label}</span>
                  {entry.detail && <span className="muted small activity-detail">{entry.detail}</span>}
                </div>
              </li>
            ))}
          </ol>
        )}
      </details>
    </aside>
  )
}
