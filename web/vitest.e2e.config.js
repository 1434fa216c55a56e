import { defineConfig } from 'vitest/config';

// The browser tests drive Debian's chromium against the built page; they need
// no compiling of their own, only node and playwright-core.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.js'],
    environment: 'node',
    pool: 'forks',
    poolOptions: { forks: { maxForks: 4, minForks: 1 } },
    testTimeout: 30000,
    hookTimeout: 60000,
    globalSetup: ['e2e/global-setup.js'],
  },
});
