import { describe, expect, it } from 'vitest'
import { prerenderPage } from './prerender.mjs'

// The page as the build writes it, before the first screen goes in.
const built = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>App</title>
    <script type="module" crossorigin src="/assets/index-M.js"></script>
    <link rel="modulepreload" crossorigin href="/assets/shell-S.js">
    <link rel="modulepreload" crossorigin href="/assets/jsx-runtime-R.js">
    <link rel="stylesheet" crossorigin href="/assets/index-C.css">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>`

const parts = {
  markup: '<link rel="preload" as="image" href="/mark.png"/><main>first screen</main>',
  head: 'HEAD()',
  afterRoot: 'AFTER()',
  fontFile: 'inter-F.woff2',
  bootFile: 'assets/boot-B.js',
  bootImports: ['assets/shell-S.js'],
  mainFile: 'assets/index-M.js',
}

describe('page writer', () => {
  it('writes the screen and asks for the main script only from the after-paint loader', () => {
    const page = prerenderPage(built, parts)
    const head = page.slice(0, page.indexOf('</head>'))
    // Theme script, font, stylesheet, hoisted image, then the start module (async) and its preload.
    const order = ['<script>HEAD()</script>', 'inter-F.woff2', 'index-C.css', 'href="/mark.png"', 'boot-B.js', 'shell-S.js']
    const at = order.map((s) => head.indexOf(s))
    expect(at.every((i) => i >= 0)).toBe(true)
    expect([...at].sort((a, b) => a - b)).toEqual(at)
    expect(head).toContain('<script type="module" async crossorigin src="/assets/boot-B.js"></script>')
    // Nothing of the main script is fetched from the markup.
    expect(page).not.toContain('<script type="module" crossorigin src="/assets/index-M.js">')
    expect(page).not.toContain('<link rel="modulepreload" crossorigin href="/assets/jsx-runtime-R.js">')
    const body = page.slice(page.indexOf('<div id="root">'))
    expect(body.startsWith('<div id="root"><main>first screen</main></div><script>AFTER()</script><script>')).toBe(true)
    const loader = body.slice(body.indexOf('</script><script>') + 17, body.lastIndexOf('</script>'))
    expect(loader.indexOf('"/assets/jsx-runtime-R.js"')).toBeGreaterThan(0)
    expect(loader.indexOf('"/assets/index-M.js"')).toBeGreaterThan(loader.indexOf('"/assets/jsx-runtime-R.js"'))
    expect(loader).toContain('first-contentful-paint')
  })

  it('refuses a page it cannot write into', () => {
    expect(() => prerenderPage(built.replace('<div id="root"></div>', '<div id="root">x</div>'), parts)).toThrow('#root')
    expect(() => prerenderPage(built, { ...parts, mainFile: 'assets/other.js' })).toThrow('main script')
  })
})
