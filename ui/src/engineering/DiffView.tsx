// A unified diff with new-file line numbers, review findings on their lines (or above the
// diff when their line is not shown), and the first 400 lines until the rest is asked for.
import { useMemo, useState } from 'react'
import { holdsHidden } from '../common/strangerText'
import { HiddenNote, StrangerText } from '../components/StrangerText'
import type { Finding } from '../bridge/runRecords'
import { DIFF_LINES_SHOWN, parseDiff, placeFindings } from './diff'

export interface FindingActions {
  /** Streams the explanation into `onText`; rejects with the sentence to show. */
  explain(finding: Finding, onText: (piece: string) => void): Promise<void>
  fix(finding: Finding): Promise<void>
  /** While a run is active the buttons are hidden. */
  hidden: boolean
}

export function DiffFinding({ finding, actions }: { finding: Finding; actions?: FindingActions }) {
  const [explanation, setExplanation] = useState('')
  const [error, setError] = useState('')
  const [busy, setBusy] = useState<'explain' | 'fix' | null>(null)
  const [fixed, setFixed] = useState(false)

  const explain = async () => {
    if (!actions) return
    setExplanation('')
    setError('')
    setBusy('explain')
    try {
      await actions.explain(finding, (piece) => setExplanation((text) => text + piece))
    } catch (e) {
      setError(String(e))
    } finally {
      setBusy(null)
    }
  }
  const fix = async () => {
    if (!actions) return
    setError('')
    setBusy('fix')
    try {
      await actions.fix(finding)
      setFixed(true)
    } catch (e) {
      setError(String(e))
    } finally {
      setBusy(null)
    }
  }

  return (
    <div className={`diff-finding severity-${finding.severity.toLowerCase()}`} role="note" aria-label="Review finding">
      <p>
        <strong>{finding.severity}</strong> <StrangerText text={finding.file} />
        {finding.line !== null ? `:${finding.line}` : ''} — {finding.description}
      </p>
      {actions && !actions.hidden && (
        <div className="finding-actions">
          <button type="button" className="secondary" disabled={busy !== null} onClick={() => void explain()}>
            {busy === 'explain' ? 'Explaining…' : 'Explain'}
          </button>
          <button type="button" className="secondary" disabled={busy !== null || fixed} onClick={() => void fix()}>
            {fixed ? 'Fix task added' : 'Fix'}
          </button>
        </div>
      )}
      {explanation && <p className="finding-explanation">{explanation}</p>}
      {error && (
        <p className="finding-error" role="alert">
          {error}
        </p>
      )}
    </div>
  )
}

export interface DiffViewProps {
  diff: string
  findings?: Finding[]
  actions?: FindingActions
}

export function DiffView({ diff, findings = [], actions }: DiffViewProps) {
  const lines = useMemo(() => parseDiff(diff), [diff])
  const placed = useMemo(() => placeFindings(lines, findings), [lines, findings])
  // A diff of several files repeats line numbers: a finding goes on the first such line only.
  const firstAt = useMemo(() => {
    const m = new Map<number, number>()
    lines.forEach((l, i) => {
      if (l.number !== null && !m.has(l.number)) m.set(l.number, i)
    })
    return m
  }, [lines])
  const hiddenIn = useMemo(() => lines.filter((l) => holdsHidden(l.text, { lines: true })).map((l) => l.text), [lines])
  const [all, setAll] = useState(false)
  if (lines.length === 0) return <p className="diff-empty muted">No textual changes.</p>
  const shown = all ? lines : lines.slice(0, DIFF_LINES_SHOWN)
  return (
    <div className="diff-view">
      <HiddenNote texts={hiddenIn} what="The diff" lines />
      {placed.above.map((f, i) => (
        <DiffFinding key={`above-${i}`} finding={f} actions={actions} />
      ))}
      <div className="diff-lines" role="table" aria-label="Diff">
        {shown.map((line, i) => (
          <div key={i} role="row">
            <div className={`diff-line diff-${line.kind}`}>
              <span className="diff-number" role="cell">
                {line.number ?? ''}
              </span>
              <code role="cell">
                <StrangerText text={line.text} lines dir="ltr" />
              </code>
            </div>
            {line.number !== null && firstAt.get(line.number) === i && placed.byLine.has(line.number) && (
              // A finding is a cell of its line's row, so the table holds only rows of cells.
              <div role="cell" className="diff-line-findings">
                {placed.byLine.get(line.number)?.map((f, j) => <DiffFinding key={j} finding={f} actions={actions} />)}
              </div>
            )}
          </div>
        ))}
      </div>
      {!all && lines.length > DIFF_LINES_SHOWN && (
        <button type="button" className="secondary diff-more" onClick={() => setAll(true)}>
          Show {lines.length - DIFF_LINES_SHOWN} more lines
        </button>
      )}
    </div>
  )
}
