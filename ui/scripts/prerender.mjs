// Writes the first screen into the built index.html, so the page paints before any
// script has run (main.tsx then hydrates it):
//   - the markup of src/prerender.tsx, rendered from its server build in
//     node_modules/.cache/bv-prerender, inside #root;
//   - the inline start scripts, which apply the stored theme, drop an accepted
//     legal gate and hold back input until React is live (the shell's policy
//     allows them by hash);
//   - a preload of the Latin Inter file, so the first layout finds the font loaded
//     instead of resolving every fallback family first.
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const outDir = resolve(process.env.BV_UI_OUT_DIR ?? join(root, 'dist'))
const serverBuild = join(root, 'node_modules/.cache/bv-prerender/prerender.js')

/** Places the rendered screen, the start scripts and the start module into the page. */
export function prerenderPage(html, { markup, head, afterRoot, fontFile, bootFile }) {
  // React puts image preloads before the markup; they belong in the head.
  const hoisted = []
  let body = markup
  for (let m; (m = /^<link [^>]*\/>/.exec(body)); body = body.slice(m[0].length)) hoisted.push(m[0])
  if (!html.includes('<div id="root"></div>') || !html.includes('<title>')) throw new Error('index.html has no empty #root or <title>')
  // The stylesheet holds back the first paint: ask for it before the scripts.
  const sheets = html.match(/\n\s*<link rel="stylesheet"[^>]*>/g) ?? []
  for (const tag of sheets) html = html.replace(tag, '')
  const headStart = [
    `<script>${head}</script>`,
    `<link rel="preload" href="/assets/${fontFile}" as="font" type="font/woff2" crossorigin>`,
    ...sheets.map((tag) => tag.trim()),
    ...hoisted,
    // Before the main script, which is far larger: module scripts run in order.
    `<script type="module" crossorigin src="/${bootFile}"></script>`,
  ].join('\n    ')
  return html
    .replace('<title>', `${headStart}\n    <title>`)
    .replace('<div id="root"></div>', `<div id="root">${body}</div><script>${afterRoot}</script>`)
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  // The first screen as the desktop shell shows it: the shell object is present, storage empty.
  globalThis.window = globalThis
  globalThis.__BVZ__ = {}
  const { render, startScripts } = await import(pathToFileURL(serverBuild).href)
  const fontFile = readdirSync(join(outDir, 'assets')).find((f) => /^inter-latin-wght-normal-.*\.woff2$/.test(f))
  if (!fontFile) throw new Error('the Latin Inter file is missing from the build')
  // The build's manifest names the start module's file; the page needs no manifest itself.
  const manifestFile = join(outDir, '.vite/manifest.json')
  const bootFile = JSON.parse(readFileSync(manifestFile, 'utf8'))['src/boot.ts']?.file
  if (!bootFile) throw new Error('the start module is missing from the build manifest')
  rmSync(join(outDir, '.vite'), { recursive: true, force: true })
  const page = join(outDir, 'index.html')
  writeFileSync(page, prerenderPage(readFileSync(page, 'utf8'), { markup: render(), ...startScripts(), fontFile, bootFile }))
}
