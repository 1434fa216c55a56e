import { describe, expect, test } from 'vitest';
import {
  DEFAULT_STATUS,
  diskFullText,
  entryStateText,
  gameAction,
  libraryGames,
  queueEntries,
  queueSummary,
  queueSummaryParts,
  coverWidth,
  tileState,
  tileWidth,
  verifyText,
} from './games.js';

const installed = (version = '1.0') => ({
  version,
  size: 1,
  installed_at: 0,
  playtime: 0,
  last_played: null,
  folder: '/g',
  notes: '',
});
const status = (extra = {}) => ({ ...DEFAULT_STATUS, latest: '1.0', ...extra });
const GB = 1000 ** 3;

describe('libraryGames', () => {
  const game = (id, extra = {}) => ({ id, title: id.toUpperCase(), description: `about ${id}`, cover: '', banner: '', sort: 9, ...extra });

  test('catalog order first with its statuses or the default, then unknown ids in map order', () => {
    const catalog = { games: [game('zed', { cover: 'c.png' }), game('abe')] };
    const statuses = { orphan: status({ installed: installed(), latest: null }), abe: status(), other: status() };
    const list = libraryGames(catalog, statuses);
    expect(list.map((g) => [g.id, g.title])).toEqual([
      ['zed', 'ZED'],
      ['abe', 'ABE'],
      ['orphan', 'orphan'],
      ['other', 'other'],
    ]);
    expect(list[0]).toEqual({ id: 'zed', title: 'ZED', description: 'about zed', cover: 'c.png', banner: '', status: DEFAULT_STATUS });
    // A copy: the store changes a download's progress in place.
    expect(list[1].status).toEqual(statuses.abe);
    expect(list[1].status).not.toBe(statuses.abe);
    expect(list[2]).toEqual({ id: 'orphan', title: 'orphan', description: '', cover: '', banner: '', status: statuses.orphan });
  });

  test.each([
    ['no catalog and no statuses', null, {}, []],
    ['no catalog, one status', null, { a: status() }, ['a']],
    ['a catalog without games', { games: [] }, {}, []],
  ])('%s', (_, catalog, statuses, ids) => {
    expect(libraryGames(catalog, statuses).map((g) => g.id)).toEqual(ids);
  });

  test('an id that is a property name of plain objects still gets the default status', () => {
    expect(libraryGames({ games: [game('constructor')] }, {})[0].status).toBe(DEFAULT_STATUS);
  });

  // What the list made before hands on: the item of every game that reads as
  // it did, so that screens keyed by item redraw only what changed.
  describe('the previous list', () => {
    const catalog = { games: [game('zed', { cover: 'c.png' }), game('abe'), game('moss')] };
    const statuses = () => ({ zed: status(), abe: status({ installed: installed() }), moss: status(), orphan: status({ installed: installed() }) });
    const before = libraryGames(catalog, statuses());

    test.each([
      ['the same answers, as new objects', () => [structuredClone(catalog), statuses()], []],
      ['one game queued', () => [catalog, { ...statuses(), moss: status({ queued: true }) }], ['moss']],
      ['a newer version installed', () => [catalog, { ...statuses(), abe: status({ installed: installed('2.0') }) }], ['abe']],
      ['a title changed', () => [{ games: [game('zed', { cover: 'c.png', title: 'Zed!' }), game('abe'), game('moss')] }, statuses()], ['zed']],
      ['a cover gone', () => [{ games: [game('zed'), game('abe'), game('moss')] }, statuses()], ['zed']],
      ['a status gone: the default instead', () => [catalog, { ...statuses(), zed: undefined }], ['zed']],
      ['the installed game left the catalog', () => [{ games: [game('zed', { cover: 'c.png' }), game('moss')] }, statuses()], ['abe']],
    ])('%s: new items for %j only', (_, next, changed) => {
      const [nextCatalog, nextStatuses] = next();
      for (const [k, v] of Object.entries(nextStatuses)) if (v === undefined) delete nextStatuses[k];
      const after = libraryGames(nextCatalog, nextStatuses, before);
      const made = after.filter((item) => !before.includes(item)).map((item) => item.id);
      expect(made).toEqual(changed);
      expect(after).toEqual(libraryGames(nextCatalog, nextStatuses));
    });

    test('a progress written into the entry in place gives that game a new item', () => {
      const answer = statuses();
      const first = libraryGames(catalog, answer);
      answer.moss.progress = [5, 10];
      const second = libraryGames(catalog, answer, first);
      expect(second.map((item, i) => item !== first[i])).toEqual([false, false, true, false]);
      expect(second[2].status.progress).toEqual([5, 10]);
      answer.moss.progress = [6, 10];
      const third = libraryGames(catalog, answer, second);
      expect(third[2]).not.toBe(second[2]);
      expect(third[2].status.progress).toEqual([6, 10]);
    });
  });
});

describe('tileState', () => {
  const tile = (chip, progress, dim, play) => ({ chip, progress, dim, play });
  test.each([
    ['not installed, downloading', status({ queued: true, progress: [42, 100] }), false, tile('installing 42%', 42, true, false)],
    ['not installed, downloading, paused', status({ queued: true, progress: [42, 100] }), true, tile('paused 42%', 42, true, false)],
    ['not installed, queued', status({ queued: true }), false, tile('queued', null, true, false)],
    ['not installed, queued, paused', status({ queued: true }), true, tile('paused', null, true, false)],
    ['not installed, no build', status({ latest: null }), false, tile('unavailable', null, true, false)],
    ['the default status', DEFAULT_STATUS, false, tile('unavailable', null, true, false)],
    ['not installed, with a build', status(), false, tile('not installed', null, true, false)],
    ['a progress pair while not queued is ignored', status({ progress: [5, 10] }), false, tile('not installed', null, true, false)],
    ['installed, running, even while an update downloads', status({ installed: installed(), running: true, queued: true, progress: [1, 2] }), false, tile('running', null, false, false)],
    ['installed, update downloading', status({ installed: installed(), latest: '2.0', queued: true, progress: [1, 3] }), false, tile('updating 33%', 33, false, true)],
    ['installed, update downloading, paused', status({ installed: installed(), latest: '2.0', queued: true, progress: [42, 100] }), true, tile('update paused 42%', 42, false, true)],
    ['installed, update queued', status({ installed: installed(), latest: '2.0', queued: true }), false, tile('update queued', null, false, true)],
    ['installed, update queued, paused', status({ installed: installed(), latest: '2.0', queued: true }), true, tile('update paused', null, false, true)],
    ['installed, update ready', status({ installed: installed(), latest: '2.0', ready: '2.0' }), false, tile('update ready', null, false, true)],
    ['installed, newer version not queued', status({ installed: installed(), latest: '2.0' }), false, tile(null, null, false, true)],
    ['installed, no longer in the catalog', status({ installed: installed(), latest: null }), false, tile(null, null, false, true)],
  ])('%s', (_, s, paused, expected) => {
    expect(tileState(s, paused)).toEqual(expected);
  });
});

describe('gameAction', () => {
  const action = (label, act, note, extra = {}) => ({ label, action: act, note, tone: 'plain', progress: null, update: null, ...extra });
  const inst = installed('1.0');
  test.each([
    ['1 running', status({ running: true, installed: inst, queued: true }), false, undefined, false, action('Running', null, 'Stop is in the \u2699 menu')],
    ['2 queued and paused, no progress', status({ queued: true }), true, undefined, true, action('Resume', 'resume', 'Paused')],
    ['2 queued and paused, with progress', status({ queued: true, progress: [1.2 * GB, 3.4 * GB] }), true, 5000, true, action('Resume', 'resume', 'Paused \u00b7 1.2 GB / 3.4 GB', { progress: 35 })],
    ['3 downloading at a known speed', status({ queued: true, progress: [2000000, 5000000] }), false, 50000, true, action('Pause', 'pause', '2.0 MB / 5.0 MB \u00b7 50 KB/s \u00b7 1:00', { progress: 40 })],
    ['3 downloading, speed 0', status({ queued: true, progress: [2000000, 5000000] }), false, 0, true, action('Pause', 'pause', '2.0 MB / 5.0 MB', { progress: 40 })],
    ['3 downloading, speed unknown', status({ queued: true, progress: [0, 5000000] }), false, undefined, true, action('Pause', 'pause', '0 B / 5.0 MB', { progress: 0 })],
    ['4 heading the queue without a pair', status({ queued: true }), false, undefined, true, action('Pause', 'pause', 'Starting\u2026')],
    ['5 further back in the queue', status({ queued: true }), false, undefined, false, action('Queued', null, 'Waits for the downloads before it')],
    ['6 no build', status({ latest: null }), false, undefined, false, action('Unavailable', null, 'No build for this computer yet')],
    ['7 installable', status({ latest: '1.4' }), false, undefined, false, action('Install', 'install', 'Version 1.4', { tone: 'accent' })],
    ['7 unverified', status({ latest: '1.4', unverified: '1.4' }), false, undefined, false, action('Install', 'install', 'This version could not be verified', { tone: 'accent' })],
    ['8 update downloading', status({ installed: inst, latest: '2.0', queued: true, progress: [1, 4] }), false, 10, true, action('Play 1.0', 'play', '2.0 downloading 25%', { tone: 'ok', progress: 25 })],
    ['8 update download paused', status({ installed: inst, latest: '2.0', queued: true, progress: [1, 4] }), true, undefined, true, action('Play 1.0', 'play', '2.0 paused 25%', { tone: 'ok', progress: 25 })],
    ['8 update queued', status({ installed: inst, latest: '2.0', queued: true }), false, undefined, false, action('Play 1.0', 'play', '2.0 queued', { tone: 'ok' })],
    ['8 update queued, paused', status({ installed: inst, latest: '2.0', queued: true }), true, undefined, false, action('Play 1.0', 'play', '2.0 paused', { tone: 'ok' })],
    ['9 update ready', status({ installed: inst, latest: '2.0', ready: '2.0' }), false, undefined, false, action('Play', 'play', '2.0 ready, applied on Play', { tone: 'ok' })],
    ['10 newer version out', status({ installed: inst, latest: '2.0' }), false, undefined, false, action('Play', 'play', '2.0 is out', { tone: 'ok', update: '2.0' })],
    ['10 update unverified', status({ installed: inst, latest: '2.0', unverified: '2.0' }), false, undefined, false, action('Play', 'play', 'This update could not be verified', { tone: 'ok', update: '2.0' })],
    ['11 up to date', status({ installed: inst, latest: '1.0' }), false, undefined, false, action('Play', 'play', 'up to date', { tone: 'ok' })],
    ['11 queued while latest is null falls through', status({ installed: inst, latest: null, queued: true }), false, undefined, true, action('Play', 'play', 'up to date', { tone: 'ok' })],
  ])('%s', (_, s, paused, speed, head, expected) => {
    expect(gameAction(s, paused, speed, head)).toEqual(expected);
  });
});

describe('the downloads menu', () => {
  const games = libraryGames({ games: [{ id: 'fjord', title: 'Fjord' }, { id: 'moss', title: 'Moss' }] }, {
    fjord: status({ queued: true, progress: [0, 100] }),
    moss: status({ queued: false, progress: [50, 100] }),
  });

  test('entries: titles, a percent from any progress pair, unknown ids under their id', () => {
    expect(queueEntries({ games: ['fjord', 'moss', 'ghost'], paused: false }, games)).toEqual([
      { id: 'fjord', title: 'Fjord', percent: 0 },
      { id: 'moss', title: 'Moss', percent: 50 },
      { id: 'ghost', title: 'ghost', percent: null },
    ]);
  });

  // The label, and its part that the button never cuts short.
  test.each([
    [[], false, null, undefined],
    [[{ title: 'Fjord', percent: 7 }], false, '\u2193 Fjord 7%', ' 7%'],
    [[{ title: 'Fjord', percent: null }], false, '\u2193 Fjord', ''],
    [[{ title: 'Fjord', percent: 0 }], true, 'Paused \u00b7 Fjord 0%', ' 0%'],
    [[{ title: 'Fjord', percent: null }], true, 'Paused \u00b7 Fjord', ''],
  ])('summary of %j, paused %s: %s', (entries, paused, label, percent) => {
    expect(queueSummary(entries, paused)).toBe(label);
    expect(queueSummaryParts(entries, paused)?.percent).toBe(percent);
  });

  test.each([
    [{ percent: 0 }, 0, false, '0%'],
    [{ percent: 12 }, 2, true, '12%'],
    [{ percent: null }, 0, false, 'starting'],
    [{ percent: null }, 0, true, 'paused'],
    [{ percent: null }, 1, false, 'waiting'],
    [{ percent: null }, 3, true, 'waiting'],
  ])('state text of %j at %d, paused %s: %s', (entry, index, paused, text) => {
    expect(entryStateText(entry, index, paused)).toBe(text);
  });
});

describe('texts', () => {
  test.each([
    ['Fjord', 'not enough disk space: 5400000 bytes needed, 800000 free', 'Fjord needs 5.4 MB and the disk has 800 KB free.'],
    ['Fjord', 'No space left on device (os error 28)', "Fjord can't download: No space left on device (os error 28)"],
    ['', 'disk: 12 bytes needed, 3 free', ' needs 12 B and the disk has 3 B free.'],
  ])('disk full for %s: %s', (title, message, text) => {
    expect(diskFullText(title, message)).toBe(text);
  });

  test.each([
    [0, 'All files are fine.'],
    [1, 'Repaired 1 file.'],
    [3, 'Repaired 3 files.'],
  ])('verify answering %d', (count, text) => {
    expect(verifyText(count)).toBe(text);
  });
});

describe('tile and cover widths', () => {
  test.each([
    // grid width, tile width
    [100, 170],
    [170, 170],
    [357, 357],
    [358, 170],
    [359, 170.5],
    [1136, (1136 - 5 * 18) / 6],
    [852, (852 - 3 * 18) / 4],
  ])('a grid %d px wide has tiles %d px wide', (grid, tile) => {
    expect(tileWidth(grid)).toBeCloseTo(tile, 6);
  });

  test.each([
    [176, 1, 176],
    [177.3, 1, 192],
    [177.3, 2, 368],
    [170, 1.25, 224],
    [357, 3, 1072],
    [900, 3, 2048],
  ])('a tile %d px wide at %d device pixels a pixel asks for %d', (tile, ratio, width) => {
    expect(coverWidth(tile, ratio)).toBe(width);
  });
});
