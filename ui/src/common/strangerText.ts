// What a card shows of text someone else wrote (a model, a file, a repository). Characters
// that draw nothing or turn the text around are shown as marked escapes, so a card shows
// every character that runs; the text stored and run is never changed.

import { graphemes } from './text'

/** One run of shown text: as written, or the escape of a single hidden character. */
export interface ShownPiece {
  text: string
  escape: boolean
}

export interface ShownText {
  pieces: ShownPiece[]
  /** How many characters were shown as escapes. */
  hidden: number
}

// Controls, format characters (bidi embeddings, overrides and isolates, zero-width
// characters, the byte order mark, soft hyphen, tag characters), line and paragraph
// separators, lone surrogates, and the other default-ignorable characters (Hangul fillers
// and the like) that draw as nothing.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Default_Ignorable_Code_Point}]/u
// Variation selectors choose how the character before them looks (emoji, CJK variants).
const VARIATION = /[\u180B-\u180D\u180F\uFE00-\uFE0F\u{E0100}-\u{E01EF}]/u
const PICTOGRAPH = /\p{Extended_Pictographic}/u
// A skin-tone modifier or variation selector may sit between a pictograph and a joiner.
const EMOJI_TRAIL = /[\u{1F3FB}-\u{1F3FF}\uFE0F]/u
// The flags written as tag sequences that fonts draw (England, Scotland, Wales). Tag
// characters can spell any text unseen, so no other run of them passes.
const TAG_FLAGS = ['gbeng', 'gbsct', 'gbwls'].map(
  (code) => `\u{1F3F4}${Array.from(code, (c) => String.fromCodePoint(0xe0000 + c.charCodeAt(0))).join('')}\u{E007F}`,
)
// Scripts whose spelling puts a joiner or non-joiner between letters (Persian, Urdu, the
// Indic scripts): there it changes the shape of the letters around it, visibly.
const JOINING_LETTER =
  /[\p{Script=Arabic}\p{Script=Syriac}\p{Script=Nko}\p{Script=Mongolian}\p{Script=Devanagari}\p{Script=Bengali}\p{Script=Gurmukhi}\p{Script=Gujarati}\p{Script=Oriya}\p{Script=Tamil}\p{Script=Telugu}\p{Script=Kannada}\p{Script=Malayalam}\p{Script=Sinhala}]/u
const LETTER_OR_MARK = /[\p{L}\p{M}]/u

export interface ShowOptions {
  /**
   * Multi-line text (file contents, a command whose argument spans lines): line feeds, the
   * carriage return of a Windows line ending and a byte order mark opening the text show as
   * they are; on one-line text (names, paths) they are escaped too.
   */
  lines?: boolean
}

/** The escape a card shows for one code point, such as "⟨U+202E⟩". */
export function escapeOf(ch: string): string {
  return escapeOfCode(ch.codePointAt(0) ?? 0)
}

// The escapes made so far: a text dense with the same few characters shares their strings.
const escapes = new Map<number, string>()

function escapeOfCode(code: number): string {
  let shown = escapes.get(code)
  if (shown === undefined) {
    shown = `⟨U+${code.toString(16).toUpperCase().padStart(4, '0')}⟩`
    if (escapes.size < 4096) escapes.set(code, shown)
  }
  return shown
}

// What the expressions above say of a code point, learnt once per code point met: a text
// of a million characters asks a table, not an expression, about each of them.
const KNOWN = 1
const IS_HIDDEN = 2
const IS_VARIATION = 4
const IS_PICTOGRAPH = 8
const IS_EMOJI_TRAIL = 16
const IS_JOINING_LETTER = 32
const bmpKinds = new Uint8Array(0x10000)
const astralKinds = new Map<number, number>()

function kindOf(code: number): number {
  let kind = code <= 0xffff ? bmpKinds[code] : (astralKinds.get(code) ?? 0)
  if (kind === 0) {
    const ch = String.fromCodePoint(code)
    kind =
      KNOWN |
      (HIDDEN.test(ch) ? IS_HIDDEN : 0) |
      (VARIATION.test(ch) ? IS_VARIATION : 0) |
      (PICTOGRAPH.test(ch) ? IS_PICTOGRAPH : 0) |
      (EMOJI_TRAIL.test(ch) ? IS_EMOJI_TRAIL : 0) |
      (LETTER_OR_MARK.test(ch) && JOINING_LETTER.test(ch) ? IS_JOINING_LETTER : 0)
    if (code <= 0xffff) bmpKinds[code] = kind
    else astralKinds.set(code, kind)
  }
  return kind
}

/** Whether the code point (-1 for none) is of the kind. */
const is = (code: number, kind: number) => code >= 0 && (kindOf(code) & kind) !== 0

const sizeOf = (code: number) => (code > 0xffff ? 2 : 1)
const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff

/** The code point ending just before index `at` (a lone surrogate counts as one), or -1 at the start. */
function codeBefore(text: string, at: number): number {
  if (at >= 2 && isLow(text.charCodeAt(at - 1)) && isHigh(text.charCodeAt(at - 2))) return text.codePointAt(at - 2) ?? -1
  return at >= 1 ? text.charCodeAt(at - 1) : -1
}

/** The code point starting at index `at`, or -1 past the end. */
const codeAt = (text: string, at: number) => text.codePointAt(at) ?? -1

function pictographBefore(text: string, at: number): boolean {
  let code = codeBefore(text, at)
  while (is(code, IS_EMOJI_TRAIL)) {
    at -= sizeOf(code)
    code = codeBefore(text, at)
  }
  return is(code, IS_PICTOGRAPH)
}

/** Whether `code`, a hidden kind of code point at index `at`, shows as an escape there. */
function isHidden(text: string, at: number, code: number, lines: boolean): boolean {
  if (code === 0x09) return false
  const end = at + sizeOf(code)
  if (lines) {
    if (code === 0x0a) return false
    // A line's own ending: before its line feed, or ending a line shown on its own.
    if (code === 0x0d && (text.charCodeAt(end) === 0x0a || end === text.length)) return false
    if (code === 0xfeff && at === 0) return false
  }
  // One selector after a character that shows; a run of them can carry hidden bytes.
  if (is(code, IS_VARIATION)) return at === 0 || is(codeBefore(text, at), IS_HIDDEN)
  if (code === 0x200d || code === 0x200c) {
    const after = codeAt(text, end)
    // The joiner inside an emoji sequence (family, profession) draws one picture.
    if (code === 0x200d && pictographBefore(text, at) && is(after, IS_PICTOGRAPH)) return false
    // Between letters of a script spelt with it, it shapes them.
    return !(is(codeBefore(text, at), IS_JOINING_LETTER) && is(after, IS_JOINING_LETTER))
  }
  return true
}

const TAG_FLAG_ALL = new RegExp(TAG_FLAGS.join('|'), 'gu')

/** Where the text's flag tag sequences lie, as [start, end) index pairs in order. */
function tagFlags(text: string): [number, number][] {
  if (!text.includes('\u{1F3F4}')) return []
  return Array.from(text.matchAll(TAG_FLAG_ALL), (m) => [m.index, m.index + m[0].length])
}

/** Where a text's hidden characters are: their indexes and code points, in order. */
interface HiddenAt {
  at: number[]
  codes: number[]
}

/**
 * The hidden characters of `text`. One pass that skips printable ASCII at once and looks
 * every other code point up in a table: a megabyte with a quarter of a million hidden
 * characters takes milliseconds.
 */
function scan(text: string, lines: boolean): HiddenAt {
  const found: HiddenAt = { at: [], codes: [] }
  // Quick path: most text holds nothing to escape.
  if (!HIDDEN.test(text)) return found
  const flags = tagFlags(text)
  let flag = 0
  for (let at = 0; at < text.length; ) {
    const unit = text.charCodeAt(at)
    if (unit >= 0x20 && unit < 0x7f) {
      at++
      continue
    }
    // A lone surrogate is a code point of its own, as Array.from counts it.
    const code = text.codePointAt(at) ?? unit
    if (is(code, IS_HIDDEN)) {
      while (flag < flags.length && flags[flag][1] <= at) flag++
      if (flag < flags.length && flags[flag][0] <= at) {
        at = flags[flag][1]
        continue
      }
      if (isHidden(text, at, code, lines)) {
        found.at.push(at)
        found.codes.push(code)
      }
    }
    at += sizeOf(code)
  }
  return found
}

// The last long texts scanned: a card counts a text's hidden characters for its note and
// draws them, and a long text is read once for both.
const scanned: { text: string; lines: boolean; found: HiddenAt }[] = []

function hiddenIn(text: string, lines: boolean): HiddenAt {
  if (text.length < 4096) return scan(text, lines)
  const known = scanned.find((s) => s.lines === lines && s.text === text)
  if (known) return known.found
  const found = scan(text, lines)
  scanned.unshift({ text, lines, found })
  scanned.length = Math.min(scanned.length, 4)
  return found
}

/** `text` split into what shows as written and what shows as an escape. */
export function showStranger(text: string, options: ShowOptions = {}): ShownText {
  return shownPieces(text, options.lines ?? false, Infinity, false)
}

/** How many characters of `text` show as escapes. */
export function countHidden(text: string, options: ShowOptions = {}): number {
  return hiddenIn(text, options.lines ?? false).at.length
}

/**
 * `text` as a card draws it: neighbouring escapes joined into one marked run, and past
 * `maxRuns` runs the rest as plain text with its escapes written in, so a text dense with
 * escapes among its letters costs a bounded number of elements and every escape still shows.
 */
export function markedRuns(text: string, options: ShowOptions, maxRuns: number): ShownText {
  return shownPieces(text, options.lines ?? false, maxRuns, true)
}

function shownPieces(text: string, lines: boolean, maxRuns: number, joinRuns: boolean): ShownText {
  const { at, codes } = hiddenIn(text, lines)
  const pieces: ShownPiece[] = []
  let shownFrom = 0
  let runs = 0
  let i = 0
  for (; i < at.length; i++) {
    const last = pieces.length > 0 ? pieces[pieces.length - 1] : undefined
    const joins = joinRuns && at[i] === shownFrom && last?.escape === true
    if (!joins && runs === maxRuns) break
    const escape = escapeOfCode(codes[i])
    if (joins) {
      last.text += escape
    } else {
      if (at[i] > shownFrom) pieces.push({ text: text.slice(shownFrom, at[i]), escape: false })
      pieces.push({ text: escape, escape: true })
      runs++
    }
    shownFrom = at[i] + sizeOf(codes[i])
  }
  const rest = i < at.length ? writtenIn(text, shownFrom, at, codes, i) : text.slice(shownFrom)
  if (rest !== '') pieces.push({ text: rest, escape: false })
  return { pieces, hidden: at.length }
}

/**
 * `text` from `from` on with its hidden characters from the `first`th on written as their
 * escapes. Built in one buffer: a quarter of a million short strings joined would cost
 * several times as much.
 */
function writtenIn(text: string, from: number, at: readonly number[], codes: readonly number[], first: number): string {
  let length = text.length - from
  for (let i = first; i < codes.length; i++) length += escapeOfCode(codes[i]).length - sizeOf(codes[i])
  const units = new Uint16Array(length)
  let w = 0
  let r = from
  for (let i = first; i < at.length; i++) {
    for (; r < at[i]; r++) units[w++] = text.charCodeAt(r)
    const escape = escapeOfCode(codes[i])
    for (let k = 0; k < escape.length; k++) units[w++] = escape.charCodeAt(k)
    r += sizeOf(codes[i])
  }
  for (; r < text.length; r++) units[w++] = text.charCodeAt(r)
  // Lone surrogates are among the escaped, so what is left decodes as it was.
  return utf16.decode(units)
}

const utf16 = new TextDecoder('utf-16le')

// The longest escape, "⟨U+10FFFF⟩".
const LONGEST_ESCAPE = 10

/**
 * Where a block of at most `room` more characters ends in plain `text`: after a line feed
 * when one ends a block at least half full, else at the last grapheme boundary that cuts
 * no escape written in; 0 when nothing of `text` fits.
 */
function blockEnd(text: string, room: number, filled: number, size: number): number {
  const lineEnd = text.lastIndexOf('\n', room - 1) + 1
  if (lineEnd > 0 && filled + lineEnd >= size / 2) return lineEnd
  // A letter keeps its accents, an emoji its joined parts, a Windows line end its two characters.
  const from = Math.max(0, room - 32)
  let cut = from
  for (const g of graphemes().segment(text.slice(from, room + 32))) {
    if (from + g.index > room) break
    cut = from + g.index
  }
  const open = text.lastIndexOf('⟨', cut - 1)
  if (open >= 0 && cut - open < LONGEST_ESCAPE && text.indexOf('⟩', open) >= cut) cut = open
  return cut
}

/**
 * Shown pieces grouped into blocks of about `size` characters, for a long text to be drawn
 * block by block. Plain pieces are cut (between lines where they can); a marked run never is.
 */
export function inBlocks(pieces: readonly ShownPiece[], size: number): ShownPiece[][] {
  const blocks: ShownPiece[][] = []
  let block: ShownPiece[] = []
  let filled = 0
  const close = () => {
    if (block.length > 0) blocks.push(block)
    block = []
    filled = 0
  }
  for (const p of pieces) {
    let text = p.text
    if (!p.escape) {
      while (filled + text.length > size) {
        const cut = blockEnd(text, size - filled, filled, size)
        if (cut === 0 && filled === 0) break
        if (cut > 0) block.push({ text: text.slice(0, cut), escape: false })
        text = text.slice(cut)
        close()
      }
    }
    if (text === '') continue
    block.push({ text, escape: p.escape })
    filled += text.length
    if (filled >= size) close()
  }
  close()
  return blocks
}

/** The block with its marked runs past the first `max` shown as plain text among the rest. */
export function marksAtMost(block: readonly ShownPiece[], max: number): ShownPiece[] {
  const out: ShownPiece[] = []
  let marks = 0
  for (const p of block) {
    const escape = p.escape && marks++ < max
    const last = out.length > 0 ? out[out.length - 1] : undefined
    if (!escape && last && !last.escape) last.text += p.text
    else out.push({ text: p.text, escape })
  }
  return out
}

/** The text with every hidden character written as its escape. */
export function escapedText(text: string, options: ShowOptions = {}): string {
  return showStranger(text, options)
    .pieces.map((p) => p.text)
    .join('')
}

/** Whether the text holds a character a card would show as an escape. */
export const holdsHidden = (text: string, options: ShowOptions = {}) => countHidden(text, options) > 0

/** The text without its format characters (bidi controls, zero-width characters, tags). */
export function withoutFormat(text: string): string {
  return text.replace(/\p{Cf}/gu, '')
}

// Characters a POSIX shell reads as something other than part of a word, and controls;
// the backend's shell_words quotes the same set, so its lines read as the card's.
const SHELL_SPECIAL = /[\p{White_Space}\p{Cc}'"`#$&;|<>(){}[\]*?!~\\]/u

/**
 * One argument as a shell would need it written to stay one word: empty, or holding blanks,
 * controls, quotes, `#` or another shell character, it is single-quoted (a quote inside as '\'').
 */
export function shellWord(arg: string): string {
  if (arg !== '' && !SHELL_SPECIAL.test(arg)) return arg
  return `'${arg.replaceAll("'", `'\\''`)}'`
}

/** A program and its arguments as one line whose word boundaries are those that run. */
export function shellLine(program: string, args: readonly string[]): string {
  return [program, ...args].map(shellWord).join(' ')
}

/** The sentence a card shows under text that holds hidden characters. */
export function hiddenNote(hidden: number, what: string): string {
  const count = hidden === 1 ? '1 invisible or direction-changing character' : `${String(hidden)} invisible or direction-changing characters`
  return `${what} holds ${count}, shown as ⟨U+…⟩.`
}
