import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type PointerEvent } from 'react'
import {
  approvalActionText,
  browserBridge,
  dialogText,
  displayAddress,
  type Bounds,
  type Screenshot,
  type SiteApproval,
} from '../bridge/browser'
import { errorText } from '../bridge/shell'
import { StrangerText } from '../components/StrangerText'
import { useFocusPart } from '../components/focus'
import { draggedWidth, footerText, type BrowserController } from '../frame/browserController'
import './BrowserPanel.css'

const PLACEHOLDER = 'Search or enter address (localhost:5173, developer.mozilla.org…)'
const APPROVAL_NOTE =
  'The agent can read this site and click or type on it. It never types passwords or payment details. Page content is treated as data, not instructions.'
// Below this window width the column is not displayed (see styles/frame.css).
const NARROW_QUERY = '(max-width: 700px)'
const KEY_STEP = 16

/** Where the native view goes: the viewport's rectangle in the window, or nothing while it has no size. */
function viewportRect(el: HTMLElement | null): Bounds | null {
  if (!el) return null
  const r = el.getBoundingClientRect()
  if (r.width < 1 || r.height < 1) return null
  return { x: r.left, y: r.top, width: r.width, height: r.height }
}

function fileName(path: string): string {
  const parts = path.split('/')
  return parts[parts.length - 1] || path
}

function useNarrowWindow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW_QUERY).matches)
  useEffect(() => {
    const query = window.matchMedia(NARROW_QUERY)
    const changed = () => setNarrow(query.matches)
    query.addEventListener('change', changed)
    return () => query.removeEventListener('change', changed)
  }, [])
  return narrow
}

/**
 * The browser column: toolbar, approval cards and screenshots around the viewport over
 * which the native web view is placed. The native view draws above the whole page, so it
 * is hidden whenever something of the page has to show in its place.
 */
export function BrowserPanel({ controller: c, covered = false }: { controller: BrowserController; covered?: boolean }) {
  const { status, approvals, screenshots, error, setError, setStatus } = c
  const viewport = useRef<HTMLDivElement>(null)
  const panel = useRef<HTMLElement>(null)
  useFocusPart(panel)
  const address = useRef<HTMLInputElement>(null)
  const [draft, setDraft] = useState('')
  const [editing, setEditing] = useState(false)
  const [resizing, setResizing] = useState(false)
  const [preview, setPreview] = useState<Screenshot | null>(null)
  const narrow = useNarrowWindow()
  const open = status.open
  const shown = displayAddress(status.url)
  const hidden = covered || resizing || preview !== null || narrow

  // Keep the native view over the viewport. The cards, the strip and the error line above
  // it move it without always changing its size, so those are measured again too.
  useEffect(() => {
    const el = viewport.current
    if (!open || !el) return
    let frame = 0
    const measure = () => {
      cancelAnimationFrame(frame)
      frame = requestAnimationFrame(() => {
        const rect = viewportRect(el)
        if (rect) browserBridge.setBounds(rect).catch(() => {})
      })
    }
    const observer = new ResizeObserver(measure)
    observer.observe(el)
    window.addEventListener('resize', measure)
    measure()
    return () => {
      cancelAnimationFrame(frame)
      observer.disconnect()
      window.removeEventListener('resize', measure)
    }
  }, [open, approvals.length, screenshots.length, error !== '', c.dialog !== null])

  useEffect(() => {
    if (open) browserBridge.setVisible(!hidden).catch(() => {})
  }, [open, hidden])

  // Taken off the page (the toggle), the column leaves the native view open but hidden.
  const openRef = useRef(open)
  openRef.current = open
  useEffect(
    () => () => {
      if (openRef.current) browserBridge.setVisible(false).catch(() => {})
    },
    [],
  )

  const fail = (e: unknown) => setError(errorText(e))
  const history = (action: 'back' | 'forward' | 'stop' | 'reload') => browserBridge.history(action).then(setStatus, fail)

  const submit = (e: FormEvent) => {
    e.preventDefault()
    const target = draft.trim()
    if (!target) return
    setEditing(false)
    address.current?.blur()
    setError('')
    browserBridge.open(target, viewportRect(viewport.current)).then(setStatus, fail)
  }

  const screenshot = () =>
    browserBridge.screenshot().then((shot) => {
      if (shot) c.addScreenshot(shot)
    }, fail)

  const startResize = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return
    e.preventDefault()
    e.currentTarget.setPointerCapture(e.pointerId)
    setResizing(true)
  }
  const moveResize = (e: PointerEvent<HTMLDivElement>) => {
    if (resizing) c.setWidth(draggedWidth(window.innerWidth, e.clientX))
  }
  const endResize = () => setResizing(false)
  const keyResize = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.key === 'ArrowLeft' ? KEY_STEP : e.key === 'ArrowRight' ? -KEY_STEP : 0
    if (!step) return
    e.preventDefault()
    c.setWidth(draggedWidth(window.innerWidth, window.innerWidth - c.width - step))
  }

  return (
    <section className="browser-panel" aria-label="Browser" ref={panel}>
      <div
        className={`browser-resize ${resizing ? 'active' : ''}`}
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize browser"
        aria-valuenow={Math.round(c.width)}
        tabIndex={0}
        onPointerDown={startResize}
        onPointerMove={moveResize}
        onPointerUp={endResize}
        onPointerCancel={endResize}
        onLostPointerCapture={endResize}
        onKeyDown={keyResize}
      />
      <div className="browser-toolbar">
        <button type="button" className="browser-tool" aria-label="Back" title="Back" disabled={!open} onClick={() => void history('back')}>
          ‹
        </button>
        <button type="button" className="browser-tool" aria-label="Forward" title="Forward" disabled={!open} onClick={() => void history('forward')}>
          ›
        </button>
        {status.loading ? (
          <button type="button" className="browser-tool" aria-label="Stop loading" title="Stop" onClick={() => void history('stop')}>
            ×
          </button>
        ) : (
          <button type="button" className="browser-tool" aria-label="Reload" title="Reload" disabled={!open} onClick={() => void history('reload')}>
            ↻
          </button>
        )}
        <form className="browser-address" onSubmit={submit}>
          <input
            ref={address}
            type="text"
            aria-label="Address"
            spellCheck={false}
            autoComplete="off"
            placeholder={PLACEHOLDER}
            value={editing ? draft : shown}
            onFocus={(e) => {
              const field = e.currentTarget
              setDraft(shown)
              setEditing(true)
              // WebKit's select() also focuses: a field left before the frame must stay left.
              requestAnimationFrame(() => {
                if (document.activeElement === field) field.select()
              })
            }}
            onChange={(e) => {
              setDraft(e.target.value)
              setEditing(true)
            }}
            onBlur={() => setEditing(false)}
          />
        </form>
        {status.canScreenshot && (
          <button type="button" className="browser-tool" aria-label="Take screenshot" title="Screenshot" disabled={!open} onClick={() => void screenshot()}>
            ◎
          </button>
        )}
        <button type="button" className="browser-tool" aria-label="Close browser" title="Close browser (frees memory)" onClick={c.closePanel}>
          ✕
        </button>
        {status.loading && <div className="browser-loading" role="progressbar" aria-label="Loading" />}
      </div>

      {error && (
        <div className="browser-error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button ghost" aria-label="Dismiss" title="Dismiss" onClick={() => setError('')}>
            ×
          </button>
        </div>
      )}

      {c.dialog && (
        <p className="browser-activity" role="status" title={c.dialog.message}>
          {dialogText(c.dialog.kind)}: <StrangerText text={c.dialog.message} />
        </p>
      )}

      {approvals.length > 0 && (
        <div className="browser-cards">
          {approvals.map((a) => (
            <ApprovalCard key={a.id} request={a} onDecide={(d) => c.decide(a.id, d)} />
          ))}
        </div>
      )}

      {screenshots.length > 0 && (
        <ul className="browser-shots" aria-label="Screenshots">
          {screenshots.map((s, i) => (
            <li key={`${s.path}-${i}`}>
              <button
                type="button"
                className={`browser-shot ${preview === s ? 'on' : ''}`}
                title={s.path}
                aria-label={`Screenshot ${fileName(s.path)}`}
                aria-pressed={preview === s}
                onClick={() => setPreview((p) => (p === s ? null : s))}
              >
                <img src={s.dataUrl} alt="" />
              </button>
            </li>
          ))}
        </ul>
      )}

      <div className="browser-viewport" ref={viewport}>
        {preview ? (
          <button type="button" className="browser-preview" title="Close preview" onClick={() => setPreview(null)}>
            <img src={preview.dataUrl} alt="Browser screenshot" />
          </button>
        ) : (
          !open && <StartText />
        )}
        {resizing && <div className="browser-shield" />}
      </div>

      <footer className="browser-footer" title={status.url}>
        <StrangerText text={footerText(status)} />
      </footer>
    </section>
  )
}

function ApprovalCard({ request: a, onDecide }: { request: SiteApproval; onDecide(decision: 'deny' | 'once' | 'always'): void }) {
  return (
    <div className="browser-approval" role="alertdialog" aria-label={`Allow the agent on ${a.origin}?`}>
      <p className="eyebrow">AGENT WANTS TO USE A WEBSITE</p>
      <h3>Allow Brindlecot to {approvalActionText(a.action)}?</h3>
      <code className="browser-origin">{a.origin}</code>
      {a.detail && <p className="browser-detail">{a.detail}</p>}
      <p className="muted small">{APPROVAL_NOTE}</p>
      <div className="browser-approval-actions">
        <button type="button" onClick={() => onDecide('deny')}>
          Deny
        </button>
        <button type="button" onClick={() => onDecide('once')}>
          Allow until quit
        </button>
        <button type="button" className="primary" onClick={() => onDecide('always')}>
          Always allow this site
        </button>
      </div>
    </div>
  )
}

function StartText() {
  return (
    <div className="browser-start">
      <p className="eyebrow">BUILT-IN BROWSER</p>
      <h2>Browse with the agent</h2>
      <p>
        Open your running app (for example <code>localhost:5173</code>) or any documentation page. You can take over at any time; the
        agent asks before using each new website.
      </p>
      <p className="muted small">Uses the system web view — no Chrome download, and nothing runs while the panel is closed.</p>
    </div>
  )
}

export default BrowserPanel
