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
  const code = ch.codePointAt(0) ?? 0
  return `⟨U+${code.toString(16).toUpperCase().padStart(4, '0')}⟩`
}

function pictographBefore(chars: string[], i: number): boolean {
  let j = i - 1
  while (j >= 0 && EMOJI_TRAIL.test(chars[j])) j--
  return j >= 0 && PICTOGRAPH.test(chars[j])
}

/** How many characters from `i` on form a flag's tag sequence (0 when none does). */
function tagFlagAt(chars: string[], i: number): number {
  if (chars[i] !== '\u{1F3F4}') return 0
  const flag = TAG_FLAGS.find((f) => Array.from(f).every((c, k) => chars[i + k] === c))
  return flag ? Array.from(flag).length : 0
}

function joinsLetters(chars: string[], i: number): boolean {
  const before = chars[i - 1]
  const after = chars[i + 1]
  return (
    before !== undefined &&
    after !== undefined &&
    LETTER_OR_MARK.test(before) &&
    LETTER_OR_MARK.test(after) &&
    JOINING_LETTER.test(before) &&
    JOINING_LETTER.test(after)
  )
}

function isHidden(chars: string[], i: number, lines: boolean): boolean {
  const ch = chars[i]
  if (ch === '\t') return false
  if (lines) {
    if (ch === '\n') return false
    // A line's own ending: before its line feed, or ending a line shown on its own.
    if (ch === '\r' && (chars[i + 1] === '\n' || i + 1 === chars.length)) return false
    if (ch === '\uFEFF' && i === 0) return false
  }
  if (!HIDDEN.test(ch)) return false
  // One selector after a character that shows; a run of them can carry hidden bytes.
  if (VARIATION.test(ch)) return i === 0 || HIDDEN.test(chars[i - 1])
  if (ch === '\u200D' || ch === '\u200C') {
    // The joiner inside an emoji sequence (family, profession) draws one picture.
    if (ch === '\u200D' && pictographBefore(chars, i) && i + 1 < chars.length && PICTOGRAPH.test(chars[i + 1])) return false
    return !joinsLetters(chars, i)
  }
  return true
}

/** `text` split into what shows as written and what shows as an escape. */
export function showStranger(text: string, options: ShowOptions = {}): ShownText {
  const lines = options.lines ?? false
  const pieces: ShownPiece[] = []
  let hidden = 0
  let run = ''
  // Quick path: most text holds nothing to escape.
  if (!HIDDEN.test(text)) return { pieces: text === '' ? [] : [{ text, escape: false }], hidden: 0 }
  const chars = Array.from(text)
  for (let i = 0; i < chars.length; i++) {
    const flag = tagFlagAt(chars, i)
    if (flag) {
      run += chars.slice(i, i + flag).join('')
      i += flag - 1
      continue
    }
    if (!isHidden(chars, i, lines)) {
      run += chars[i]
      continue
    }
    if (run !== '') pieces.push({ text: run, escape: false })
    run = ''
    pieces.push({ text: escapeOf(chars[i]), escape: true })
    hidden++
  }
  if (run !== '') pieces.push({ text: run, escape: false })
  return { pieces, hidden }
}

/** The text with every hidden character written as its escape. */
export function escapedText(text: string, options: ShowOptions = {}): string {
  return showStranger(text, options)
    .pieces.map((p) => p.text)
    .join('')
}

/** Whether the text holds a character a card would show as an escape. */
export const holdsHidden = (text: string, options: ShowOptions = {}) => showStranger(text, options).hidden > 0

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
