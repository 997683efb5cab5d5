import { describe, expect, it } from 'vitest'
import { pieceTree } from './answerTree'
import { MAX_WORD_LENGTH, longestWord } from './markdownBounds'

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
