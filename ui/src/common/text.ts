// Text helpers shared by the frame and the chat view.

/** The first `max` characters of `text`, counting code points (an emoji is one, not two UTF-16 units). */
export function firstCharacters(text: string, max: number): string {
  const chars = Array.from(text)
  return chars.length <= max ? text : chars.slice(0, max).join('')
}

/** "1 file", "2 files": a count with the word in the form its number takes in English. */
export function counted(count: number, singular: string, plural: string): string {
  return `${String(count)} ${count === 1 ? singular : plural}`
}

// Made when first needed: a segmenter loads the locale's break rules, which start-up need not wait for.
let segmenter: Intl.Segmenter | undefined
/** The page's grapheme segmenter, shared. */
export const graphemes = () => (segmenter ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' }))
