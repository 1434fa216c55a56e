import { describe, expect, test } from 'vitest';
import { DIST, idle, useBrowser } from './browser.js';
import { COVER, changes, game, installed, pictures, profile, shoot, signedIn, status } from './fixtures.js';

const env = useBrowser(DIST, { pictures });

async function frame(settings) {
  const t = await env.open({ shell: { schemeBase: `${env.server.url}krvn/`, ...settings } });
  await t.page.locator('.shell').waitFor();
  return t;
}

const downloads = (page) => page.locator('header .downloads');
const menu = (page) => page.locator('.queue');
// Whether a button can be seen: not fully translucent, and its text or its
// background has a colour.
const seen = (e) => {
  const s = getComputedStyle(e);
  const none = 'rgba(0, 0, 0, 0)';
  return s.opacity !== '0' && s.visibility !== 'hidden' && (s.color !== none || s.backgroundColor !== none);
};
const tile = (page, title) => page.locator('.cover', { has: page.getByRole('button', { name: title, exact: true }) });

// One tile for each state a tile can show.
const EVERY_STATE = {
  catalog: {
    games: [
      game('fjord', 'Fjord', { cover: COVER }),
      game('moss', 'Moss'),
      game('quarry', 'Quarry'),
      game('ember', 'Ember'),
      game('lumen', 'Lumen'),
      game('tide', 'Tide'),
      game('orbit', 'Orbit'),
      game('cinder', 'Cinder'),
      game('vale', 'Vale'),
      game('nowhere', 'Nowhere'),
    ],
  },
  statuses: {
    fjord: status({ installed: installed() }),
    moss: status({ queued: true, progress: [42, 100] }),
    quarry: status({ queued: true }),
    ember: status(),
    lumen: status({ installed: installed(), running: true, queued: true, progress: [1, 2], latest: '2.0.0' }),
    tide: status({ installed: installed(), latest: '2.0.0', queued: true }),
    orbit: status({ installed: installed(), latest: '2.0.0', ready: '2.0.0' }),
    cinder: status({ progress: [5, 10] }),
    vale: status({ installed: installed(), latest: '2.0.0' }),
    'old-game': status({ installed: installed(), latest: null }),
  },
  queue: { games: ['moss', 'quarry', 'tide'], paused: false },
};

describe('library page', () => {
  test('the three empty texts', async () => {
    const t = await frame(signedIn({ rules: { catalog: { ok: null }, refresh_catalog: { fail: { code: 'offline', message: 'refused' } } } }));
    await t.page.getByText('The games show up once Korvane reaches the service.').waitFor();
    await t.fake.emit('core', { event: 'online' });
    await t.page.getByText('Loading the games…').waitFor();
    await shoot(t.page, 'library-loading');
    await changes(t, { catalog: { games: [] } });
    await t.page.getByText('No games yet.').waitFor();
    await t.close();
  });

  test('every tile state: chips, dimming, Play and the bar', async () => {
    const t = await frame(signedIn(EVERY_STATE));
    await t.page.locator('.cover').nth(10).waitFor();
    const titles = await t.page.locator('.cover').evaluateAll((tiles) => tiles.map((e) => e.title));
    expect(titles).toEqual(['Fjord', 'Moss', 'Quarry', 'Ember', 'Lumen', 'Tide', 'Orbit', 'Cinder', 'Vale', 'Nowhere', 'old-game']);
    const states = await t.page.locator('.cover').evaluateAll((tiles) =>
      tiles.map((e) => ({
        chip: e.querySelector('.chip')?.textContent ?? null,
        dim: e.classList.contains('dim'),
        play: !!e.querySelector('.play'),
        bar: e.querySelector('.bar div')?.style.width ?? null,
      })),
    );
    const s = (chip, dim, play, bar = null) => ({ chip, dim, play, bar });
    expect(states).toEqual([
      s(null, false, true),
      s('installing 42%', true, false, '42%'),
      s('queued', true, false),
      s('not installed', true, false),
      s('running', false, false),
      s('update queued', false, true),
      s('update ready', false, true),
      s('not installed', true, false),
      s(null, false, true),
      s('unavailable', true, false),
      s(null, false, true),
    ]);
    // A cover picture where there is one; the title on the gradient where not.
    expect(await tile(t.page, 'Fjord').locator('img').getAttribute('src')).toMatch(
      new RegExp(`^${env.server.url}krvn/cover%2F[0-9]+%2F${COVER}$`),
    );
    expect(await tile(t.page, 'old-game').locator('.name').textContent()).toBe('old-game');
    await t.page.waitForFunction(() => document.querySelector('.cover img')?.complete);
    // Play shows only under the pointer or with the keyboard focus.
    const play = tile(t.page, 'Vale').locator('.play');
    expect(await play.evaluate(seen)).toBe(false);
    await tile(t.page, 'Vale').hover();
    expect(await play.evaluate(seen)).toBe(true);
    await t.page.mouse.move(0, 0);
    await shoot(t.page, 'library');

    // Paused: the downloading and queued tiles say so.
    await changes(t, { queue: { ...EVERY_STATE.queue, paused: true } });
    await tile(t.page, 'Moss').getByText('paused 42%').waitFor();
    expect(await tile(t.page, 'Quarry').locator('.chip').textContent()).toBe('paused');
    expect(await tile(t.page, 'Tide').locator('.chip').textContent()).toBe('update paused');
    await changes(t, { statuses: { ...EVERY_STATE.statuses, tide: status({ installed: installed(), latest: '2.0.0', queued: true, progress: [42, 100] }) } });
    await tile(t.page, 'Tide').getByText('update paused 42%').waitFor();
    expect(await tile(t.page, 'Tide').locator('.bar div').evaluate((e) => e.style.width)).toBe('42%');
    await shoot(t.page, 'library-paused');
    await t.close();
  });

  test('Play from a tile: a failure opens the game page with its text; a running game shows nothing', async () => {
    const t = await frame(signedIn({ ...EVERY_STATE, rules: { play: { fail: { code: 'running', message: 'vale is running' } } } }));
    await tile(t.page, 'Vale').hover();
    await tile(t.page, 'Vale').locator('.play').click();
    await t.fake.waitFor('play');
    await idle(t.page);
    expect(await t.fake.calls('play')).toEqual([{ cmd: 'play', args: { game: 'vale' } }]);
    expect(await t.page.locator('.grid').count()).toBe(1);
    await t.fake.set('play', { fail: { code: 'damaged', message: 'vale is damaged; verify its files' } });
    await tile(t.page, 'Vale').hover();
    await tile(t.page, 'Vale').locator('.play').click();
    await t.page.getByRole('heading', { name: 'Vale', level: 1 }).waitFor();
    expect(await t.page.locator('p.line.bad').textContent()).toBe(
      "Some of the game's files are missing or damaged. Verify files in the ⚙ menu repairs them.",
    );
    // The tile's own button opens the page too, and the Library tab stays current there.
    expect(await t.page.locator('header .tab').getAttribute('class')).toContain('on');
    await t.page.getByRole('button', { name: '← Library' }).click();
    await tile(t.page, 'Ember').getByRole('button', { name: 'Ember' }).click();
    await t.page.getByRole('heading', { name: 'Ember', level: 1 }).waitFor();
    await t.close();
  });

  test('Play sits along the bottom on one line at every tile width; a click on the middle of the cover opens the game', async () => {
    const t = await frame(signedIn({ ...EVERY_STATE, rules: { play: { ok: null } } }));
    const vale = tile(t.page, 'Vale');
    const play = vale.locator('.play');
    await play.waitFor();
    // 900 px makes the widest tiles, 1130 px the narrowest.
    for (const width of [900, 1000, 1130, 1200, 1366, 1600, 1900]) {
      await t.page.setViewportSize({ width, height: 760 });
      const box = await vale.boundingBox();
      const button = await play.boundingBox();
      const lines = await play.evaluate((e) => {
        const range = document.createRange();
        range.selectNodeContents(e);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      expect(box.width, `tile at ${width}`).toBeGreaterThanOrEqual(170);
      expect(lines, `Play's lines at ${width}`).toBe(1);
      expect(button.height, `Play's height at ${width}`).toBeLessThan(40);
      // Inside the tile, along its bottom, clear of its middle.
      expect(button.x).toBeGreaterThanOrEqual(box.x);
      expect(button.x + button.width).toBeLessThanOrEqual(box.x + box.width);
      expect(button.y + button.height).toBeLessThanOrEqual(box.y + box.height);
      expect(button.y).toBeGreaterThan(box.y + box.height * 0.75);
    }
    await t.page.setViewportSize({ width: 1200, height: 760 });
    await vale.hover();
    expect(await play.evaluate(seen)).toBe(true);
    await shoot(t.page, 'library-play');
    // The pointer comes onto the tile and clicks its middle: the page opens, the game does not start.
    await vale.click();
    await t.page.getByRole('heading', { name: 'Vale', level: 1 }).waitFor();
    expect(await t.fake.calls('play')).toEqual([]);
    await t.close();
  });

  test('a title of any length stays inside its tile, wrapped, with the chip and Play clear of it', async () => {
    const long = 'Q'.repeat(300);
    const words = Array.from({ length: 40 }, (_, i) => `Word${i}`).join(' ');
    const t = await frame(
      signedIn({
        catalog: { games: [game('long', long), game('words', words), game('short', 'Fjord')] },
        statuses: {
          long: status({ installed: installed(), ready: '2.0.0' }),
          words: status({ queued: true }),
          short: status({ installed: installed() }),
        },
        queue: { games: ['words'], paused: false },
      }),
    );
    await t.page.locator('.cover').nth(2).waitFor();
    const inside = (title) =>
      tile(t.page, title).evaluate((e) => {
        const box = e.getBoundingClientRect();
        const name = e.querySelector('.name').getBoundingClientRect();
        const chip = e.querySelector('.chip')?.getBoundingClientRect();
        return {
          inTile: name.left >= box.left && name.right <= box.right && name.top >= box.top && name.bottom <= box.bottom,
          belowChip: !chip || name.top >= chip.bottom,
          wraps: e.querySelector('.name').scrollWidth <= e.querySelector('.name').clientWidth,
        };
      });
    for (const title of [long, words, 'Fjord']) {
      expect(await inside(title), title.slice(0, 12)).toEqual({ inTile: true, belowChip: true, wraps: true });
    }
    // The whole title is the tile's tooltip and its button's name.
    expect(await tile(t.page, long).getAttribute('title')).toBe(long);
    await shoot(t.page, 'library-long-title');
    // Play shown: the title stands above it.
    await tile(t.page, long).hover();
    const [name, play] = await Promise.all([tile(t.page, long).locator('.name').boundingBox(), tile(t.page, long).locator('.play').boundingBox()]);
    expect(name.y + name.height).toBeLessThanOrEqual(play.y);
    expect(await inside(long)).toEqual({ inTile: true, belowChip: true, wraps: true });
    await shoot(t.page, 'library-long-title-hover');
    await t.close();
  });

  test('a wider window adds columns, never narrower than 170 px; long content scrolls inside the page area', async () => {
    const many = { games: Array.from({ length: 30 }, (_, i) => game(`g${i}`, `Game ${i}`)) };
    const t = await frame(signedIn({ catalog: many, rules: { refresh_catalog: { fail: { code: 'offline', message: 'x' } } } }));
    await t.page.locator('.cover').nth(29).waitFor();
    await t.page.locator('.banner').waitFor();
    const columns = () =>
      t.page.locator('.grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').map(parseFloat));
    for (const [width, count] of [[900, 4], [1200, 6], [1600, 8]]) {
      await t.page.setViewportSize({ width, height: 700 });
      const cols = await columns();
      expect(cols.length).toBe(count);
      expect(Math.min(...cols)).toBeGreaterThanOrEqual(170);
    }
    await t.page.setViewportSize({ width: 900, height: 600 });
    await t.page.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
    expect(await t.page.evaluate(() => document.scrollingElement.scrollTop)).toBe(0);
    expect(await t.page.locator('main').evaluate((m) => m.scrollTop)).toBeGreaterThan(0);
    const header = await t.page.locator('header').boundingBox();
    const banner = await t.page.locator('.banner').boundingBox();
    expect(header.y).toBe(0);
    expect(banner.y).toBe(header.height);
    await t.close();
  });
});

describe('top bar and downloads menu', () => {
  const queued = {
    catalog: { games: [game('fjord', 'Fjord'), game('moss', 'Moss'), game('quarry', 'Quarry')] },
    statuses: { fjord: status({ queued: true }), moss: status({ queued: true }), quarry: status({ queued: true, progress: [0, 10] }) },
    queue: { games: ['fjord', 'moss', 'quarry', 'ghost'], paused: false },
  };

  test('entries and their states, running and paused; Pause and Resume keep the menu open', async () => {
    const t = await frame(signedIn(queued));
    await downloads(t.page).getByText('↓ Fjord').waitFor();
    expect(await t.page.locator('header .me').textContent()).toMatch(/^\s*A\s*ada\s*$/);
    await downloads(t.page).click();
    const entries = () => menu(t.page).locator('.item').evaluateAll((items) => items.map((e) => [...e.children].map((c) => c.textContent)));
    expect(await entries()).toEqual([
      ['Fjord', 'starting'],
      ['Moss', 'waiting'],
      ['Quarry', '0%'],
      ['ghost', 'waiting'],
    ]);
    await shoot(t.page, 'downloads-menu');
    await menu(t.page).getByRole('button', { name: 'Pause' }).click();
    await t.fake.waitFor('pause');
    expect(await t.fake.calls('pause')).toEqual([{ cmd: 'pause', args: {} }]);
    await changes(t, { queue: { ...queued.queue, paused: true } });
    await downloads(t.page).getByText('Paused · Fjord').waitFor();
    expect(await menu(t.page).isVisible()).toBe(true);
    expect((await entries())[0]).toEqual(['Fjord', 'paused']);
    await menu(t.page).getByRole('button', { name: 'Resume' }).click();
    await t.fake.waitFor('resume');
    expect(await menu(t.page).isVisible()).toBe(true);
    await shoot(t.page, 'downloads-menu-paused');
    await t.close();
  });

  test('the downloads button never hides its percent, and a long username is cut short inside the bar', async () => {
    const long = 'Z'.repeat(300);
    const t = await frame(
      signedIn({
        catalog: { games: [game('long', long)] },
        statuses: { long: status({ queued: true, progress: [42, 100] }) },
        queue: { games: ['long'], paused: false },
        rules: { account: { ok: { state: 'signed_in', profile: { ...profile, username: 'N'.repeat(300) } } } },
      }),
    );
    await downloads(t.page).locator('.percent').waitFor();
    expect(await downloads(t.page).textContent()).toBe(`\u2193 ${long} 42%`);
    for (const [width, height] of [[900, 600], [1200, 760]]) {
      await t.page.setViewportSize({ width, height });
      const fits = await t.page.evaluate(() => {
        const button = document.querySelector('header .downloads').getBoundingClientRect();
        const percent = document.querySelector('header .downloads .percent');
        const me = document.querySelector('header .me').getBoundingClientRect();
        return {
          percentShown: percent.getBoundingClientRect().right <= button.right && percent.scrollWidth <= percent.clientWidth + 1,
          percentText: percent.textContent,
          leadCut: getComputedStyle(document.querySelector('header .downloads .lead')).textOverflow,
          meInWindow: me.right <= window.innerWidth,
          noOverlap: button.right <= me.left,
        };
      });
      expect(fits, `at ${width}`).toEqual({ percentShown: true, percentText: ' 42%', leadCut: 'ellipsis', meInWindow: true, noOverlap: true });
    }
    await shoot(t.page, 'downloads-long-title');
    await t.close();
  });

  test('the menu closes on a second click, outside, on an entry (which opens the game), and with the queue', async () => {
    const t = await frame(signedIn({ ...queued, statuses: { ...queued.statuses, fjord: status({ queued: true, progress: [3, 10] }) } }));
    await downloads(t.page).getByText('↓ Fjord 30%').waitFor();
    await downloads(t.page).click();
    await downloads(t.page).click();
    expect(await menu(t.page).count()).toBe(0);
    await downloads(t.page).click();
    await t.page.locator('main').click({ position: { x: 5, y: 5 } });
    expect(await menu(t.page).count()).toBe(0);
    await downloads(t.page).click();
    await menu(t.page).getByRole('button', { name: /^Moss/ }).click();
    await t.page.getByRole('heading', { name: 'Moss', level: 1 }).waitFor();
    expect(await menu(t.page).count()).toBe(0);
    await downloads(t.page).click();
    await changes(t, { queue: { games: [], paused: false } });
    await downloads(t.page).waitFor({ state: 'detached' });
    expect(await menu(t.page).count()).toBe(0);
    await t.close();
  });

  test('navigation: the Library tab is current on the library and game pages only', async () => {
    const t = await frame(signedIn({ ...queued, rules: { me: { hold: true }, settings: { hold: true } } }));
    const tab = t.page.locator('header .tab');
    expect(await tab.getAttribute('class')).toContain('on');
    await t.page.locator('header .me').click();
    await t.page.locator('nav').waitFor();
    expect(await tab.getAttribute('class')).not.toContain('on');
    expect(await t.page.locator('nav button.on').textContent()).toBe('Profile');
    await t.page.locator('nav').getByRole('button', { name: 'Settings' }).click();
    await t.page.getByRole('heading', { name: 'Settings' }).waitFor();
    expect(await t.page.locator('nav button.on').textContent()).toBe('Settings');
    expect(await tab.getAttribute('class')).not.toContain('on');
    await t.page.locator('nav').getByRole('button', { name: '← Library' }).click();
    await t.page.locator('.grid').waitFor();
    expect(await tab.getAttribute('class')).toContain('on');
    await t.close();
  });
});

describe('banners', () => {
  const fjord = { catalog: { games: [game('fjord', 'Fjord')] }, statuses: { fjord: status({ queued: true }) } };
  const texts = (page) => page.locator('.banner').evaluateAll((b) => b.map((e) => [e.querySelector('.text').textContent, e.querySelector('button').textContent, e.classList.contains('full')]));

  test('offline, update ready and disk full at once, in that order; a kept update error stays hidden while ready', async () => {
    const t = await frame(
      signedIn({
        ...fjord,
        queue: { games: ['fjord'], paused: true },
        rules: {
          refresh_catalog: { fail: { code: 'offline', message: 'refused' } },
          update_status: { ok: { state: 'ready', version: '0.2.0', notes: '' } },
          restart_to_update: { fail: { code: 'update_failed', message: 'the installer would not start' } },
        },
      }),
    );
    await t.fake.emit('core', { event: 'disk_full', game: 'fjord', message: 'not enough disk space: 5400000 bytes needed, 800000 free' });
    await t.page.locator('.banner').nth(2).waitFor();
    expect(await texts(t.page)).toEqual([
      ["Offline. Korvane can't reach the service; installed games still play.", 'Try now', false],
      ['Korvane 0.2.0 is ready. Restart to update, or it installs when Korvane quits.', 'Restart', false],
      ['The disk is full. Fjord needs 5.4 MB and the disk has 800 KB free. Free some space, then resume the downloads.', 'Resume', true],
    ]);
    await shoot(t.page, 'banners');

    // A failed restart: the status moves on to failed and the failure banner takes the place.
    await t.page.getByRole('button', { name: 'Restart' }).click();
    await t.fake.waitFor('restart_to_update');
    await idle(t.page);
    expect((await texts(t.page))[1][1]).toBe('Restart');
    await t.fake.emit('update', { state: 'failed', message: 'the installer would not start' });
    await t.page.getByRole('button', { name: 'Dismiss' }).waitFor();
    expect((await texts(t.page))[1]).toEqual([
      'Korvane could not update. the installer would not start This version keeps running.',
      'Dismiss',
      true,
    ]);
    await shoot(t.page, 'banners-update-failed');
    await t.page.getByRole('button', { name: 'Dismiss' }).click();
    await t.page.getByRole('button', { name: 'Dismiss' }).waitFor({ state: 'detached' });

    // Try now asks for a refresh; it succeeding clears the offline banner.
    await t.fake.set('refresh_catalog', { ok: true });
    await t.page.getByRole('button', { name: 'Try now' }).click();
    await t.page.getByRole('button', { name: 'Try now' }).waitFor({ state: 'detached' });
    // Resume sends resume; the reload that finds the queue running clears the disk-full banner.
    await t.page.getByRole('button', { name: 'Resume' }).click();
    await t.fake.waitFor('resume');
    await changes(t, { queue: { games: ['fjord'], paused: false } });
    await t.page.getByText('The disk is full.').waitFor({ state: 'detached' });
    await t.close();
  });

  test('Try now on the offline banner looks like a button; a long message word wraps inside the banner', async () => {
    const t = await frame(signedIn({ ...fjord, queue: { games: ['fjord'], paused: true }, rules: { refresh_catalog: { fail: { code: 'offline', message: 'refused' } } } }));
    const tryNow = t.page.getByRole('button', { name: 'Try now' });
    await tryNow.waitFor();
    // Its face or its edge stands out from the banner it sits on.
    const look = await tryNow.evaluate((b) => {
      const own = getComputedStyle(b);
      const banner = getComputedStyle(b.closest('.banner')).backgroundColor;
      return { face: own.backgroundColor !== banner, edge: own.boxShadow !== 'none' || own.borderStyle !== 'none' };
    });
    expect(look).toEqual({ face: true, edge: true });
    await shoot(t.page, 'banner-offline');
    await t.fake.emit('core', { event: 'disk_full', game: 'fjord', message: `No space left on ${'/very/long/path'.repeat(30)}` });
    await t.page.getByText('The disk is full.').waitFor();
    const fits = await t.page.locator('.banner.full').evaluate((b) => b.scrollWidth <= b.clientWidth && b.querySelector('button').getBoundingClientRect().right <= window.innerWidth);
    expect(fits).toBe(true);
    await shoot(t.page, 'banner-long-message');
    await t.close();
  });

  test('a disk-full message without the two numbers is shown as it came', async () => {
    const t = await frame(signedIn({ ...fjord, queue: { games: ['fjord'], paused: true } }));
    await t.fake.emit('core', { event: 'disk_full', game: 'fjord', message: 'No space left on device (os error 28)' });
    await t.page.getByText("The disk is full. Fjord can't download: No space left on device (os error 28) Free some space, then resume the downloads.").waitFor();
    await t.close();
  });
});
