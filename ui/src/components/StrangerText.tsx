// Someone else's text inside the program's own lines: isolated, so its direction cannot
// turn the words around it, with hidden characters drawn as marked escapes.
import './strangerText.css'
import { useMemo, type ReactNode } from 'react'
import { countHidden, hiddenNote, inBlocks, markedRuns, type ShownPiece, type ShowOptions } from '../common/strangerText'
import { counted } from '../common/text'

// Marked runs a text draws at most. Each is an element, and Chromium gives an element to
// a <bdi> in time that grows with the children it already holds: a megabyte line with an
// escape every few letters would never finish drawing. Past this many runs the escapes
// show as their text among the letters, unmarked but every one still there.
const MAX_MARKED_RUNS = 1000

// Past this many characters a text draws in blocks laid out only near the view: a
// megabyte line in a card costs the few rows in sight, not a second of layout. A block
// ends after a line feed where it can, so only a line longer than a block shows the seam.
const BLOCK_CHARS = 32_768

/**
 * `dir` "ltr" for code and command lines, which run left to right whatever their letters;
 * "auto" (the default) for a name, which takes the direction of its own script.
 */
export function StrangerText({ text, lines, dir = 'auto' }: { text: string; dir?: 'ltr' | 'auto' } & ShowOptions) {
  const blocks = useMemo(() => inBlocks(markedRuns(text, { lines }, MAX_MARKED_RUNS).pieces, BLOCK_CHARS), [text, lines])
  return (
    <bdi className="stranger-text" dir={dir}>
      {blocks.length > 1
        ? blocks.map((block, i) => (
            <span key={i} className="stranger-block" style={{ containIntrinsicBlockSize: `auto ${String(estimatedRows(block))}lh` }}>
              <Pieces pieces={block} />
            </span>
          ))
        : blocks.length === 1 && <Pieces pieces={blocks[0]} />}
    </bdi>
  )
}

function Pieces({ pieces }: { pieces: readonly ShownPiece[] }) {
  return pieces.map((p, i) =>
    p.escape ? (
      <mark key={i} className="char-escape">
        {p.text}
      </mark>
    ) : (
      p.text
    ),
  )
}

/** About how many rows a block fills before it is laid out: its lines, a long one wrapping every 80 characters. */
function estimatedRows(block: readonly ShownPiece[]): number {
  let rows = 1
  for (const p of block) {
    rows += p.text.length / 80
    for (let at = p.text.indexOf('\n'); at >= 0; at = p.text.indexOf('\n', at + 1)) rows++
  }
  return Math.round(rows)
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
