// Starts Debian's chromium and opens pages that fail their test on any
// console error, uncaught exception, other error event at the window or
// content security policy violation.
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import { fileURLToPath } from 'node:url';
import { installFakeShell, Fake } from './fake-shell.js';
import { serve } from './server.js';

export const CHROMIUM = process.env.KORVANE_CHROMIUM ?? '/usr/bin/chromium';

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true });
}

// Opens `url` in a fresh context with the fake shell installed. `allow` lists
// patterns of console errors the test expects (a picture that cannot load).
export async function open(browser, url, { shell = {}, viewport = { width: 1200, height: 760 }, deviceScaleFactor = 1, timezoneId = 'Europe/Berlin', allow = [], before } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor, timezoneId, locale: 'en-GB' });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !allow.some((re) => re.test(m.text()))) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // An error event that reaches the window and is no exception (a resize
  // loop) shows in no console here, while the program's window reports it.
  await page.addInitScript(() =>
    addEventListener('error', (e) => {
      if (!e.error) console.error(`window error: ${e.message}`);
    }),
  );
  await page.addInitScript(installFakeShell, shell);
  if (before) await before(page);
  await page.goto(url);
  const fake = new Fake(page);
  return {
    page,
    fake,
    problems,
    async close() {
      await context.close();
      expect(problems, 'the page reported errors').toEqual([]);
    },
  };
}

// One browser and one server for a test file; `root` is the folder served.
export function useBrowser(root, options) {
  const env = {};
  beforeAll(async () => {
    [env.browser, env.server] = await Promise.all([launch(), serve(root, options)]);
  });
  afterAll(async () => {
    await Promise.all([env.browser?.close(), env.server?.close()]);
  });
  env.open = (settings) => open(env.browser, env.server.url, settings);
  return env;
}

export const DIST = fileURLToPath(new URL('../dist', import.meta.url));
export const BENCH = fileURLToPath(new URL('./.out/harness', import.meta.url));
export const SHOTS = fileURLToPath(new URL('../test-results', import.meta.url));

// Lets the page run whatever it would start by itself (timers, answers).
export const idle = (page, ms = 150) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);
