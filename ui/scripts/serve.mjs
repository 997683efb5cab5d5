// Serves a built interface on 127.0.0.1 with the desktop page's content security
// policy, for checks in an ordinary browser. With --fake-bridge the page gets the
// fake shell object first; query options: lang=<code>, theme=<choice>, accepted=1; a page
// test may set window.__BV_FAKE_OPTIONS__ before the page loads.
//   node scripts/serve.mjs [--dir dist] [--port 4173] [--fake-bridge]
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { readFileSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { dirname, extname, join, normalize, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

export const CSP =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:11434 http://localhost:11434; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:"

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

// accepted=1 stands for the notice's current version, read where the page takes it from.
const LEGAL_VERSION = /LEGAL_VERSION = '([^']+)'/.exec(readFileSync(join(root, 'src/common/legal.ts'), 'utf8'))[1]

// Stored choices from the query, set by a classic script before the page's own inline scripts read them.
const STORAGE = `(function () {
  var q = new URLSearchParams(location.search)
  if (q.get('theme')) localStorage.setItem('brindlecot.theme', q.get('theme'))
  if (q.get('accepted')) localStorage.setItem('brindlecot.legal.accepted', q.get('accepted') === '1' ? '${LEGAL_VERSION}' : q.get('accepted'))
})()
`

// The fake shell object as the desktop shell gives it: a classic script in the head, so it is
// there before any of the page's scripts run (a module script runs when it has loaded, and a
// slow answer for it let the page start without a shell).
const installScript = (source) => `(function () {
${source.replace(/^export function /gm, 'function ')}
const q = new URLSearchParams(location.search)
// Page tests may place more options (data, handlers) in window.__BV_FAKE_OPTIONS__ first.
const extra = window.__BV_FAKE_OPTIONS__ ?? {}
installFakeBridge(window, { ...extra, settings: { interfaceLanguage: q.get('lang') || 'en', ...(extra.settings ?? {}) } })
})()
`

/** The page policy of the desktop shell: its inline scripts are allowed by their SHA-256 hashes. */
export function policyFor(html) {
  const hashes = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)]
    .filter((m) => !/\bsrc\s*=/i.test(m[1]))
    .map((m) => `'sha256-${createHash('sha256').update(m[2]).digest('base64')}'`)
  return hashes.length ? `${CSP}; script-src 'self' ${hashes.join(' ')}` : CSP
}

export function startServer({ dir = join(root, 'dist'), port = 0, fakeBridge = false } = {}) {
  const base = resolve(dir)
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const headers = { 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' }
    try {
      if (fakeBridge && path === '/__testing/storage.js') {
        res.writeHead(200, { ...headers, 'Content-Type': TYPES['.js'] }).end(STORAGE)
        return
      }
      if (fakeBridge && path === '/__testing/install.js') {
        const source = await readFile(join(root, 'src/testing/fakeBridge.js'), 'utf8')
        res.writeHead(200, { ...headers, 'Content-Type': TYPES['.js'] }).end(installScript(source))
        return
      }
      const file = normalize(join(base, path === '/' ? 'index.html' : path))
      if (file !== base && !file.startsWith(base + sep)) throw new Error('outside')
      let body = await readFile(file)
      if (fakeBridge && file.endsWith('index.html')) {
        body = Buffer.from(
          body
            .toString('utf8')
            .replace(
              '<head>',
              '<head>\n    <script src="/__testing/storage.js"></script>\n    <script src="/__testing/install.js"></script>',
            ),
        )
      }
      if (file.endsWith('.html')) headers['Content-Security-Policy'] = policyFor(body.toString('utf8'))
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404, headers).end('not found')
    }
  })
  return new Promise((resolveStart) =>
    server.listen(port, '127.0.0.1', () => resolveStart({ server, port: server.address().port })),
  )
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2)
  const opt = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined)
  const { port } = await startServer({
    dir: opt('--dir'),
    port: Number(opt('--port') ?? 4173),
    fakeBridge: args.includes('--fake-bridge'),
  })
  console.log(`http://127.0.0.1:${port}/`)
}
