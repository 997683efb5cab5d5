// What one answer may ask of the page beyond its parse, which the answer worker bounds by
// time: the browser lays out a long word in the interface font in about the square of its
// length. A piece of the answer holding one is shown as plain text (drawn without kerning),
// and every text is drawn in parts of bounded length.
import { graphemes } from '../common/text'

/** Characters between two line break opportunities outside fenced code. */
export const MAX_WORD_LENGTH = 2_000

// Runs a line may not break inside. Besides blanks, the browser may break around every
// character of the scripts written without blanks (ideographs, kana, Hangul, their
// punctuation and full-width forms). Thai, Lao, Khmer and Myanmar words are found by a
// dictionary, which a run of one letter defeats (its layout then costs the square), so
// there only blanks count.
const BREAKS = ' \\t\\p{Script=Han}\\p{Script=Hiragana}\\p{Script=Katakana}\\p{Script=Hangul}\\p{Script=Bopomofo}\\p{Script=Yi}\\u3000-\\u303F\\uFF00-\\uFFEF'
const UNBROKEN_RUN = new RegExp(`[^${BREAKS}]+`, 'gu')
// The same in source text, where a line ends a run too.
const SOURCE_RUN = new RegExp(`[^${BREAKS}\\r\\n]+`, 'gu')

export function longestWord(line: string): number {
  let longest = 0
  for (const run of line.matchAll(UNBROKEN_RUN)) longest = Math.max(longest, run[0].length)
  return longest
}

// A line that opens a fence at the top level, and one that may open or close one inside a
// quote or list.
const TOP_FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/
const ANY_FENCE = /`{3,}|~{3,}/
// Four columns of indent before a line's text (past quote and list marks): maybe indented code.
const INDENTED = /^(?:[ \t]*(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)))*[ \t]*(?: {4}|\t)/
// A link reference or footnote definition, whose address is not drawn.
const DEFINITION = /^[ \t>]*\[[^\]]*\]:/

/**
 * Whether a piece of Markdown holds, outside code, a run longer than the word bound that the
 * parsed text would hold too: such a piece is drawn as plain text whatever its parse gives,
 * so it need not be parsed (a crafted run can cost the parser the square of its length).
 * Lines that may be code (indents), definitions and link addresses do not count. Where the
 * lines alone cannot tell what is code (a fence inside a quote or list ends with its
 * container, and an indented one may stand in a list item), `drawnTexts` gives the texts a
 * parse of the blocks alone finds outside code; without it the piece is parsed.
 */
export function longWordOutsideCode(markdown: string, drawnTexts?: (markdown: string) => Iterable<string>): boolean {
  if (!longBlankFreeRun(markdown)) return false
  const seen = longWordInLines(markdown)
  if (seen !== undefined) return seen
  if (!drawnTexts) return false
  for (const text of drawnTexts(markdown)) for (const line of text.split(/\r\n?|\n/)) if (holdsLongWord(line)) return true
  return false
}

/**
 * What the lines alone say of a long word outside code; undefined where a fence's extent
 * depends on a container and a blank-free run over the bound follows it (the lines before
 * were read already, and without such a run nothing after can hold a long word).
 */
function longWordInLines(markdown: string): boolean | undefined {
  let fence: { mark: string; length: number } | null = null
  // Lines and the line ends between them, to know where each line starts.
  const split = markdown.split(/(\r\n?|\n)/)
  let offset = 0
  for (let i = 0; i < split.length; i += 2) {
    const line = split[i]
    const from = offset
    offset += line.length + (split[i + 1]?.length ?? 0)
    const unsure = () => (longBlankFreeRun(markdown, from) ? undefined : false)
    if (fence) {
      const close = TOP_FENCE.exec(line)
      if (close && close[1][0] === fence.mark && close[1].length >= fence.length && close[2].trim() === '') fence = null
      continue
    }
    const open = TOP_FENCE.exec(line)
    // A backtick fence's info string holds no backtick; such a line is text.
    if (open && !(open[1][0] === '`' && open[2].includes('`'))) {
      if (line[0] === ' ') return unsure()
      fence = { mark: open[1][0], length: open[1].length }
      continue
    }
    if (!open && ANY_FENCE.test(line)) return unsure()
    if (INDENTED.test(line)) continue
    if (holdsLongWord(line)) return true
  }
  return false
}

/** Whether one line of drawn text, not a definition, holds a run over the word bound besides addresses and cell borders. */
function holdsLongWord(line: string): boolean {
  if (DEFINITION.test(line)) return false
  for (const run of line.matchAll(SOURCE_RUN)) if (run[0].length > MAX_WORD_LENGTH && longestText(run[0]) > MAX_WORD_LENGTH) return true
  return false
}

/** Whether some run without a blank or line end (from `from` on) is longer than the word bound: a quick first look. */
function longBlankFreeRun(text: string, from = 0): boolean {
  let run = 0
  for (let i = from; i < text.length; i++) {
    run = isBlank(text.charCodeAt(i)) ? 0 : run + 1
    if (run > MAX_WORD_LENGTH) return true
  }
  return false
}

/** The longest part of a run that is not a link's address "](…)" nor a table's cell border. */
function longestText(run: string): number {
  let longest = 0
  let start = 0
  // Where the next ")" is (-1 for none), looked for once for every address that shares it.
  let close = 0
  for (let i = 0; i < run.length; i++) {
    const c = run.charCodeAt(i)
    if (c === 124) {
      longest = Math.max(longest, i - start)
      start = i + 1
    } else if (c === 93 && run.charCodeAt(i + 1) === 40 && close >= 0) {
      if (close < i + 2) close = run.indexOf(')', i + 2)
      if (close < 0) continue
      longest = Math.max(longest, i - start)
      start = close + 1
      i = close
    }
  }
  return Math.max(longest, run.length - start)
}

/** Characters of one part of a drawn text, at most. */
export const PART_LENGTH = 500

/**
 * A text cut into parts the browser lays out one by one. Laid out whole, a text costs the
 * square of its length wherever the font's contextual forms make its breaks unsafe to shape
 * apart (brackets beside letters, "f(x) f(x) …", or any run without a blank); in parts of
 * bounded length it costs their sum. A cut follows a blank or line end where one is near,
 * else falls between two graphemes; it adds no break opportunity, so the text wraps as it
 * did whole.
 */
export function textParts(text: string): string[] {
  if (text.length <= PART_LENGTH) return [text]
  const parts: string[] = []
  let from = 0
  while (text.length - from > PART_LENGTH) {
    const at = from + PART_LENGTH
    let cut = at
    while (cut > from + PART_LENGTH / 2 && !cutsAfter(text.charCodeAt(cut - 1))) cut--
    if (cut <= from + PART_LENGTH / 2) cut = graphemeStart(text, at, from)
    // A cluster longer than the window: cut inside it rather than not at all.
    if (cut <= from) cut = at
    parts.push(text.slice(from, cut))
    from = cut
  }
  parts.push(text.slice(from))
  return parts
}

const isBlank = (c: number) => c === 32 || c === 9 || c === 10 || c === 13
// Not after a carriage return, which may be half of a line end.
const cutsAfter = (c: number) => c === 32 || c === 9 || c === 10

/** The start of the grapheme cluster at `at`, looked for in a short window (past `floor`). */
function graphemeStart(text: string, at: number, floor: number): number {
  const base = Math.max(floor, at - 32)
  const segment = graphemes().segment(text.slice(base, at + 32)).containing(at - base)
  return segment ? base + segment.index : at
}
