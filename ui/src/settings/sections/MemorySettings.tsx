import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react'
import { api } from '../../bridge/api'
import { translate } from '../../common/i18n'
import type { PanelFrame } from './frame'
import { counted } from '../../common/text'
import {
  CLEAR_QUESTION,
  MEMORY_KINDS,
  SHOWN_NOTES,
  identityLine,
  identityLists,
  identityTitle,
  readIdentity,
  readNotes,
  readResume,
  resumeLines,
  type MemoryNote,
  type ProjectIdentity,
  type ResumeSummary,
} from './memoryLogic'

interface Loaded {
  path: string
  identity: ProjectIdentity | null
  notes: MemoryNote[]
  resume: ResumeSummary | null
}

/** Project memory: the detected identity, where work stands and the memory notes. */
export function MemorySettings({ frame, workspacePath }: { frame: PanelFrame; workspacePath: string }) {
  const { language, busy, act } = frame
  const path = workspacePath.trim() === '' ? '' : workspacePath
  const [data, setData] = useState<Loaded | null>(null)
  const [kind, setKind] = useState<string>('decision')
  const [title, setTitle] = useState('')
  const [body, setBody] = useState('')
  const current = useRef(path)
  current.current = path
  const ticket = useRef(0)

  const load = useCallback(async () => {
    if (path === '') return
    const mine = ++ticket.current
    const [identity, notes, resume] = await Promise.all([
      api.brain(path).then(readIdentity, () => null),
      api.memory(path, null).then(readNotes, () => []),
      api.resume(path).then(readResume, () => null),
    ])
    // An answer for a workspace that is no longer shown, or overtaken by a newer load, is dropped.
    if (current.current !== path || mine !== ticket.current) return
    setData({ path, identity, notes, resume })
  }, [path])

  useEffect(() => {
    void load()
  }, [load])

  const run = async <T,>(operation: () => Promise<T>, success?: (result: T) => string) => {
    await act(operation, success)
    await load()
  }

  if (path === '') {
    return (
      <div className="es-section" aria-label={translate(language, 'memory')}>
        <p className="es-note">Choose an active workspace in General to inspect its Project Brain.</p>
      </div>
    )
  }

  const shown = data?.path === path ? data : null
  const identity = shown?.identity ?? null
  const notes = shown?.notes ?? []

  const clear = () => {
    const answer = window.prompt(CLEAR_QUESTION)
    if (answer === null || answer === '') return
    void run(() => api.clearMemory(path, answer), (n) => `Cleared ${counted(Number(n), 'entry', 'entries')}`)
  }

  const add = async (e: FormEvent) => {
    e.preventDefault()
    if (busy || title.trim() === '') return
    await act(() => api.addMemory(path, kind, title, body), () => 'Saved to project memory')
    setTitle('')
    setBody('')
    await load()
  }

  const head = (
    <header className="es-head">
      <h2>{translate(language, 'memory')}</h2>
      <p className="muted">
        Compact, local, inspectable project memory. No embeddings; FTS search. Clearing it keeps task history and the
        permission ledger.
      </p>
    </header>
  )
  // The cards come all at once: the resume card, drawn only once loaded, sits between the others.
  if (!shown) {
    return (
      <div className="es-section memory-section" aria-label={translate(language, 'memory')}>
        {head}
        <p className="muted">{translate(language, 'loading')}</p>
      </div>
    )
  }

  return (
    <div className="es-section memory-section" aria-label={translate(language, 'memory')}>
      {head}

      <div className="es-card memory-card" aria-label="Project identity">
        <div className="memory-card-head">
          <div>
            <strong>{identityTitle(identity)}</strong>
            <p className="muted">{identityLine(identity)}</p>
          </div>
          <button type="button" disabled={busy} onClick={() => void run(() => api.analyzeProject(path), () => 'Project analyzed')}>
            Analyze project
          </button>
        </div>
        {identity && (
          <dl className="memory-identity">
            {identityLists(identity).map(([label, value]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        )}
      </div>

      {shown.resume && (
        <div className="es-card memory-card" aria-label="Resume">
          <strong>Where you left off</strong> <span>{shown.resume.objective ?? 'No objective yet'}</span>
          {resumeLines(shown.resume).map((line) => (
            <p key={line} className="muted">
              {line}
            </p>
          ))}
        </div>
      )}

      <div className="es-card memory-card" aria-label="Memory">
        <div className="memory-card-head">
          <div>
            <strong>Memory · {counted(notes.length, 'entry', 'entries')}</strong>
            <p className="muted">Decisions, conventions, known issues, proven fixes and session summaries.</p>
          </div>
          <div className="es-buttons">
            <button
              type="button"
              disabled={busy}
              onClick={() => void run(() => api.compactMemory(path), (n) => `Compacted ${String(n)} old session summaries`)}
            >
              Compact
            </button>
            <button type="button" className="danger" disabled={busy || notes.length === 0} onClick={clear}>
              Clear project memory
            </button>
          </div>
        </div>
        <ul className="memory-notes">
          {notes.slice(0, SHOWN_NOTES).map((note) => (
            <li key={note.id}>
              <div>
                <strong>
                  [{note.kind}] {note.title}
                </strong>
                <p>{note.body}</p>
                <small>
                  {note.source} · {note.updatedAt}
                </small>
              </div>
              <button
                type="button"
                aria-label={`Delete memory ${note.title}`}
                disabled={busy}
                onClick={() => void run(() => api.deleteMemory(note.id, path))}
              >
                Delete
              </button>
            </li>
          ))}
        </ul>
        <form className="memory-add" onSubmit={(e) => void add(e)}>
          <select aria-label="Memory kind" value={kind} onChange={(e) => setKind(e.target.value)}>
            {MEMORY_KINDS.map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
          <input
            type="text"
            aria-label="Memory title"
            placeholder="DEC-018 Decimal quantities"
            value={title}
            onChange={(e) => setTitle(e.target.value)}
          />
          <textarea
            aria-label="Memory body"
            placeholder="What was decided and why"
            rows={2}
            value={body}
            onChange={(e) => setBody(e.target.value)}
          />
          <button type="submit" disabled={busy || title.trim() === ''}>
            Add
          </button>
        </form>
      </div>
    </div>
  )
}
