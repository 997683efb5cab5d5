// Renders the branding PNGs from branding-src/ with headless Chromium.
// Run by hand after changing a source image; the PNGs are committed.
import { execFileSync } from 'node:child_process'
import { deflateSync, inflateSync, crc32 } from 'node:zlib'
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = join(root, 'public', 'branding')
const font = pathToFileURL(join(root, 'node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2'))
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium'

const svg = (name) => readFileSync(join(root, 'branding-src', name), 'utf8')
const page = (body) => `<!doctype html><html><head><style>
@font-face { font-family: Inter; src: url('${font}') format('woff2-variations'); font-weight: 100 900; font-display: block; }
html, body { margin: 0; background: transparent; overflow: hidden; }
svg { display: block; width: 100vw; height: 100vh; }
.wm { height: 96px; }
.wm { font-family: Inter; color: #fff; font-size: 60px; line-height: 96px; letter-spacing: -0.02em; white-space: nowrap; }
.wm b { font-weight: 700; } .wm span { font-weight: 400; opacity: .62; }
</style></head><body>${body}</body></html>`

const targets = [
  ['brindlecot-app-icon.png', 512, 512, svg('app-icon.svg')],
  ['brindlecot-mark.png', 256, 256, svg('mark.svg')],
  ['user-avatar.png', 256, 256, svg('avatar.svg')],
  // Headless Chromium mis-renders very short windows: draw tall, then crop.
  ['brindlecot-wordmark.png', 480, 400, '<div class="wm"><b>Brindlecot</b> <span>Vuzi</span></div>', 96],
]

const work = mkdtempSync(join(tmpdir(), 'bv-branding-'))
try {
  for (const [name, w, h, body, cropHeight] of targets) {
    const html = join(work, `${name}.html`)
    writeFileSync(html, page(body))
    execFileSync(chromium, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', `--user-data-dir=${join(work, 'profile')}`, '--hide-scrollbars',
      '--default-background-color=00000000', '--force-device-scale-factor=1', `--window-size=${w},${h}`,
      '--virtual-time-budget=6000', `--screenshot=${join(out, name)}`, pathToFileURL(html).href,
    ], { stdio: 'ignore' })
    if (cropHeight) cropPng(join(out, name), cropHeight)
    console.log(`${name} ${w}x${cropHeight ?? h}`)
  }
} finally {
  rmSync(work, { recursive: true, force: true })
}

// Keeps the top `height` rows of an 8-bit RGBA PNG.
function cropPng(file, height) {
  const data = readFileSync(file)
  let pos = 8
  let width = 0
  let channels = 4
  const idat = []
  while (pos < data.length) {
    const len = data.readUInt32BE(pos)
    const type = data.toString('latin1', pos + 4, pos + 8)
    const body = data.subarray(pos + 8, pos + 8 + len)
    if (type === 'IHDR') {
      width = body.readUInt32BE(0)
      channels = body[9] === 6 ? 4 : 3
    }
    if (type === 'IDAT') idat.push(body)
    pos += 12 + len
  }
  const raw = inflateSync(Buffer.concat(idat))
  const stride = width * channels
  const rows = []
  let prev = Buffer.alloc(stride)
  for (let y = 0; y < height; y++) {
    const off = y * (stride + 1)
    const filter = raw[off]
    const line = Buffer.from(raw.subarray(off + 1, off + 1 + stride))
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? line[x - channels] : 0
      const b = prev[x]
      const c = x >= channels ? prev[x - channels] : 0
      let add = 0
      if (filter === 1) add = a
      else if (filter === 2) add = b
      else if (filter === 3) add = (a + b) >> 1
      else if (filter === 4) {
        const p = a + b - c
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c)
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c
      }
      line[x] = (line[x] + add) & 0xff
    }
    rows.push(Buffer.concat([Buffer.from([0]), line]))
    prev = line
  }
  const chunk = (type, body) => {
    const head = Buffer.alloc(4)
    head.writeUInt32BE(body.length)
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), body])))
    return Buffer.concat([head, Buffer.from(type, 'latin1'), body, tail])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8
  ihdr[9] = channels === 4 ? 6 : 2
  writeFileSync(file, Buffer.concat([
    data.subarray(0, 8), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
  ]))
}
