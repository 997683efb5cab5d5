// What one answer may ask of the page beyond its parse, which the answer worker bounds by
// time: the browser lays out a long word in the interface font in about the square of its
// length. A piece of the answer holding one is shown as plain text (drawn without kerning,
// which is what makes long words costly).

/** Characters between two spaces outside fenced code. */
export const MAX_WORD_LENGTH = 2_000

const isSpace = (c: string | undefined) => c === ' ' || c === '\t'

export function longestWord(line: string): number {
  let longest = 0
  let start = 0
  for (let i = 0; i <= line.length; i++) {
    if (i < line.length && !isSpace(line[i])) continue
    longest = Math.max(longest, i - start)
    start = i + 1
  }
  return longest
}
