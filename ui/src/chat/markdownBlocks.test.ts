import { createElement } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import { Fragment, jsx, jsxs } from 'react/jsx-runtime'
import Markdown from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { toJsxRuntime } from 'hast-util-to-jsx-runtime'
import { describe, expect, it } from 'vitest'
import { answerInputs, answerPiece, safeUrl } from './answerTree'
import { blockDirection } from './blockDirection'
import { markdownBlocks } from './logic'

const html = (text: string) => renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm] }, text))
// React puts a hint to load each image first in what it renders.
const withoutHints = (markup: string) => markup.replace(/<link rel="preload"[^>]*>/g, '')
// What the page draws of an answer through its pieces, and what the renderer it used before
// gives of the whole answer.
const pageHtml = (text: string, partChars?: number) =>
  answerInputs(text, partChars)
    .map((input) => {
      const { tree } = answerPiece(input)
      return tree ? withoutHints(renderToStaticMarkup(toJsxRuntime(tree, { Fragment, jsx, jsxs, ignoreInvalidStyle: true, passKeys: true }))) : `PLAIN ${input.text}`
    })
    // A piece of definitions only draws nothing.
    .filter(Boolean)
    .join('\n')
const wholeHtml = (text: string) =>
  withoutHints(renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm], rehypePlugins: [blockDirection], urlTransform: safeUrl }, text)))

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
    expect(answerInputs(text).map((input) => html(input.source)).filter(Boolean).join('\n')).toBe(html(text))
  })

  it('cuts a long answer into many pieces', () => {
    const unit = 'Lorem **ipsum** dolor.\n\n- one\n- two\n\n'
    expect(markdownBlocks(unit.repeat(100)).length).toBe(100)
  })
})

// Link reference definitions draw nothing: each piece is given those it uses, and the
// answer is still cut. The count is the pieces the answer must at least be cut into.
describe('an answer with link reference definitions', () => {
  it.each([
    ['full, collapsed and shortcut references, an image', 3, 'See [the docs][d], [d][] and [d].\n\n![logo][img] too.\n\nEnd.\n\n[d]: https://example.com/docs\n[img]: https://example.com/a.png "Logo"'],
    ['a definition before its use', 3, '[d]: https://example.com "Title"\n\nIntro.\n\nSee [d].'],
    ['duplicate labels: the first counts, also where the later one stands', 4, '[d]: https://one.example\n\nA [d].\n\nB [d].\n\n[d]: https://two.example\nC [d][].'],
    ['a definition inside a quote', 3, 'See [q].\n\nMore.\n\n> Quoted.\n>\n> [q]: https://q.example\n\nAfter [q].'],
    ['a definition inside a list item', 3, 'See [l].\n\nMore.\n\n- item\n\n  [l]: https://l.example\n\nAfter [l].'],
    ['a label differing in case and blanks', 3, 'See [The   Docs] and [THE DOCS][].\n\nMiddle.\n\n[the docs]: https://example.com'],
    ['a label over two lines of a quote', 3, '> See [the\n> docs].\n\nMiddle.\n\n[THE DOCS]: https://example.com'],
    ['an address and title full of punctuation', 3, 'See [x].\n\nMiddle.\n\n[x]: <https://x.example/a b?q=<1>&amp;r=\\*> \'it "is" \\\\ *so*\n# not a heading\''],
    ['a label with escapes and a caret after a blank', 3, 'See [a\\]b] and [ ^c].\n\nMiddle.\n\n[a\\]b]: https://ab.example\n[ ^c]: https://c.example'],
    ['a definition in fenced code is none', 3, 'See [f].\n\n```\n[f]: https://f.example\n```\n\nEnd.'],
    ['a definition in a <pre> block is none', 2, 'See [p].\n\n<pre>\n[p]: https://p.example\n\n</pre>\n\nEnd.'],
    ['an unsafe address stays empty', 3, 'See [u].\n\nMiddle.\n\n[u]: javascript:alert(1)'],
    ['references while a fence is still open', 3, 'See [d].\n\n[d]: https://example.com\n\n```md\n[d]\n\nstill code'],
    ['a label used but defined nowhere', 2, 'See [nothing] and [x].\n\n[x]: https://x.example'],
  ])('%s', (_, pieces, text) => {
    expect(answerInputs(text).length).toBeGreaterThanOrEqual(pieces)
    expect(pageHtml(text)).toBe(wholeHtml(text))
  })

  it('shows each piece\'s own text, and parses the definitions only where used', () => {
    const text = 'Intro.\n\nSee [d].\n\n[d]: https://example.com'
    const inputs = answerInputs(text)
    expect(inputs.map((p) => p.text).join('\n')).toBe(text)
    expect(inputs.map((p) => p.source)).toEqual(['Intro.\n', '[d]: <https\\:\\/\\/example\\.com>\n\nSee [d].\n', '[d]: https://example.com'])
  })

  it('a long definition used by every piece has the answer parsed whole', () => {
    const text = `${'Use [d].\n\n'.repeat(200)}[d]: https://example.com/${'a'.repeat(200)}`
    expect(answerInputs(text)).toEqual([{ text, source: text }])
    expect(pageHtml(text)).toBe(wholeHtml(text))
  })

  it.each([
    ['footnotes', 'Claim[^1].\n\nMore.\n\n[^1]: Source'],
    ['a footnote defined in a quote', 'Claim[^n].\n\nMore.\n\n> [^n]: quoted note'],
    ['a footnote defined in a list item', 'Claim[^n].\n\nMore.\n\n- [^n]: listed note'],
  ])('%s keep the answer whole', (_, text) => {
    expect(markdownBlocks(text)).toEqual([text])
    expect(pageHtml(text)).toBe(wholeHtml(text))
  })
})

// An answer with footnotes is one piece, for their numbers and list, whose tree is made of
// parts parsed one by one; here each piece the cutter gives is a part of its own, and then
// the parts are as long as in the page. The count is the parts it must at least be made
// of; 0 for an answer parsed whole.
describe('an answer with footnotes', () => {
  const cases: [string, number, string][] = [
    ['calls before and after their definitions', 5, 'A[^a].\n\n[^a]: note a\n\nB[^a] and C[^b].\n\n[^b]: note b\n\nD[^b].'],
    ['a footnote called twice in a paragraph and once more later', 3, 'Claim[^1] and again[^1].\n\nMore[^1].\n\n[^1]: Source'],
    ['a definition of several paragraphs, indented code and a list', 3, 'See[^long].\n\n[^long]: First para.\n\n    Second para.\n\n    ```\n    code\n\n    more\n    ```\n\n    - item\n\n    - item two\nlazy\n\nAfter[^long].'],
    ['a definition running on over a lazy line', 2, '[^1]: first line\nlazy line\n\nSee[^1].'],
    ['labels differing in case, the first definition counting', 4, 'See[^Note] and [^note].\n\nMore.\n\n[^NOTE]: upper\n\n[^note]: later lower'],
    ['labels with escapes and punctuation', 3, 'See[^a\\]b] and[^x-y_z.1].\n\nMore.\n\n[^a\\]b]: escaped\n[^x-y_z.1]: dotted'],
    ['footnotes among reference links', 4, 'See [the docs][d][^1] and [^2].\n\n[d]: https://example.com\n\n[^1]: with [d] inside\n\n[^2]: last [e]\n\n[e]: https://e.example'],
    ['a link labelled "^x" beside footnote "x"', 3, 'See [^x] and [ ^x].\n\nMore.\n\n[ ^x]: https://x.example\n\n[^x]: note'],
    ['a link defined inside a footnote, used outside it', 2, '[^n]: note\n\n    [d]: https://d.example\n\nSee [d] and[^n].'],
    ['an unused definition', 3, 'Text.\n\n[^u]: unused\n\nMore[^v].\n\n[^v]: used'],
    ['a call to a footnote defined nowhere', 2, 'See[^none] and[^1].\n\n[^1]: one'],
    ['a label defined twice in different parts', 4, 'A[^d].\n\n[^d]: first\n\nB[^d].\n\n[^d]: second'],
    ['calls in a heading, a table and a quote', 4, '# Title[^h]\n\n| a | b |\n|---|---|\n| x[^t] | y |\n\n> quoted[^h]\n\n[^h]: heading note\n\n[^t]: table note'],
    ['an answer opening with indented code', 3, '    code[^1]\n\nText[^1].\n\n[^1]: note'],
    ['an answer opening with blank lines and indented code', 3, '\n\n    code[^1]\n\nText[^1].\n\n[^1]: note'],
    ['a call in fenced code, and fenced code in a definition', 3, '```\nx[^1]\n\n[^1]: y\n```\n\nSee[^1].\n\n[^1]: with\n\n    ```\n    code\n\n    ```'],
    ['a call to a label "defined" only in fenced code', 3, 'See[^f] and[^g].\n\n```\n[^f]: in code\n```\n\n[^g]: real'],
    ['a label holding a no-break space', 3, 'See[^a\u00a0b].\n\nMore.\n\n[^a\u00a0b]: spaced'],
    ['Hebrew in a footnote', 2, 'שלום[^1].\n\n[^1]: עולם'],
    ['a definition in a list item\'s paragraph two spaces in', 2, 'Claim[^n].\n\n- item\n\n  [^n]: listed note\n\nAfter[^n].'],
    ['a definition inside a quote', 0, 'Claim[^n].\n\nMore.\n\n> [^n]: quoted note'],
    ['a definition inside a list item', 0, 'Claim[^n].\n\nMore.\n\n- [^n]: listed note'],
    ['a definition inside another', 0, 'Claim[^n] and[^m].\n\n[^n]: outer\n\n    [^m]: inner'],
  ]
  it.each(cases)('%s', (_, parts, text) => {
    const inputs = answerInputs(text, 1)
    expect(inputs).toHaveLength(1)
    expect(inputs[0].parts?.length ?? 0).toBeGreaterThanOrEqual(parts)
    if (!parts) expect(inputs[0].parts).toBeUndefined()
    expect(pageHtml(text, 1)).toBe(wholeHtml(text))
    expect(pageHtml(text)).toBe(wholeHtml(text))
  })

  it('renders as the whole answer at every point while it streams', () => {
    const text = cases.slice(0, 8).map(([, , t]) => t).join('\n\n')
    for (let end = 1; end <= text.length; end += 3) {
      const shown = text.slice(0, end)
      expect(pageHtml(shown, 1), shown).toBe(wholeHtml(shown))
    }
  })
})

// HTML blocks that run over blank lines are kept in one piece, and only they.
describe('an answer with HTML', () => {
  it.each([
    ['<pre> over a blank line', 'Intro\n\n<pre>\na\n\nb\n</pre>\n\nAfter', ['Intro\n', '<pre>\na\n\nb\n</pre>\n', 'After']],
    ['<PRE> with attributes', 'Intro\n\n<PRE class="x">\n\nb</PRE> tail\n\nAfter', ['Intro\n', '<PRE class="x">\n\nb</PRE> tail\n', 'After']],
    ['<script> in a list item', '- <script>\n\n  x = 1\n  </script>\n\nAfter', ['- <script>\n\n  x = 1\n  </script>\n', 'After']],
    ['<style> in a quote, ended by another closer', '> <style>\n\np {}\n</textarea>\n\nAfter', ['> <style>\n\np {}\n</textarea>\n', 'After']],
    ['<textarea> closed on its line', 'A\n\n<textarea>x</textarea>\n\nB', ['A\n', '<textarea>x</textarea>\n', 'B']],
    ['a comment over blank lines', 'a\n\n<!-- x\n\n\ny -->\n\nb', ['a\n', '<!-- x\n\n\ny -->\n', 'b']],
    ['a processing instruction', 'a\n\n<?php\n\necho 1;\n?>\n\nb', ['a\n', '<?php\n\necho 1;\n?>\n', 'b']],
    ['CDATA', 'a\n\n<![CDATA[\n\nx\n]]>\n\nb', ['a\n', '<![CDATA[\n\nx\n]]>\n', 'b']],
    ['a declaration', 'a\n\n<!DOCTYPE\n\nhtml>\n\nb', ['a\n', '<!DOCTYPE\n\nhtml>\n', 'b']],
    ['an unclosed <pre> while streaming', 'a\n\n<pre>\nx\n\ny', ['a\n', '<pre>\nx\n\ny']],
    ['<script> in fenced code', 'Intro\n\n```html\n<script>\n\nalert(1)\n```\n\nAfter\n\nMore', ['Intro\n', '```html\n<script>\n\nalert(1)\n```\n', 'After\n', 'More']],
    ['a fence inside <pre>', '<pre>\n```\n</pre>\n\nAfter', ['<pre>\n```\n</pre>\n', 'After']],
    ['a stray <script in running text', 'Use a <script tag.\n\nThen <pre\n\nand <!-- this.\n\nEnd', ['Use a <script tag.\n', 'Then <pre\n', 'and <!-- this.\n', 'End']],
    ['a block-level <div>, which ends at a blank line', '<div>\n\nA\n\n</div>', ['<div>\n', 'A\n', '</div>']],
  ])('%s', (_, text, pieces) => {
    expect(markdownBlocks(text)).toEqual(pieces)
    expect(pageHtml(text)).toBe(wholeHtml(text))
  })
})
