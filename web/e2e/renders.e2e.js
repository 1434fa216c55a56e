// What one change redraws in a large library: the page counts the library
// lists it makes and the tiles it renders (`korvaneRenders`, defined here
// before the page starts), and a change of one game renders that game's tile
// only, from one list shared by the frame, the top bar and the library page.
import { describe, expect, test } from 'vitest';
import { DIST, idle, useBrowser } from './browser.js';
import { COVER, changes, game, installed, pictures, signedIn, status } from './fixtures.js';

const env = useBrowser(DIST, { pictures });
const COUNT = 300;
const id = (n) => `g${n}`;

function library(extra = {}) {
  const games = Array.from({ length: COUNT }, (_, n) => game(id(n), `Game ${n}`, n % 3 ? { cover: COVER } : {}));
  const statuses = Object.fromEntries(games.map((g, n) => [g.id, n === 1 ? status({ installed: installed() }) : status()]));
  statuses.g2 = status({ queued: true, progress: [10, 100] });
  statuses.g3 = status({ queued: true });
  return { catalog: { games }, statuses, queue: { games: ['g2', 'g3'], paused: false }, ...extra };
}

// A fresh copy of the library's answers, as every reload brings new objects.
const fresh = (value) => JSON.parse(JSON.stringify(value));

async function open(state = library()) {
  const t = await env.open({
    shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn(state) },
    before: (page) => page.addInitScript(() => Object.defineProperty(window, 'korvaneRenders', { value: {} })),
  });
  await t.page.locator('.cover').nth(COUNT - 1).waitFor();
  await t.page.locator('header .downloads').waitFor();
  await idle(t.page);
  return t;
}

const counts = (page) => page.evaluate(() => ({ tiles: 0, lists: 0, ...window.korvaneRenders }));
const tile = (page, n) => page.locator('.cover').nth(n);

// Runs `change`, waits for what it shows (`shown`), and gives the counts it took.
async function measure(t, change, shown) {
  const before = await counts(t.page);
  await change();
  await shown();
  await idle(t.page);
  const after = await counts(t.page);
  return { tiles: after.tiles - before.tiles, lists: after.lists - before.lists };
}

const chip = (t, n, text) => () => tile(t.page, n).locator('.chip', { hasText: text }).waitFor();
const width = async (bar, value) => bar.page().waitForFunction(([e, v]) => e.style.width === v, [await bar.elementHandle(), value]);
const listMade = (t, lists) => () => t.page.waitForFunction((n) => window.korvaneRenders.lists >= n, lists);

describe('one change, one tile', () => {
  // Each change brings fresh copies of what it changes, as every answer does;
  // a new catalog comes with a reload of the statuses (two lists).
  test.each([
    [
      'a game that joins the queue',
      (state) => ({ statuses: { ...state.statuses, g7: status({ queued: true }) }, queue: { games: ['g2', 'g3', 'g7'], paused: false } }),
      (t) => chip(t, 7, 'queued'),
      { tiles: 1, lists: 1 },
    ],
    [
      'a game that starts',
      (state) => ({ statuses: { ...state.statuses, g1: status({ installed: installed(), running: true }) } }),
      (t) => chip(t, 1, 'running'),
      { tiles: 1, lists: 1 },
    ],
    [
      'a catalog in which one title changed',
      (state) => ({
        catalog: { games: state.catalog.games.map((g) => (g.id === 'g9' ? { ...g, title: 'Renamed' } : g)) },
        statuses: state.statuses,
      }),
      (t) => () => tile(t.page, 9).and(t.page.locator('[title="Renamed"]')).waitFor(),
      { tiles: 1, lists: 2 },
    ],
    [
      'the queue paused: only the queued games say so',
      (state) => ({ statuses: state.statuses, queue: { games: ['g2', 'g3'], paused: true } }),
      (t) => async () => {
        await chip(t, 2, 'paused 10%')();
        await chip(t, 3, 'paused')();
      },
      { tiles: 2, lists: 1 },
    ],
  ])('%s renders only the tiles it changes', async (_, change, shown, expected) => {
    const state = library();
    const t = await open(state);
    const taken = await measure(t, () => changes(t, fresh(change(state))), shown(t));
    expect(taken).toEqual(expected);
    await t.close();
  });

  test('a reload that brings the same statuses renders no tile; progress after it still moves the bar', async () => {
    const state = library();
    const t = await open(state);
    const bar = tile(t.page, 2).locator('.bar div');
    const { lists } = await counts(t.page);
    const same = await measure(t, () => changes(t, fresh({ statuses: state.statuses }), 'installed'), listMade(t, lists + 1));
    expect(same).toEqual({ tiles: 0, lists: 1 });

    // The store writes the pair into the newest answer's entry.
    const moved = await measure(
      t,
      () => t.fake.emit('core', { event: 'progress', game: 'g2', done: 55, total: 100 }),
      () => width(bar, '55%'),
    );
    expect(moved.tiles).toBe(1);
    expect(await tile(t.page, 2).locator('.chip').textContent()).toBe('installing 55%');
    // And once more, now that the tile holds that entry.
    const again = await measure(
      t,
      () => t.fake.emit('core', { event: 'progress', game: 'g2', done: 70, total: 100 }),
      () => width(bar, '70%'),
    );
    expect(again.tiles).toBe(1);
    expect(await t.page.locator('header .downloads').textContent()).toBe('↓ Game 2 70%');
    await t.close();
  });

  test('the game page and the disk-full banner read the same shared list', async () => {
    const state = library();
    const t = await open(state);
    await tile(t.page, 5).getByRole('button', { name: 'Game 5', exact: true }).click();
    await t.page.getByRole('heading', { name: 'Game 5', level: 1 }).waitFor();
    const { lists } = await counts(t.page);
    const next = fresh({ ...state, statuses: { ...state.statuses, g5: status({ queued: true }) }, queue: { games: ['g5'], paused: true } });
    await t.fake.set('statuses', { ok: next.statuses });
    await t.fake.set('queue', { ok: next.queue });
    await t.fake.emit('core', { event: 'disk_full', game: 'g5', message: '5400000 bytes needed, 800000 free' });
    await t.page.getByText('Game 5 needs 5.4 MB and the disk has 800 KB free.').waitFor();
    await t.page.getByRole('button', { name: 'Resume' }).first().waitFor();
    await idle(t.page);
    expect((await counts(t.page)).lists).toBe(lists + 1);
    await t.close();
  });
});

describe('a large library', () => {
  test('is made a slice at a time: the first frame fills the window, every tile follows in order', async () => {
    const games = Array.from({ length: 1000 }, (_, n) => game(id(n), `Game ${n}`, n % 3 ? { cover: COVER } : {}));
    const t = await env.open({
      shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ rules: { catalog: { hold: true } } }) },
      before: (page) => page.addInitScript(() => Object.defineProperty(window, 'korvaneRenders', { value: {} })),
    });
    await t.fake.waitHeld('catalog');
    const first = await t.page.evaluate(async (games) => {
      __fake.release('catalog', { ok: { games } });
      await new Promise((r) => requestAnimationFrame(r));
      const tiles = document.querySelectorAll('.grid > .cover');
      const bottom = document.querySelector('main').getBoundingClientRect().bottom;
      return { made: tiles.length, below: tiles[tiles.length - 1].getBoundingClientRect().top >= bottom };
    }, games);
    expect(first.made).toBeLessThan(1000);
    expect(first.below).toBe(true);
    await t.page.locator('.cover').nth(999).waitFor();
    const titles = await t.page.locator('.grid > .cover').evaluateAll((tiles) => tiles.map((e) => e.title));
    expect(titles).toEqual(games.map((g) => g.title));
    expect((await counts(t.page)).tiles).toBe(1000);
    await t.close();
  });
});

