// Records and shell set-ups shared by the signed-in pages' browser tests, and
// the screenshot helper that takes every screen at both window sizes.
import { mkdir } from 'node:fs/promises';
import { expect } from 'vitest';
import { SHOTS } from './browser.js';
import { dimmed, gradientPng } from './png.js';

export const profile = { uid: 'u1', username: 'ada', picture: '' };

const hex = (c) => c.repeat(64);
export const COVER = `${hex('a')}.png`;
export const BANNER = `${hex('b')}.png`;
export const pictures = new Map([
  [`asset/${COVER}`, gradientPng(120, 180)],
  [`cover/${COVER}`, gradientPng(120, 180)],
  [`dim/${COVER}`, gradientPng(120, 180, dimmed)],
  [`asset/${BANNER}`, gradientPng(480, 160)],
]);

export const game = (id, title, extra = {}) => ({
  id,
  title,
  description: '',
  cover: '',
  banner: '',
  sort: 0,
  icon: '',
  builds: [],
  ...extra,
});

export const status = (extra = {}) => ({
  installed: null,
  latest: '1.0.0',
  queued: false,
  progress: null,
  ready: null,
  running: false,
  unverified: null,
  ...extra,
});

export const installed = (extra = {}) => ({
  version: '1.0.0',
  size: 734_000_000,
  installed_at: 1_780_000_000,
  playtime: 0,
  last_played: null,
  folder: '/home/ada/.local/share/korvane/library/fjord',
  notes: '',
  ...extra,
});

// A signed-in start: the account, an empty queue and whatever the test adds.
export function signedIn({ catalog = { games: [] }, statuses = {}, queue = { games: [], paused: false }, rules = {}, ...rest } = {}) {
  return {
    ...rest,
    rules: {
      startup_error: { ok: null },
      account: { ok: { state: 'signed_in', profile } },
      catalog: { ok: catalog },
      statuses: { ok: statuses },
      queue: { ok: queue },
      refresh_catalog: { ok: false },
      update_status: { ok: { state: 'idle' } },
      pause: { ok: null },
      resume: { ok: null },
      ...rules,
    },
  };
}

// The program's state changes, then the core says so.
export async function changes(t, { statuses, queue, catalog }, event = 'queue') {
  if (statuses) await t.fake.set('statuses', { ok: statuses });
  if (queue) await t.fake.set('queue', { ok: queue });
  if (catalog) await t.fake.set('catalog', { ok: catalog });
  await t.fake.emit('core', { event: catalog ? 'catalog' : event });
}

export const SIZES = [
  [1200, 760],
  [900, 600],
];

// Takes the page at both sizes, after checking that no text is cut off
// (an element whose content is wider than its box, unless it cuts on purpose
// with an ellipsis) and that nothing pokes out of the window sideways.
export async function shoot(page, name) {
  await mkdir(SHOTS, { recursive: true });
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => document.fonts.ready);
    // Not the page's own timers: a test may hold its clock still.
    await page.waitForTimeout(50);
    const problems = await page.evaluate(() =>
      [...document.querySelectorAll('#app *')]
        .filter((e) => {
          const style = getComputedStyle(e);
          if (style.textOverflow === 'ellipsis' || e.closest('main, .card') === null) return false;
          if (style.overflowX === 'auto' || style.overflowX === 'scroll') return false;
          // A text field scrolls its own value.
          if (e.tagName === 'INPUT') return false;
          // A box that clips a picture on purpose (the picture editor's frame).
          if (style.overflowX === 'hidden' && e.querySelector('img')) return false;
          if (!(e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0)) return false;
          // Something placed on purpose over an edge (the picture's chip)
          // is no cut-off content: measure again without it.
          const placed = [...e.querySelectorAll('*')].filter((c) => getComputedStyle(c).position === 'absolute');
          const shown = placed.map((c) => c.style.display);
          placed.forEach((c) => (c.style.display = 'none'));
          const over = e.scrollWidth > e.clientWidth + 1;
          placed.forEach((c, i) => (c.style.display = shown[i]));
          return over;
        })
        .map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
    );
    expect(problems, `cut off in ${name} at ${width}x${height}`).toEqual([]);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    expect(wide, `${name} wider than the window at ${width}x${height}`).toBeLessThanOrEqual(width);
    await page.screenshot({ path: `${SHOTS}/${name}-${width}x${height}.png`, animations: 'disabled' });
  }
  await page.setViewportSize({ width: 1200, height: 760 });
}
