import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'
import { resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { appVersion } from './scripts/version.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))

// The desktop build writes straight into the CMake build tree.
const outDir = process.env.BV_UI_OUT_DIR ? resolve(process.env.BV_UI_OUT_DIR) : resolve(here, 'dist')
// Site hosting the licence agreement and privacy policy; a build setting.
const siteUrl = process.env.BV_SITE_URL ?? 'https://brindlecot.example'
// The maker's addresses shown under About & legal; build settings too.
const contactEmail = process.env.BV_CONTACT_EMAIL ?? 'hello@brindlecot.example'
const securityEmail = process.env.BV_SECURITY_EMAIL ?? 'security@brindlecot.example'
const version = appVersion()

// React, its DOM renderer and its JSX runtime are shared by the main
// script and the lazy panels, so they live in one chunk that the page preloads.
const sharedRuntime = /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]|rolldown[\\/]runtime/

export default defineConfig({
  plugins: [react()],
  define: {
    __BV_SITE_URL__: JSON.stringify(siteUrl),
    __BV_CONTACT_EMAIL__: JSON.stringify(contactEmail),
    __BV_SECURITY_EMAIL__: JSON.stringify(securityEmail),
    __BV_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    // Fonts must stay files: the page policy allows no data: fonts.
    assetsInlineLimit: (file: string) => (/\.(woff2?|ttf)$/.test(file) ? false : undefined),
    // The start module is its own entry: the page writer (scripts/prerender.mjs) finds it and the main script in the manifest.
    manifest: true,
    rolldownOptions: {
      input: { index: resolve(here, 'index.html'), boot: resolve(here, 'src/boot.ts') },
      output: { codeSplitting: { groups: [{ name: 'jsx-runtime', test: sharedRuntime }] } },
    },
  },
  // The answer worker has no document: the browser build of the entity decoder needs one.
  resolve: {
    alias: { 'decode-named-character-reference': resolve(here, 'node_modules/decode-named-character-reference/index.js') },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
    // Hang detection, not a speed check: on a loaded machine a dpkg-query or a 224 KB
    // base64 round took over the default 5 s.
    testTimeout: 30_000,
  },
})
