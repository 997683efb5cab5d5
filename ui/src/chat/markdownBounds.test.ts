import { describe, expect, it } from 'vitest'
import { pieceTree, plainAnyway } from './answerTree'
import { MAX_WORD_LENGTH, PART_LENGTH, longWordOutsideCode, longestWord, textParts } from './markdownBounds'

describe('the word bound', () => {
  // Scripts written without blanks: each break opportunity ends a word.
  it.each([
    ['Chinese', '这是一个很长的段落，用来说明中文文本没有空格。'],
    ['Japanese', '日本語の文章には空白がありません。カタカナも、ひらがなも。'],
    ['Korean without blanks', '한국어문장을띄어쓰기없이길게씁니다'],
  ])('a long %s paragraph stays Markdown', (_, sentence) => {
    const paragraph = sentence.repeat(Math.ceil(2_170 / sentence.length))
    expect(longestWord(paragraph)).toBeLessThan(MAX_WORD_LENGTH)
    expect(pieceTree(`${paragraph}\n\n## 代码\n`)).not.toBeNull()
  })

  it.each([
    ['a long word between ideographs', `漢${'x'.repeat(2_001)}字`],
    ['a long run of one Thai letter', 'ก'.repeat(2_001)],
    ['a long Latin word', 'x'.repeat(2_001)],
  ])('%s counts as one word', (_, text) => {
    expect(longestWord(text)).toBeGreaterThan(MAX_WORD_LENGTH)
  })
})

const long = 'x'.repeat(MAX_WORD_LENGTH + 1)

describe('a long word seen before the parse', () => {
  // The parse of these would end plain anyway; some cost it the square of their length.
  it.each([
    ['a run of link openings', '[a]('.repeat(2_000)],
    ['a long word after a paragraph', `Some text.\n${long}`],
    ['a long word after a closed fence', '```\ncode\n```\n' + long],
    ['a long word after a line whose backticks open no fence', '```x`\n' + long],
    ['a long word beside a short link', `[a](https://x.example)${long}`],
    // Where a fence ends with its container, the blocks' parse tells.
    ['a long word after the list that held a fence', '- a\n  ```\n\n' + long],
    ['a long word after a quote that held a fence', '> ```\n> code\n\n' + long],
    ['a long word after a closed indented fence', '  ```\n  code\n  ```\n' + long],
    ['a long word after a line of inline backticks', 'Use ```x``` here.\n\n' + long],
  ])('%s makes the piece plain', (_, text) => {
    expect(plainAnyway(text)).toBe(true)
    expect(pieceTree(text)).toBeNull()
  })

  // Parsed as ever: the long run is code, an address or a table's cells.
  it.each([
    ['a long line in fenced code', '```\n' + long + '\n```'],
    ['a long line in indented code', `Text\n\n    ${long}`],
    ['a long line in indented code two quotes deep', `>>     ${long}`],
    ['a long line in a fence inside a list item', '- a\n  ```\n  ' + long + '\n  ```'],
    ['a long line in a fence inside a list item, never closed', '- a\n  ```\n  ' + long],
    ['a long line in a fence of a list item after a lazy line', '- a\nb\n  ```\n  ' + long + '\n  ```'],
    ['a long line in a fence inside a quote', '> ```\n> ' + long + '\n> ```'],
    ['a long line in an indented fence', '  ```\n' + long + '\n  ```'],
    ['an image with a long data address', `![chart](data:image/png;base64,${long})`],
    ['a link with a long address', `See [the report](https://x.example/r?token=${long}).`],
    ['a reference definition with a long address', `See [the report][r].\n\n[r]: https://x.example/${long}`],
    ['a table row without blanks', `|a|b|\n|-|-|\n${'|xxxxxxxxx'.repeat(300)}|`],
  ])('%s stays Markdown', (_, text) => {
    expect(plainAnyway(text)).toBe(false)
    expect(pieceTree(text)).not.toBeNull()
  })
})

describe('the blocks\' parse before the full one', () => {
  const noParse = () => {
    throw new Error('parsed')
  }
  // Only a long run after the fence whose extent the lines cannot tell needs it.
  it.each([
    ['a long address before a fence in a list item', `See [r](https://x.example/${long}).\n\n- a\n  \`\`\`\n  code\n  \`\`\``, false],
    ['a long word before it', `${long}\n\n- a\n  \`\`\`\n  code\n  \`\`\``, true],
  ])('%s is judged from the lines', (_, text, plain) => {
    expect(longWordOutsideCode(text, noParse)).toBe(plain)
  })

  it('a long word after it is judged from the blocks', () => {
    const seen: string[] = []
    const text = '- a\n  ```\n\n' + long
    expect(longWordOutsideCode(text, (markdown) => (seen.push(markdown), [long]))).toBe(true)
    expect(seen).toEqual([text])
  })
})

describe('text drawn in parts', () => {
  it.each([
    ['a paragraph', 'f(x) and g(y) '.repeat(400)],
    ['one long run', '[a]('.repeat(1_000)],
    ['lines with Windows line ends', 'a line of text\r\n'.repeat(200)],
    ['a family emoji run', '👩‍👩‍👧'.repeat(600)],
    ['letters with combining marks', 'e\u0301'.repeat(1_500)],
    ['a short text', 'short'],
  ])('%s is cut into bounded parts that read as the text', (_, text) => {
    const parts = textParts(text)
    expect(parts.join('')).toBe(text)
    for (const part of parts) expect(part.length).toBeLessThanOrEqual(PART_LENGTH)
    const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' })
    let at = 0
    const starts = new Set([...graphemes.segment(text)].map((s) => s.index))
    for (const part of parts) {
      // No cut inside a grapheme nor between a carriage return and its line feed.
      expect(starts.has(at)).toBe(true)
      at += part.length
    }
  })

  it('cuts a text with blanks after a blank', () => {
    const parts = textParts('word '.repeat(1_000))
    expect(parts.length).toBeGreaterThan(1)
    for (const part of parts) expect(part.endsWith(' ')).toBe(true)
  })
})
