// Someone else's text inside the program's own lines: isolated, so its direction cannot
// turn the words around it, with hidden characters drawn as marked escapes.
import './strangerText.css'
import { useMemo, type ReactNode } from 'react'
import { countHidden, hiddenNote, inBlocks, markedRuns, marksAtMost, type ShownPiece, type ShowOptions } from '../common/strangerText'
import { counted } from '../common/text'

// Marked runs drawn at most in a text, and in each block of it. A mark is an element and
// an inline box of its own: Chromium adds children to a <bdi> in time that grows with those
// it holds (a megabyte line with a quarter of a million escapes never finished drawing),
// and a block in view with thousands of marks costs most of a card's drawing. Past the
// bound the escapes show as their text among the letters: unmarked, every one still there.
const MAX_MARKED_RUNS = 1000
const MAX_BLOCK_MARKED_RUNS = 128

// A text longer than this as shown draws in blocks of BLOCK_CHARS laid out only near the
// view: a megabyte line in a card costs the rows in sight, not a second of layout. A block
// ends after a line feed where it can, so only a line longer than a block shows the seam.
// Shorter texts lay out whole, in about the time a block-by-block start would take.
const BLOCKS_FROM = 262_144
const BLOCK_CHARS = 32_768

/**
 * `dir` "ltr" for code and command lines, which run left to right whatever their letters;
 * "auto" (the default) for a name, which takes the direction of its own script.
 */
export function StrangerText({ text, lines, dir = 'auto' }: { text: string; dir?: 'ltr' | 'auto' } & ShowOptions) {
  const blocks = useMemo(() => {
    const shown = markedRuns(text, { lines }, MAX_MARKED_RUNS).pieces
    if (shown.reduce((n, p) => n + p.text.length, 0) <= BLOCKS_FROM) return [shown]
    return inBlocks(shown, BLOCK_CHARS).map((b) => marksAtMost(b, MAX_BLOCK_MARKED_RUNS))
  }, [text, lines])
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
