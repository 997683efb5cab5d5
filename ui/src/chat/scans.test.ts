import { describe, expect, it } from 'vitest'
import { hasFootnoteDefinition, hasNestedFootnoteDefinition, hasReferenceDefinition, readQuestionMarker, withQuestionMarker } from './logic'

// The regular expressions the scans replace: same answers on ordinary text.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m
const MARKER = /\n?<!--BRINDLECOT_QUESTION:([^>]*)-->\s*$/

/** Best of several runs, in milliseconds. The replaced expressions took 10^4 to 10^5 times ordinary text here. */
function fastest(run: () => unknown): number {
  let best = Infinity
  for (let i = 0; i < 5; i++) {
    const start = performance.now()
    run()
    best = Math.min(best, performance.now() - start)
  }
  return best
}

const ordinary = (size: number) => 'Some answer text with a [link](https://example.com) in it.\n'.repeat(size / 60 + 1).slice(0, size)

describe('reference definition scan', () => {
  it.each([
    '[a]: https://x',
    '   [a]: x',
    '    [a]: x',
    'text\n[^1]: note',
    'text\r[a]: x',
    'text\u2028[a]: x',
    '[]: x',
    '[a\nb]: x',
    '[a] : x',
    '[a]',
    'x [a]: y',
    '[a [b]: x',
    '[a\n[b\n',
    'See [the docs][d].\n\nMore.\n\n[d]: https://example.com',
    '',
  ])('%j', (text) => {
    expect(hasReferenceDefinition(text)).toBe(REFERENCE.test(text))
  })

  it('200 KB of unclosed labels costs about what ordinary text does', () => {
    const crafted = `${'[a\n'.repeat(70_000)}]`
    const plain = ordinary(crafted.length)
    expect(hasReferenceDefinition(crafted)).toBe(false)
    expect(fastest(() => hasReferenceDefinition(crafted))).toBeLessThan(100 * fastest(() => hasReferenceDefinition(plain)))
  })
})

describe('footnote definition scan', () => {
  it.each([
    ['[^1]: note', true],
    ['text\n   [^a b]: note', true],
    ['> [^q]: in a quote', true],
    ['- [^l]: in a list item', true],
    ['1. > [^n]: nested', true],
    ['text\r\n[^1]: note', true],
    ['[a]: https://x', false],
    ['[^]: x', false],
    ['x [^1]: not at a line start', false],
    ['[^1] : x', false],
    ['[^1]', false],
    ['[a\n[^1\n', false],
  ])('%j', (text, found) => {
    expect(hasFootnoteDefinition(text)).toBe(found)
  })

  // Nested: inside a quote, a list item or another definition, where the answer is parsed whole.
  it.each([
    ['[^1]: note', false],
    ['text\n   [^a]: three spaces', false],
    ['> [^q]: in a quote', true],
    ['- [^l]: in a list item', true],
    ['[^a]: x\n\n    [^b]: indented four', true],
    ['\t[^t]: after a tab', true],
    ['text\r\n  > [^1]: quoted', true],
    ['> [a]: a link in a quote', false],
  ])('nested %j', (text, nested) => {
    expect(hasNestedFootnoteDefinition(text)).toBe(nested)
  })
})

describe('question marker scan', () => {
  const Q = { question: 'Which?', choices: ['a', 'b', 'c'] }
  const old = (saved: string) => {
    const match = MARKER.exec(saved)
    return match ? { text: saved.slice(0, match.index).trimEnd(), payload: match[1] } : null
  }
  it.each([
    withQuestionMarker('Answer', Q),
    `${withQuestionMarker('Answer', Q)}\n \n`,
    withQuestionMarker(`${withQuestionMarker('A', Q)} and >`, Q),
    'A <!--BRINDLECOT_QUESTION:x> y-->',
    'A <!--BRINDLECOT_QUESTION:-->',
    'A <!--BRINDLECOT_QUESTION:<!--BRINDLECOT_QUESTION:x-->',
    '<!--BRINDLECOT_QUESTION:->',
    '<!--BRINDLECOT_QUESTION:--> tail',
    'no marker -->',
  ])('%j', (saved) => {
    const was = old(saved)
    const read = readQuestionMarker(saved)
    expect(read.text).toBe(was ? was.text : saved)
    if (was) {
      let expected = null
      try {
        expected = JSON.parse(decodeURIComponent(was.payload))
      } catch {
        /* no question */
      }
      expect(read.question).toEqual(expected && typeof expected === 'object' && 'choices' in expected ? expected : null)
    }
  })

  it('200 KB of marker starts costs about what ordinary text does', () => {
    const crafted = `${'<!--BRINDLECOT_QUESTION:'.repeat(8_400)}>-->`
    const plain = `${ordinary(crafted.length)}-->`
    expect(readQuestionMarker(crafted)).toEqual({ text: crafted, question: null })
    expect(fastest(() => readQuestionMarker(crafted))).toBeLessThan(100 * fastest(() => readQuestionMarker(plain)))
  })
})
