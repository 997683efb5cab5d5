import { defineConfig } from 'vitest/config'

// Page tests: the built interface in Debian's Chromium, driven by playwright-core.
// The time limits are hang detection, sized for a loaded two-core machine: a poll keeps
// waiting for its state for up to 30 s (the default gives up after 1 s), a test that takes
// several full-page screenshots may take longer than a minute there, and a file's first
// hook starts Chromium.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    expect: { poll: { timeout: 30_000 } },
  },
})
