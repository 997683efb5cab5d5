import { defineConfig } from 'vitest/config'

// Page tests: the built interface in Debian's Chromium, driven by playwright-core.
// The time limits are hang detection, sized for a loaded two-core machine: a poll keeps
// waiting for its state for up to 10 s (the default gives up after 1 s), and a test that
// takes several full-page screenshots may take longer than 30 s there.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 30_000,
    fileParallelism: false,
    expect: { poll: { timeout: 10_000 } },
  },
})
