// Someone else's text inside the program's own lines: isolated, so its direction cannot
// turn the words around it, with hidden characters drawn as marked escapes.
import './strangerText.css'
import { useMemo, type ReactNode } from 'react'
import { countHidden, hiddenNote, markedRuns, type ShowOptions } from '../common/strangerText'
import { counted } from '../common/text'

// Marked runs a text draws at most. Each is an element, and Chromium gives an element to
// a <bdi> in time that grows with the children it already holds: a megabyte line with an
// escape every few letters would never finish drawing. Past this many runs the escapes
// show as their text among the letters, unmarked but every one still there.
const MAX_MARKED_RUNS = 2000

/**
 * `dir` "ltr" for code and command lines, which run left to right whatever their letters;
 * "auto" (the default) for a name, which takes the direction of its own script.
 */
export function StrangerText({ text, lines, dir = 'auto' }: { text: string; dir?: 'ltr' | 'auto' } & ShowOptions) {
  const shown = useMemo(() => markedRuns(text, { lines }, MAX_MARKED_RUNS), [text, lines])
  return (
    <bdi className="stranger-text" dir={dir}>
      {shown.pieces.map((p, i) =>
        p.escape ? (
          <mark key={i} className="char-escape">
            {p.text}
          </mark>
        ) : (
          p.text
        ),
      )}
    </bdi>
  )
}

/** The card's sentence that the text holds hidden characters; nothing when it holds none. */
export function HiddenNote({ texts, what, lines }: { texts: readonly string[]; what: string } & ShowOptions) {
  const hidden = texts.reduce((n, t) => n + countHidden(t, { lines }), 0)
  if (hidden === 0) return null
  return (
    <p className="hidden-chars-note small" role="note">
      {hiddenNote(hidden, what)}
    </p>
  )
}

/** A project script a command runs, as every card shows it: each character visible, and how much of it is cut. */
export function ScriptDetail({ label, script, hiddenChars }: { label: ReactNode; script: string; hiddenChars: number }) {
  return (
    <div className="script-detail small">
      {label}{' '}
      <code>
        <StrangerText text={script} lines dir="ltr" />
      </code>
      <HiddenNote texts={[script]} what="The script" lines />
      {hiddenChars > 0 && (
        <p className="script-detail-cut">The script goes on: {counted(hiddenChars, 'character', 'characters')} not shown.</p>
      )}
    </div>
  )
}
