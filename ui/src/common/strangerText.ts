// What a card shows of text someone else wrote (a model, a file, a repository). Characters
// that draw nothing or turn the text around are shown as marked escapes, so a card shows
// every character that runs; the text stored and run is never changed.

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
  let shown = escapes.get(ch)
  if (shown === undefined) {
    const code = ch.codePointAt(0) ?? 0
    shown = `⟨U+${code.toString(16).toUpperCase().padStart(4, '0')}⟩`
    if (escapes.size < 4096) escapes.set(ch, shown)
  }
  return shown
}
// The escapes made so far: a text dense with the same few characters shares their strings.
const escapes = new Map<string, string>()

const TAG_FLAG_ALL = new RegExp(TAG_FLAGS.join('|'), 'gu')

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff

/** The code point ending just before index `at` (a lone surrogate counts as one), or '' at the start. */
function charBefore(text: string, at: number): string {
  if (at >= 2 && isLow(text.charCodeAt(at - 1)) && isHigh(text.charCodeAt(at - 2))) return text.slice(at - 2, at)
  return at >= 1 ? text[at - 1] : ''
}

/** The code point starting at index `at`, or '' past the end. */
function charAt(text: string, at: number): string {
  if (at >= text.length) return ''
  return isHigh(text.charCodeAt(at)) && isLow(text.charCodeAt(at + 1)) ? text.slice(at, at + 2) : text[at]
}

function pictographBefore(text: string, at: number): boolean {
  let ch = charBefore(text, at)
  while (ch !== '' && EMOJI_TRAIL.test(ch)) {
    at -= ch.length
    ch = charBefore(text, at)
  }
  return ch !== '' && PICTOGRAPH.test(ch)
}

function joinsLetters(before: string, after: string): boolean {
  return (
    before !== '' &&
    after !== '' &&
    LETTER_OR_MARK.test(before) &&
    LETTER_OR_MARK.test(after) &&
    JOINING_LETTER.test(before) &&
    JOINING_LETTER.test(after)
  )
}

/** Whether `ch`, a character HIDDEN matches at index `at`, shows as an escape there. */
function isHidden(text: string, at: number, ch: string, lines: boolean): boolean {
  if (ch === '\t') return false
  const end = at + ch.length
  if (lines) {
    if (ch === '\n') return false
    // A line's own ending: before its line feed, or ending a line shown on its own.
    if (ch === '\r' && (text[end] === '\n' || end === text.length)) return false
    if (ch === '\uFEFF' && at === 0) return false
  }
  // One selector after a character that shows; a run of them can carry hidden bytes.
  if (VARIATION.test(ch)) return at === 0 || HIDDEN.test(charBefore(text, at))
  if (ch === '\u200D' || ch === '\u200C') {
    const after = charAt(text, end)
    // The joiner inside an emoji sequence (family, profession) draws one picture.
    if (ch === '\u200D' && pictographBefore(text, at) && after !== '' && PICTOGRAPH.test(after)) return false
    return !joinsLetters(charBefore(text, at), after)
  }
  return true
}

/** Where the text's flag tag sequences lie, as [start, end) index pairs in order. */
function tagFlags(text: string): [number, number][] {
  if (!text.includes('\u{1F3F4}')) return []
  return Array.from(text.matchAll(TAG_FLAG_ALL), (m) => [m.index, m.index + m[0].length])
}

// Whether each character of the Basic Multilingual Plane matches HIDDEN, learnt as met:
// 0 not yet known, 1 hidden, 2 not.
const bmpHidden = new Uint8Array(0x10000)

function matchesHidden(ch: string): boolean {
  if (ch.length > 1) return HIDDEN.test(ch)
  const unit = ch.charCodeAt(0)
  if (bmpHidden[unit] === 0) bmpHidden[unit] = HIDDEN.test(ch) ? 1 : 2
  return bmpHidden[unit] === 1
}

/**
 * Calls `found` with the index and the character of each hidden character of `text`, in
 * order. One pass over code units that skips printable ASCII at once: a megabyte with a
 * quarter of a million hidden characters takes milliseconds, not an expression a character.
 */
function eachHidden(text: string, lines: boolean, found: (at: number, ch: string) => void): void {
  // Quick path: most text holds nothing to escape.
  if (!HIDDEN.test(text)) return
  const flags = tagFlags(text)
  let flag = 0
  for (let at = 0; at < text.length; ) {
    const unit = text.charCodeAt(at)
    if (unit >= 0x20 && unit < 0x7f) {
      at++
      continue
    }
    const ch = charAt(text, at)
    if (matchesHidden(ch)) {
      while (flag < flags.length && flags[flag][1] <= at) flag++
      if (flag < flags.length && flags[flag][0] <= at) {
        at = flags[flag][1]
        continue
      }
      if (isHidden(text, at, ch, lines)) found(at, ch)
    }
    at += ch.length
  }
}

/** `text` split into what shows as written and what shows as an escape. */
export function showStranger(text: string, options: ShowOptions = {}): ShownText {
  const pieces: ShownPiece[] = []
  let hidden = 0
  let shownFrom = 0
  eachHidden(text, options.lines ?? false, (at, ch) => {
    if (at > shownFrom) pieces.push({ text: text.slice(shownFrom, at), escape: false })
    pieces.push({ text: escapeOf(ch), escape: true })
    shownFrom = at + ch.length
    hidden++
  })
  if (shownFrom < text.length) pieces.push({ text: text.slice(shownFrom), escape: false })
  return { pieces, hidden }
}

/** How many characters of `text` show as escapes. */
export function countHidden(text: string, options: ShowOptions = {}): number {
  let hidden = 0
  eachHidden(text, options.lines ?? false, () => hidden++)
  return hidden
}

/**
 * `text` as a card draws it: neighbouring escapes joined into one marked run, and past
 * `maxRuns` runs the rest as plain text with its escapes written in, so a text dense with
 * escapes among its letters costs a bounded number of elements and every escape still shows.
 */
export function markedRuns(text: string, options: ShowOptions, maxRuns: number): ShownText {
  const pieces: ShownPiece[] = []
  let hidden = 0
  let runs = 0
  let shownFrom = 0
  // Past the bound: the text's own slices and escapes, joined once at the end.
  const rest: string[] = []
  eachHidden(text, options.lines ?? false, (at, ch) => {
    hidden++
    const escape = escapeOf(ch)
    const last = pieces.length > 0 ? pieces[pieces.length - 1] : undefined
    if (at === shownFrom && rest.length === 0 && last?.escape) {
      last.text += escape
    } else if (runs < maxRuns) {
      if (at > shownFrom) pieces.push({ text: text.slice(shownFrom, at), escape: false })
      pieces.push({ text: escape, escape: true })
      runs++
    } else {
      rest.push(text.slice(shownFrom, at), escape)
    }
    shownFrom = at + ch.length
  })
  rest.push(text.slice(shownFrom))
  const tail = rest.join('')
  if (tail !== '') pieces.push({ text: tail, escape: false })
  return { pieces, hidden }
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
