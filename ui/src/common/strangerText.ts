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

export interface ShowOptions {
  /** Keep line feeds as line breaks (file contents); otherwise they are escaped too. */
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

function isHidden(chars: string[], i: number, lines: boolean): boolean {
  const ch = chars[i]
  if (ch === '\t' || (lines && ch === '\n')) return false
  if (!HIDDEN.test(ch)) return false
  // One selector after a character that shows; a run of them can carry hidden bytes.
  if (VARIATION.test(ch)) return i === 0 || HIDDEN.test(chars[i - 1])
  // The joiner inside an emoji sequence (family, profession) draws one picture.
  if (ch === '\u200D' && pictographBefore(chars, i) && i + 1 < chars.length && PICTOGRAPH.test(chars[i + 1])) return false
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

// Characters a POSIX shell reads as something other than part of a word.
const SHELL_SPECIAL = /[\s'"`#$&;|<>(){}[\]*?!~\\]/u

/**
 * One argument as a shell would need it written to stay one word: empty, or holding blanks,
 * quotes, `#` or another shell character, it is single-quoted (a quote inside as '\'').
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
