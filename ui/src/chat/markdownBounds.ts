// What one answer may ask of the page beyond its parse, which the answer worker bounds by
// time: the browser lays out a long word in the interface font in about the square of its
// length. A piece of the answer holding one is shown as plain text (drawn without kerning,
// which is what makes long words costly).

/** Characters between two line break opportunities outside fenced code. */
export const MAX_WORD_LENGTH = 2_000

// Runs a line may not break inside. Besides blanks, the browser may break around every
// character of the scripts written without blanks (ideographs, kana, Hangul, their
// punctuation and full-width forms). Thai, Lao, Khmer and Myanmar words are found by a
// dictionary, which a run of one letter defeats (its layout then costs the square), so
// there only blanks count.
const UNBROKEN_RUN =
  /[^ \t\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Bopomofo}\p{Script=Yi}\u3000-\u303F\uFF00-\uFFEF]+/gu

export function longestWord(line: string): number {
  let longest = 0
  for (const run of line.matchAll(UNBROKEN_RUN)) longest = Math.max(longest, run[0].length)
  return longest
}
