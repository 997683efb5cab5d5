import { createElement } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import { Fragment, jsx, jsxs } from 'react/jsx-runtime'
import Markdown from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { toJsxRuntime } from 'hast-util-to-jsx-runtime'
import type { Element, Text } from 'hast'
import { describe, expect, it } from 'vitest'
import { MAX_TREE_DEPTH, pieceTree, safeUrl } from './answerTree'
import { blockDirection } from './blockDirection'
import { MAX_WORD_LENGTH, PART_LENGTH } from './markdownBounds'

// The renderer the page used before its trees were made in a worker: the reference.
const html = (text: string) => renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm], rehypePlugins: [blockDirection], urlTransform: safeUrl }, text))
const treeHtml = (text: string) => {
  const tree = pieceTree(text)
  return tree && renderToStaticMarkup(toJsxRuntime(tree, { Fragment, jsx, jsxs, ignoreInvalidStyle: true, passKeys: true }))
}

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

describe('an answer piece\'s tree', () => {
  it.each([
    ['a long ordinary answer', ORDINARY],
    ['raw HTML, kept as text', 'Hi <b>there</b>\n\n<script>alert(1)</script>\n\n<!-- note -->'],
    ['links of every kind', '[a](https://x.example) [b](javascript:alert(1)) [c](#top) <mailto:me@x.example> www.auto.example [d][r]\n\n[r]: data:text/html,x'],
    ['an image', '![a cat](https://x.example/cat.png "title")'],
    ['footnotes', 'Claim[^1] and again[^1].\n\n[^1]: Source'],
    ['task lists and strike-through', '- [x] done\n- [ ] ~~not~~ yet'],
    ['a fence whose info string holds a backtick', '```x`\n*_*_ **b**\n```'],
    ['quotes 32 deep', '> '.repeat(32) + 'deep'],
    ['text of other scripts', 'שלום **עולם** · مرحبا · 漢字かな交じり文 · 👩‍👩‍👧 · café\r\nnext line'],
  ])('%s renders as the page\'s renderer did', (_, text) => {
    expect(treeHtml(text)).toBe(html(text))
  })

  const header = (columns: number) => `|${' c |'.repeat(columns)}\n|${'-|'.repeat(columns)}\n`
  it.each([
    ['a table of 200 columns in a quote, rows "> |"', `> ${header(200).replace('\n|', '\n> |')}${'> |\n'.repeat(5_000)}`],
    ['a header of 2,000 columns over short rows', `${header(2_000)}${'| x\n'.repeat(2_000)}`],
    ['list items nested on one line', '- '.repeat(MAX_TREE_DEPTH) + 'x'],
    ['one long word', `x ${'\\*\\_'.repeat(MAX_WORD_LENGTH)}`],
    // Dense Markdown draws several times the nodes of ordinary text of its size.
    ['a table of 2,500 rows of short cells', `${header(4)}${'|1|2|3|4|\n'.repeat(2_500)}`],
  ])('%s is drawn as plain text', (_, text) => {
    expect(pieceTree(text)).toBeNull()
  })

  it.each([
    ['a table of 1,000 rows of short cells', `${header(4)}${'|1|2|3|4|\n'.repeat(1_000)}`],
    ['a long word in fenced code', '```\n' + 'x'.repeat(4 * MAX_WORD_LENGTH) + '\n```'],
  ])('%s is drawn as Markdown', (_, text) => {
    expect(pieceTree(text)).not.toBeNull()
  })

  it('a long paragraph is drawn in parts that read as it, a code block as one text', () => {
    const paragraph = 'f(x) = [g(x)] '.repeat(200).trim()
    const code = 'const f = (x) => [x]; '.repeat(200)
    const tree = pieceTree(`${paragraph}\n\n\`\`\`ts\n${code}\n\`\`\`\n`)!
    const [p, , pre] = tree.children as Element[]
    expect(p.children.length).toBeGreaterThan(1)
    expect(p.children.every((c) => c.type === 'text' && c.value.length <= PART_LENGTH)).toBe(true)
    expect(p.children.map((c) => (c as Text).value).join('')).toBe(paragraph)
    expect((pre.children[0] as Element).children).toEqual([{ type: 'text', value: `${code}\n` }])
  })
})
