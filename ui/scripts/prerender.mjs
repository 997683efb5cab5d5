// Writes the first screen into the built index.html, so the page paints before any
// script has run (main.tsx then hydrates it):
//   - the markup of src/prerender.tsx, rendered from its server build in
//     node_modules/.cache/bv-prerender, inside #root;
//   - the inline start scripts, which apply the stored theme, drop an accepted
//     legal gate and hold back input until React is live (the shell's policy
//     allows them by hash);
//   - a preload of the Latin Inter file, so the first layout finds the font loaded
//     instead of resolving every fallback family first;
//   - the main script (React and the frame, most of the page's script) asked for
//     only once the first frame has been painted: fetching and compiling it before
//     would hold that paint back. The small start module still runs at once.
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const outDir = resolve(process.env.BV_UI_OUT_DIR ?? join(root, 'dist'))
const serverBuild = join(root, 'node_modules/.cache/bv-prerender/prerender.js')

/** Places the rendered screen, the start scripts and the start module into the page, and the main script behind the first paint. */
export function prerenderPage(html, { markup, head, afterRoot, fontFile, bootFile, bootImports, mainFile }) {
  // React puts image preloads before the markup; they belong in the head.
  const hoisted = []
  let body = markup
  for (let m; (m = /^<link [^>]*\/>/.exec(body)); body = body.slice(m[0].length)) hoisted.push(m[0])
  if (!html.includes('<div id="root"></div>') || !html.includes('<title>')) throw new Error('index.html has no empty #root or <title>')
  // The stylesheet holds back the first paint: ask for it before the scripts.
  const sheets = html.match(/\n\s*<link rel="stylesheet"[^>]*>/g) ?? []
  for (const tag of sheets) html = html.replace(tag, '')
  // The main script and the preloads only it needs wait for the first paint.
  const mainTag = html.match(new RegExp(`\\n\\s*<script type="module" crossorigin src="/${escapeRegExp(mainFile)}"></script>`))
  if (!mainTag) throw new Error('index.html has no main script')
  html = html.replace(mainTag[0], '')
  const later = []
  for (const tag of html.match(/\n\s*<link rel="modulepreload"[^>]*>/g) ?? []) {
    const href = /href="\/([^"]+)"/.exec(tag)?.[1]
    if (href && !bootImports.includes(href)) {
      html = html.replace(tag, '')
      later.push(href)
    }
  }
  const headStart = [
    `<script>${head}</script>`,
    `<link rel="preload" href="/assets/${fontFile}" as="font" type="font/woff2" crossorigin>`,
    ...sheets.map((tag) => tag.trim()),
    ...hoisted,
    // Runs as soon as it has arrived, without waiting for the parser or the far
    // larger main script, so the start-up loads leave before the first paint.
    `<script type="module" async crossorigin src="/${bootFile}"></script>`,
  ].join('\n    ')
  return html
    .replace('<title>', `${headStart}\n    <title>`)
    .replace('<div id="root"></div>', `<div id="root">${body}</div><script>${afterRoot}</script><script>${mainLoader(later, mainFile)}</script>`)
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

// Asks for the main script once the first contentful paint is done (the first
// frames may come before the stylesheet and the font have); a page that is not
// drawn (a hidden window) never paints, so a timer asks too.
function mainLoader(preloads, mainFile) {
  return (
    `(function(){var done=false;function load(){if(done)return;done=true;` +
    `${JSON.stringify(preloads.map((href) => '/' + href))}.forEach(function(h){var l=document.createElement('link');` +
    `l.rel='modulepreload';l.href=h;l.crossOrigin='';document.head.appendChild(l)});` +
    `var s=document.createElement('script');s.type='module';s.src=${JSON.stringify('/' + mainFile)};s.crossOrigin='';document.head.appendChild(s)}` +
    `try{new PerformanceObserver(function(list){if(list.getEntriesByName('first-contentful-paint').length)setTimeout(load,0)})` +
    `.observe({type:'paint',buffered:true})}catch(e){load()}setTimeout(load,300)})();`
  )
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
  const manifest = JSON.parse(readFileSync(manifestFile, 'utf8'))
  const bootFile = manifest['src/boot.ts']?.file
  const mainFile = manifest['index.html']?.file
  if (!bootFile || !mainFile) throw new Error('the start module or the main script is missing from the build manifest')
  // Every chunk the start module imports, directly or not: their preloads stay.
  const bootImports = []
  const visit = (key) => {
    for (const dep of manifest[key]?.imports ?? []) {
      const file = manifest[dep]?.file
      if (file && !bootImports.includes(file)) {
        bootImports.push(file)
        visit(dep)
      }
    }
  }
  visit('src/boot.ts')
  rmSync(join(outDir, '.vite'), { recursive: true, force: true })
  const page = join(outDir, 'index.html')
  writeFileSync(page, prerenderPage(readFileSync(page, 'utf8'), { markup: render(), ...startScripts(), fontFile, bootFile, bootImports, mainFile }))
}
