// How tiles are drawn cheaply: every cover is the program's copy at the
// tile's width in device pixels, no filter on any paint, a dimmed cover is
// the program's greyed copy and a dimmed title takes the colour that the
// filter would give it (once the game is installed the tile shows the plain
// copy); no placeholder is painted under a picture that is in, and only a
// tile that shows its title, or has the focus, is clipped.
import { describe, expect, test } from 'vitest';
import { DIST, useBrowser } from './browser.js';
import { COVER, changes, game, installed, pictures, shoot, signedIn, status } from './fixtures.js';

const env = useBrowser(DIST, { pictures });

const catalog = {
  games: [
    game('fjord', 'Fjord', { cover: COVER }),
    game('moss', 'Moss', { cover: COVER }),
    game('quarry', 'Quarry'),
    game('ember', 'Ember'),
    game('tide', 'Tide', { cover: COVER }),
    game('orbit', 'A title long enough to take three lines on a tile'),
  ],
};
const statuses = {
  fjord: status({ installed: installed() }),
  moss: status(),
  quarry: status({ installed: installed() }),
  ember: status(),
  tide: status({ queued: true, progress: [30, 100] }),
  orbit: status(),
};

const tile = (page, title) => page.locator('.cover', { has: page.getByRole('button', { name: title, exact: true }) });
const look = (locator) =>
  locator.evaluate((e) => {
    const fits = (asked, width) => asked >= width * devicePixelRatio && asked < width * devicePixelRatio + 16 && asked % 16 === 0;
    const img = e.querySelector('img');
    const name = e.querySelector('.name');
    return {
      dim: e.classList.contains('dim'),
      // The width asked for stands as W; `fits` says it is the tile's own
      // in device pixels, rounded up to a step of 16.
      src: img ? decodeURIComponent(new URL(img.src).pathname).replace(/\/[0-9]+\//, '/W/') : null,
      fits: img ? fits(Number(decodeURIComponent(img.src).match(/\/([0-9]+)\//)[1]), e.getBoundingClientRect().width) : null,
      colour: name ? getComputedStyle(name).color : null,
      filters: [e, ...e.querySelectorAll('*')].map((x) => getComputedStyle(x).filter).filter((f) => f !== 'none'),
      shadow: name ? getComputedStyle(name).textShadow : null,
      placeholder: img ? null : getComputedStyle(e).backgroundImage,
    };
  });

describe('tiles drawn cheaply', () => {
  test('a dimmed cover is the greyed copy, a dimmed title the filtered colour, and no tile filters', async () => {
    const t = await env.open({ shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ catalog, statuses, queue: { games: ['tide'], paused: false } }) } });
    await t.page.locator('.cover').nth(5).waitFor();
    await t.page.waitForFunction(() => [...document.querySelectorAll('.cover img')].every((i) => i.complete && i.naturalWidth > 0));
    const shadow = 'rgba(0, 0, 0, 0.8) 0px 1px 0px';
    const plain = 'linear-gradient(160deg, rgb(42, 51, 80), rgb(29, 33, 43) 70%)';
    // What the filter makes of the plain gradient's two colours.
    const greyed = 'linear-gradient(160deg, rgb(34, 36, 42), rgb(29, 30, 32) 70%)';
    expect(await look(tile(t.page, 'Fjord'))).toEqual({ dim: false, src: `/krvn/cover/W/${COVER}`, fits: true, colour: null, filters: [], shadow: null, placeholder: null });
    expect(await look(tile(t.page, 'Moss'))).toEqual({ dim: true, src: `/krvn/dim/W/${COVER}`, fits: true, colour: null, filters: [], shadow: null, placeholder: null });
    expect(await look(tile(t.page, 'Tide'))).toEqual({ dim: true, src: `/krvn/dim/W/${COVER}`, fits: true, colour: null, filters: [], shadow: null, placeholder: null });
    expect(await look(tile(t.page, 'Quarry'))).toEqual({ dim: false, src: null, fits: null, colour: 'rgb(232, 234, 240)', filters: [], shadow, placeholder: plain });
    expect(await look(tile(t.page, 'Ember'))).toEqual({ dim: true, src: null, fits: null, colour: 'rgb(163, 164, 165)', filters: [], shadow, placeholder: greyed });
    await shoot(t.page, 'library-dimmed');

    // Installed, the game's tile shows the picture itself.
    await changes(t, { statuses: { ...statuses, moss: status({ installed: installed() }) } });
    await t.page.waitForFunction(() => !document.querySelector('.cover[title="Moss"]').classList.contains('dim'));
    expect((await look(tile(t.page, 'Moss'))).src).toBe(`/krvn/cover/W/${COVER}`);
    await t.close();
  });

  test('covers are asked for at the tiles\' width on screens of one and two device pixels a pixel, and again after a resize', async () => {
    for (const deviceScaleFactor of [1, 2]) {
      const t = await env.open({ deviceScaleFactor, shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ catalog, statuses, queue: { games: ['tide'], paused: false } }) } });
      for (const width of [1200, 900, 1600, 640]) {
        await t.page.setViewportSize({ width, height: 760 });
        // Every cover in, at the width it was asked at for this window.
        await t.page.waitForFunction(() =>
          [...document.querySelectorAll('.cover img')].every((i) => {
            const asked = Number(decodeURIComponent(i.src).match(/\/([0-9]+)\//)[1]);
            const tile = i.closest('.cover').getBoundingClientRect().width * devicePixelRatio;
            return i.complete && i.naturalWidth > 0 && asked >= tile && asked < tile + 16;
          }),
        );
        for (const title of ['Fjord', 'Moss']) expect((await look(tile(t.page, title))).fits, `${title} at ${width}`).toBe(true);
      }
      await t.close();
    }
  });

  test('every cover that comes in is decoded ahead of its first paint, a few dozen at a time', async () => {
    const many = { games: Array.from({ length: 40 }, (_, n) => game(`g${n}`, `Game ${n}`, { cover: COVER })) };
    const t = await env.open({
      shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ catalog: many, statuses: {} }) },
      before: (page) =>
        page.addInitScript(() => {
          const seen = (window.__decodes = { calls: 0, most: 0, now: 0 });
          const decode = HTMLImageElement.prototype.decode;
          HTMLImageElement.prototype.decode = function () {
            seen.calls++;
            seen.most = Math.max(seen.most, ++seen.now);
            return decode.call(this).finally(() => seen.now--);
          };
        }),
    });
    await t.page.locator('.cover').nth(39).waitFor();
    await t.page.waitForFunction(() => [...document.querySelectorAll('.cover img')].every((i) => i.complete && i.naturalWidth > 0));
    await t.page.waitForFunction(() => window.__decodes.calls >= 40 && window.__decodes.now === 0);
    const seen = await t.page.evaluate(() => window.__decodes);
    expect(seen.calls).toBe(40);
    expect(seen.most).toBeLessThanOrEqual(32);
    await t.close();
  });

  test('no placeholder under a picture that is in; only a titled or a focused tile is clipped', async () => {
    const t = await env.open({ shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ catalog, statuses, queue: { games: ['tide'], paused: false } }) } });
    await t.page.locator('.cover').nth(5).waitFor();
    await t.page.waitForFunction(() => [...document.querySelectorAll('.cover img')].every((i) => i.complete && i.naturalWidth > 0));
    const paint = (title) =>
      tile(t.page, title).evaluate((e) => {
        const style = getComputedStyle(e);
        return { placeholder: style.backgroundImage !== 'none', clipped: style.overflow === 'hidden' };
      });
    await t.page.waitForFunction(() => !getComputedStyle(document.querySelector('.cover[title="Fjord"]')).backgroundImage.includes('gradient'));
    expect(await paint('Fjord')).toEqual({ placeholder: false, clipped: false });
    expect(await paint('Tide')).toEqual({ placeholder: false, clipped: false });
    expect(await paint('Quarry')).toEqual({ placeholder: true, clipped: true });
    // The picture and the bar round their own corners.
    expect(await tile(t.page, 'Fjord').locator('img').evaluate((e) => getComputedStyle(e).borderRadius)).toBe('8px');
    expect(await tile(t.page, 'Tide').locator('.bar').evaluate((e) => getComputedStyle(e).borderBottomLeftRadius)).toBe('8px');
    await t.page.getByRole('button', { name: 'Fjord', exact: true }).focus();
    expect(await paint('Fjord')).toEqual({ placeholder: false, clipped: true });
    await t.close();
  });
});
