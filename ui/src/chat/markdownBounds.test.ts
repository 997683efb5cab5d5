import { createElement } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import Markdown from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { describe, expect, it } from 'vitest'
import { MAX_DELIMITER_RUNS, MAX_NESTING, MAX_TABLE_CELLS, markdownCut } from './markdownBounds'

const html = (text: string) => renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm] }, text))

const ORDINARY = [
  '# Parser notes',
  '',
  'The **parser** lives in `src/parse_tree.ts`; see _Notes_ and ~~old~~ text, a snake_case_name and 2*3*4.',
  '',
  '1. **Keep** the recursive descent.',
  '2. Switch to a table:',
  '   - one *item*',
  '     - nested **item**',
  '       - deeper',
  '',
  '> A quote',
  '> > nested twice',
  '> > > three deep with **bold**',
  '',
  '| Option | Cost | Note |',
  '|:---|---:|:-:|',
  ...Array.from({ length: 200 }, (_, i) => `| **opt_${i}** | ${i} | *n* |`),
  '',
  '```c',
  ...Array.from({ length: 300 }, () => 'int **p = &a_b; /* ** __ ~~ */ if (x > > y) {}'),
  '```',
  '',
  ...Array.from({ length: 150 }, (_, i) => `- item ${i} with **bold** and _em_`),
].join('\n')

describe('markdown bounds', () => {
  it('an ordinary answer renders whole', () => {
    expect(markdownCut(ORDINARY)).toBe(ORDINARY.length)
  })

  const intro = 'Ordinary first paragraph.\n\n'
  const row = (cells: number) => `|${' x |'.repeat(cells)}`
  // Scripts written without blanks: each break opportunity ends a word.
  it.each([
    ['Chinese', '这是一个很长的段落，用来说明中文文本没有空格。'],
    ['Japanese', '日本語の文章には空白がありません。カタカナも、ひらがなも。'],
    ['Korean without blanks', '한국어문장을띄어쓰기없이길게씁니다'],
  ])('a long %s paragraph renders whole with what follows it', (_, sentence) => {
    const paragraph = sentence.repeat(Math.ceil(2_170 / sentence.length))
    const text = `${paragraph}\n\n## 代码\n\n\`\`\`js\nlet x = 1\n\`\`\`\n\n- 一\n- 二\n`
    expect(markdownCut(text)).toBe(text.length)
    expect(html(text)).toContain('<h2>代码</h2>')
  })

  it.each([
    ['25 KB of "*_"', '*_'.repeat(12_500), 0],
    ['25 KB of "~a"', '~a'.repeat(12_500), 0],
    ['20,000 ">"', '>'.repeat(20_000), 0],
    ['2,500 ">" after a paragraph', intro + '>'.repeat(2_500), intro.length],
    ['quotes deepening line by line', `${intro}${Array.from({ length: 60 }, (_, i) => `${'> '.repeat(i + 1)}x`).join('\n')}`, -1],
    ['one long word', `${intro}x ${'\\*\\_'.repeat(1_000)}`, intro.length],
    ['a long word between ideographs', `${intro}漢${'x'.repeat(2_001)}字`, intro.length],
    ['a long run of one Thai letter', `${intro}${'ก'.repeat(2_001)}`, intro.length],
    ['list items nested on one line', intro + '- '.repeat(100) + 'x', intro.length],
    ['delimiters spread over a paragraph', `${intro}${'a * b _ c ~ d\n'.repeat(200)}`, -1],
    ['a header of many columns', `${intro}${row(MAX_TABLE_CELLS + 1)}\n|${'-|'.repeat(MAX_TABLE_CELLS + 1)}\n`, -1],
    ['a table of many rows', `${intro}${row(4)}\n|-|-|-|-|\n${`${row(4)}\n`.repeat(1_300)}`, -1],
  ])('%s stops rendering as Markdown', (_, text, at) => {
    const cut = markdownCut(text)
    if (at >= 0) expect(cut).toBe(at)
    expect(cut).toBeGreaterThanOrEqual(intro.length < text.length && text.startsWith(intro) ? intro.length : 0)
    expect(cut).toBeLessThan(text.length)
    // What is still Markdown stays within the bounds.
    const shown = html(text.slice(0, cut))
    expect((shown.match(/<t[dh][ >]/g) ?? []).length).toBeLessThanOrEqual(MAX_TABLE_CELLS)
    expect((shown.match(/<blockquote>/g) ?? []).length).toBeLessThanOrEqual(MAX_NESTING)
    expect((shown.match(/<(em|strong|del)>/g) ?? []).length).toBeLessThanOrEqual(MAX_DELIMITER_RUNS)
  })
})
