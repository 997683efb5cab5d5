// Builds the page tests' own pages (e2e/harness/*.html) once into the folder given, so
// that each test file serves them instead of running Vite itself.
import { readdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const ui = resolve(fileURLToPath(new URL('.', import.meta.url)), '..')
const outDir = process.argv[2]
if (!outDir) {
  console.error('usage: node scripts/build-test-pages.mjs <output folder>')
  process.exit(2)
}
const harness = resolve(ui, 'e2e/harness')
const input = Object.fromEntries(
  readdirSync(harness)
    .filter((f) => f.endsWith('.html'))
    .map((f) => [f.slice(0, -'.html'.length), resolve(harness, f)]),
)
await build({
  configFile: resolve(ui, 'vite.config.ts'),
  root: ui,
  logLevel: 'error',
  // The configuration's own entries (the application) are replaced, not added to.
  plugins: [{ name: 'bv-test-pages-only', options: (options) => ({ ...options, input }) }],
  build: { outDir: resolve(outDir), emptyOutDir: true, manifest: false },
})
