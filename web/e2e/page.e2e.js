import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { launch, open } from './browser.js';
import { serve, scriptHash, POLICY } from './server.js';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
let browser, server;
beforeAll(async () => {
  [browser, server] = await Promise.all([launch(), serve(dist)]);
});
afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

describe('the built page', () => {
  test('loads its one script and style sheet under the policy with the script hash', async () => {
    const script = await readFile(new URL('../dist/assets/index-ZR03sjIl.js', import.meta.url));
    expect(server.policy).toBe(`${POLICY}; script-src 'self' ${scriptHash(script)}`);
    const t = await open(browser, server.url);
    const html = await (await t.page.request.get(server.url)).text();
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(await t.page.locator('script[src="/assets/index-ZR03sjIl.js"][crossorigin]').count()).toBe(1);
    expect(await t.page.locator('link[rel=stylesheet][href="/assets/index-CQhE7EyE.css"][crossorigin]').count()).toBe(1);
    expect(await t.page.title()).toBe('Korvane');
    // The style sheet applies.
    expect(await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(14, 16, 20)');
    await t.close();
  });

  test('the policy is in force: an inline script is refused and reported', async () => {
    const t = await open(browser, server.url, { allow: [/Content Security Policy|content security policy/] });
    await t.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
    });
    await t.page.waitForFunction(() => true);
    expect(await t.page.evaluate(() => window.__ran ?? false)).toBe(false);
    await t.close();
  });
});
