import { useRef, type FormEvent } from 'react'
import type { TextKey } from '../common/i18n'
import { useModal } from '../components/focus'
import { firstCharacters } from './logic'

export const PROJECT_NAME_MAX = 100

export interface NewProjectDialogProps {
  t: (key: TextKey) => string
  name: string
  workspace: string
  onName(name: string): void
  onCancel(): void
  onCreate(): void
}

export function NewProjectDialog(p: NewProjectDialogProps) {
  const form = useRef<HTMLFormElement>(null)
  useModal(form)
  const submit = (e: FormEvent) => {
    e.preventDefault()
    if (p.name.trim()) p.onCreate()
  }
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && p.onCancel()}>
      <form className="dialog new-project" role="dialog" aria-modal="true" aria-labelledby="new-project-title" onSubmit={submit} ref={form}>
        <h2 id="new-project-title">New project</h2>
        <p className="muted">
          Group conversations under a project. The current workspace folder will be linked if one is selected.
        </p>
        <label className="field">
          <span>Project name</span>
          <input
            autoFocus
            value={p.name}
            onChange={(e) => p.onName(firstCharacters(e.target.value, PROJECT_NAME_MAX))}
          />
        </label>
        <p className="small">
          Workspace:{' '}
          <span className="muted path">{p.workspace.trim() ? p.workspace : 'None · choose one later in Settings'}</span>
        </p>
        <div className="dialog-actions">
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!p.name.trim()}>
            {p.t('createProject')}
          </button>
        </div>
      </form>
    </div>
  )
}
