import { createElement } from 'react'
import { renderToStaticMarkup } from 'react-dom/server'
import Markdown from 'react-markdown'
import remarkGfm from 'remark-gfm'
import { describe, expect, it } from 'vitest'
import { blockDirection } from './blockDirection'

const html = (text: string) =>
  renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [remarkGfm], rehypePlugins: [blockDirection] }, text))

describe('block direction', () => {
  it.each([
    ['a Hebrew paragraph', 'שלום, עולם!', '<p dir="rtl">שלום, עולם!</p>'],
    ['an Arabic heading', '## مرحبا بالعالم', '<h2 dir="rtl">مرحبا بالعالم</h2>'],
    ['an English paragraph', 'Hello, world!', '<p dir="ltr">Hello, world!</p>'],
    ['a Hebrew paragraph opening with code', '`npm test` מריץ את הבדיקות', '<p dir="rtl"><code>npm test</code> מריץ את הבדיקות</p>'],
    ['a paragraph of digits', '12 + 3', '<p>12 + 3</p>'],
    ['a Chinese paragraph', '你好，世界。', '<p dir="ltr">你好，世界。</p>'],
  ])('%s follows its text', (_, text, shown) => {
    expect(html(text)).toBe(shown)
  })

  it('gives a list its first item’s direction and each item its own', () => {
    expect(html('- פריט ראשון\n- second item')).toBe('<ul dir="rtl">\n<li dir="rtl">פריט ראשון</li>\n<li dir="ltr">second item</li>\n</ul>')
  })

  it('leaves code blocks alone', () => {
    expect(html('```\nשלום\n```')).toBe('<pre><code>שלום\n</code></pre>')
  })
})
