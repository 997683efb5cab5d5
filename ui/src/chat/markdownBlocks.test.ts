import { createElement } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import Markdown from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { describe, expect, it } from 'vitest'
import { markdownBlocks } from './logic'

const html = (text: string) => renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm] }, text))

// Rendering the pieces one by one must give exactly what the whole text gives.
describe('answer pieces render like the whole answer', () => {
  it.each([
    ['paragraphs and headings', '# Title\n\nFirst paragraph.\n\nSecond *one*.\n\n## Sub\n\nText'],
    ['loose list with paragraphs between items', '- a\n\n- b\n\n  more of b\n\nAfter the list.'],
    ['ordered lists split by text', '1. one\n2. two\n\nBetween\n\n3. three'],
    ['fenced code with blank lines', 'Intro\n\n```ts\nconst a = 1\n\n\nconst b = 2\n```\n\nAfter'],
    ['tilde fence holding backticks', '~~~\n```\n\nnot closed here\n~~~\n\nAfter'],
    ['unclosed fence while streaming', 'Intro\n\n```py\nprint(1)\n\nprint(2)'],
    ['blockquote across blank lines', '> quote\n>\n> more\n\n> next\n\nEnd'],
    ['table then text', '| a | b |\n|---|---|\n| 1 | 2 |\n\nText after'],
    ['reference links defined later', 'See [the docs][d].\n\nMore.\n\n[d]: https://example.com'],
    ['footnotes', 'Claim[^1].\n\nMore.\n\n[^1]: Source'],
    ['HTML comment spanning a blank line', 'a\n\n<!-- x\n\ny -->\n\nb'],
    ['indented code after a blank line', 'Para\n\n    code line\n\n    more code\n\nEnd'],
    ['separator and report', 'Answer\n\n---\n\n# Report\n\nBody'],
  ])('%s', (_, text) => {
    expect(markdownBlocks(text).map(html).join('\n')).toBe(html(text))
  })

  it('cuts a long answer into many pieces', () => {
    const unit = 'Lorem **ipsum** dolor.\n\n- one\n- two\n\n'
    expect(markdownBlocks(unit.repeat(100)).length).toBe(100)
  })
})
