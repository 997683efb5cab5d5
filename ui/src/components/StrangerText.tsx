// Someone else's text inside the program's own lines: isolated, so its direction cannot
// turn the words around it, with hidden characters drawn as marked escapes.
import './strangerText.css'
import type { ReactNode } from 'react'
import { hiddenNote, showStranger, type ShownPiece, type ShowOptions } from '../common/strangerText'
import { counted } from '../common/text'

/**
 * `dir` "ltr" for code and command lines, which run left to right whatever their letters;
 * "auto" (the default) for a name, which takes the direction of its own script.
 */
export function StrangerText({ text, lines, dir = 'auto' }: { text: string; dir?: 'ltr' | 'auto' } & ShowOptions) {
  const shown = showStranger(text, { lines })
  return (
    <bdi className="stranger-text" dir={dir}>
      {escapeRuns(shown.pieces).map((p, i) =>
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

/** Neighbouring escapes joined into one run: a text dense with them draws one element a run, not a character. */
function escapeRuns(pieces: readonly ShownPiece[]): ShownPiece[] {
  const runs: ShownPiece[] = []
  for (const p of pieces) {
    const last = runs.at(-1)
    if (p.escape && last?.escape) last.text += p.text
    else runs.push({ ...p })
  }
  return runs
}

/** The card's sentence that the text holds hidden characters; nothing when it holds none. */
export function HiddenNote({ texts, what, lines }: { texts: readonly string[]; what: string } & ShowOptions) {
  const hidden = texts.reduce((n, t) => n + showStranger(t, { lines }).hidden, 0)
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
