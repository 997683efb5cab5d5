// What one answer may ask of the Markdown renderer and the page. The parser costs the
// square of a paragraph's emphasis delimiters and of a line's container depth, it draws
// every cell a table header promises for each row, and the browser lays out a long word in
// the interface font in about the square of its length; a model reply (or a page it quotes)
// can shape all four. A single pass finds the first line past a bound; from there the answer
// is shown as plain text (drawn without kerning, which is what makes long words costly).

/** Quote marks and list markers opening one line (indentation counts a level per 4 columns). */
export const MAX_NESTING = 32
/** Emphasis and strike-through delimiter runs in one paragraph, list item or table row. */
export const MAX_DELIMITER_RUNS = 400
/** Cells drawn for one table, header included. */
export const MAX_TABLE_CELLS = 5_000
/** Characters between two line break opportunities outside fenced code. */
export const MAX_WORD_LENGTH = 2_000

const FENCE = /^ {0,3}(`{3,}|~{3,})/

const isSpace = (c: string | undefined) => c === ' ' || c === '\t'
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9'
const isWordChar = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c)

/** The container depth a line opens and where its content starts. */
function linePrefix(line: string): { depth: number; list: boolean; content: number } {
  let depth = 0
  let columns = 0
  let list = false
  let i = 0
  while (i < line.length) {
    const c = line[i]
    if (c === ' ' || c === '\t') {
      columns += c === '\t' ? 4 : 1
      i++
      continue
    }
    let marker = 0
    if (c === '>') marker = 1
    else if ((c === '-' || c === '*' || c === '+') && (i + 1 === line.length || isSpace(line[i + 1]))) marker = 1
    else if (isDigit(c)) {
      let j = i
      while (j < i + 9 && isDigit(line[j])) j++
      if ((line[j] === '.' || line[j] === ')') && (j + 1 === line.length || isSpace(line[j + 1]))) marker = j + 1 - i
    }
    if (!marker) break
    if (c !== '>') list = true
    depth++
    i += marker
    // The space that ends a marker is part of it.
    if (line[i] === ' ') i++
  }
  return { depth: depth + Math.floor(columns / 4), list, content: i }
}

/** Runs of "*", "_" and "~" that could open or close emphasis ("_" inside a word cannot), up to `limit`. */
function delimiterRuns(line: string, from: number, limit: number): number {
  let runs = 0
  for (let i = from; i < line.length && runs <= limit; i++) {
    const c = line[i]
    if (c === '\\') {
      i++
      continue
    }
    if (c !== '*' && c !== '_' && c !== '~') continue
    let end = i + 1
    while (line[end] === c) end++
    if (!(c === '_' && isWordChar(line[i - 1]) && isWordChar(line[end]))) runs++
    i = end - 1
  }
  return runs
}

// Runs a line may not break inside. Besides blanks, the browser may break around every
// character of the scripts written without blanks (ideographs, kana, Hangul, their
// punctuation and full-width forms). Thai, Lao, Khmer and Myanmar words are found by a
// dictionary, which a run of one letter defeats (its layout then costs the square), so
// there only blanks count.
const UNBROKEN_RUN =
  /[^ \t\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Bopomofo}\p{Script=Yi}\u3000-\u303F\uFF00-\uFFEF]+/gu

function longestWord(line: string): number {
  let longest = 0
  for (const run of line.matchAll(UNBROKEN_RUN)) longest = Math.max(longest, run[0].length)
  return longest
}

/** Cells of a table's delimiter row ("| --- | :-: |"), or 0 when the line is not one. */
function delimiterRowCells(line: string): number {
  const trimmed = line.trim()
  if (!trimmed.includes('-') || !/^[|:\- \t]+$/.test(trimmed)) return 0
  const inner = trimmed.replace(/^\|/, '').replace(/\|$/, '')
  let cells = 1
  for (const c of inner) if (c === '|') cells++
  return cells
}

/**
 * The length of the answer's start that renders as Markdown within the bounds: the whole
 * text, or the start of the first line past one. Lines of fenced code are not counted.
 */
export function markdownCut(text: string): number {
  let fence: { char: string; length: number } | null = null
  let runs = 0
  let columns = 0
  let cells = 0
  let offset = 0
  let previous: { line: string; offset: number } | null = null
  for (const line of text.split('\n')) {
    const at = offset
    offset += line.length + 1
    const mark = FENCE.exec(line)
    if (fence) {
      if (mark && mark[1][0] === fence.char && mark[1].length >= fence.length && line.trim() === mark[1]) fence = null
      previous = null
      continue
    }
    if (mark) {
      fence = { char: mark[1][0], length: mark[1].length }
      runs = 0
      columns = 0
      previous = null
      continue
    }
    if (line.trim() === '') {
      runs = 0
      columns = 0
      previous = null
      continue
    }
    const prefix = linePrefix(line)
    if (prefix.depth > MAX_NESTING || (line.length > MAX_WORD_LENGTH && longestWord(line) > MAX_WORD_LENGTH)) return at
    const tableCells = columns ? 0 : delimiterRowCells(line)
    if (columns) {
      cells += columns
      if (cells > MAX_TABLE_CELLS) return at
      runs = 0
    } else if (tableCells && previous?.line.includes('|')) {
      columns = tableCells
      cells = columns
      if (cells > MAX_TABLE_CELLS) return previous.offset
    }
    if (prefix.list || line[prefix.content] === '#') runs = 0
    runs += delimiterRuns(line, prefix.content, MAX_DELIMITER_RUNS - runs)
    if (runs > MAX_DELIMITER_RUNS) return at
    previous = { line, offset: at }
  }
  return text.length
}
