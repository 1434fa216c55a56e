import { describe, expect, test } from 'vitest';
import { DIST, idle, useBrowser } from './browser.js';
import { BANNER, changes, game, installed, pictures, shoot, signedIn, status } from './fixtures.js';

const env = useBrowser(DIST, { pictures });

const ABOUT = 'A quiet sailing game along a cold coast. Chart the fjords, mend your boat and listen to the sea.';
const LONG_FOLDER = '/home/ada/.local/share/korvane/library/fjord-a-very-long-folder-name-that-does-not-fit-in-the-box/1.0.0';
const catalogOf = (extra = {}) => ({ games: [game('fjord', 'Fjord', { description: ABOUT, banner: BANNER, ...extra })] });

// Opens the library, then Fjord's page. `clock` puts the page's time under the test.
async function gamePage({ statuses, queue, rules, catalog = catalogOf(), clock = false }) {
  const t = await env.open({
    shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ catalog, statuses, queue, rules }) },
    // Time stands still between the test's steps, so that a speed is exact.
    before: clock
      ? async (page) => {
          // Installed well before the moment it pauses at: a loaded machine may
          // take a while between the two calls, and a pause cannot go back in time.
          await page.clock.install({ time: new Date('2026-12-26T11:59:00Z') });
          await page.clock.pauseAt(new Date('2026-12-26T12:00:01Z'));
        }
      : undefined,
  });
  // The middle of the cover, where no Play button lies.
  await t.page.getByRole('button', { name: 'Fjord', exact: true }).click();
  await t.page.getByRole('heading', { name: 'Fjord', level: 1 }).waitFor();
  return t;
}

const go = (page) => page.locator('.bar .go');
const note = (page) => page.locator('.bar .note');
const gear = (page) => page.getByRole('button', { name: 'Game settings' });
const menuButtons = (page) =>
  page.locator('.menu button').evaluateAll((b) => b.map((e) => [e.textContent, e.disabled]));

describe('game page', () => {
  test('not installed: Install with its version, the banner picture, About, no info column', async () => {
    const t = await gamePage({ statuses: { fjord: status({ latest: '1.4.0' }) }, rules: { install: { hold: true } } });
    expect(await go(t.page).textContent()).toBe('Install');
    expect(await go(t.page).getAttribute('class')).toContain('accent');
    expect(await note(t.page).textContent()).toBe('Version 1.4.0');
    const banner = await t.page.locator('.banner').evaluate((e) => e.style.backgroundImage);
    expect(banner).toBe(`url("${env.server.url}krvn/asset%2F${BANNER}")`);
    expect(await t.page.locator('.text h3').allTextContents()).toEqual(['About']);
    expect(await t.page.locator('.info').count()).toBe(0);
    expect(await gear(t.page).count()).toBe(0);
    expect(await t.page.locator('.playtime').count()).toBe(0);
    // Any build of a game that is not installed is newer: its notes are fetched.
    await t.fake.waitFor('latest_notes');
    await shoot(t.page, 'game-not-installed');
    await go(t.page).click();
    await t.fake.waitHeld('install');
    expect(await t.fake.calls('install')).toEqual([{ cmd: 'install', args: { game: 'fjord' } }]);
    expect(await go(t.page).isDisabled()).toBe(true);
    await t.fake.release('install', { fail: { code: 'disk_full', message: 'not enough disk space' } });
    await t.page.locator('p.line.bad').getByText('The disk is full. Free some space and try again.').waitFor();
    await t.close();
  });

  test('a banner name that is not an asset name sets no picture; the gradient stays', async () => {
    const t = await gamePage({
      catalog: catalogOf({ banner: '../../etc/passwd' }),
      statuses: { fjord: status({ latest: null }) },
    });
    expect(await t.page.locator('.banner').evaluate((e) => e.style.backgroundImage)).toBe('');
    expect(await t.page.locator('.banner').evaluate((e) => getComputedStyle(e).backgroundImage)).toMatch(/^linear-gradient/);
    expect(await go(t.page).textContent()).toBe('Unavailable');
    expect(await go(t.page).isDisabled()).toBe(true);
    expect(await note(t.page).textContent()).toBe('No build for this computer yet');
    await t.fake.set('statuses', { ok: { fjord: status({ latest: '1.4.0', unverified: '1.4.0' }) } });
    await t.fake.emit('core', { event: 'queue' });
    await note(t.page).getByText('This version could not be verified').waitFor();
    await t.close();
  });

  test('downloading: sizes, then speed and time left from the progress events, the bar; paused and queued', async () => {
    const total = 3_110_000;
    const t = await gamePage({
      clock: true,
      statuses: { fjord: status({ queued: true, progress: [0, total] }), moss: status({ queued: true }) },
      catalog: { games: [...catalogOf().games, game('moss', 'Moss')] },
      queue: { games: ['fjord', 'moss'], paused: false },
    });
    expect(await go(t.page).textContent()).toBe('Pause');
    expect(await note(t.page).textContent()).toBe('0 B / 3.1 MB');
    await t.fake.emit('core', { event: 'progress', game: 'fjord', done: 0, total });
    // Two seconds rather than one, and 60.2 s left rather than 60: clock
    // readings differ from the exact figures by a hair.
    await t.page.clock.runFor(2000);
    await t.fake.emit('core', { event: 'progress', game: 'fjord', done: 100_000, total });
    await note(t.page).getByText('100 KB / 3.1 MB · 50 KB/s · 1:00').waitFor();
    expect(await t.page.locator('.bar .progress div').evaluate((e) => e.style.width)).toBe('3%');
    await t.fake.emit('core', { event: 'progress', game: 'fjord', done: 1_525_000, total });
    await note(t.page).getByText(/^1.5 MB \/ 3.1 MB · /).waitFor();
    await shoot(t.page, 'game-downloading');
    // A speed of none: only the sizes.
    await changes(t, {
      statuses: { fjord: status({ queued: true, progress: [1_525_000, total] }), moss: status({ queued: true }) },
      queue: { games: ['fjord', 'moss'], paused: true },
    });
    await go(t.page).getByText('Resume').waitFor();
    expect(await note(t.page).textContent()).toBe('Paused · 1.5 MB / 3.1 MB');
    await go(t.page).click();
    await t.fake.waitFor('resume');
    expect(await t.fake.calls('resume')).toEqual([{ cmd: 'resume', args: {} }]);
    await changes(t, { statuses: { fjord: status({ queued: true }), moss: status({ queued: true }) }, queue: { games: ['fjord', 'moss'], paused: false } });
    await note(t.page).getByText('Starting…').waitFor();
    expect(await go(t.page).textContent()).toBe('Pause');
    // The game further back in the queue.
    await changes(t, { queue: { games: ['moss', 'fjord'], paused: false } });
    await go(t.page).getByText('Queued').waitFor();
    expect(await go(t.page).isDisabled()).toBe(true);
    expect(await note(t.page).textContent()).toBe('Waits for the downloads before it');
    await gear(t.page).click();
    expect(await menuButtons(t.page)).toEqual([['Cancel install', false]]);
    await t.close();
  });

  test('installed with a newer version: both notes, the facts, Update to, play time; notes only while online', async () => {
    const fjord = status({
      installed: installed({
        notes: '# 1.0.0\n- First release\n- Calm **seas**',
        playtime: 7300,
        last_played: Date.now() / 1000 - 60,
        folder: LONG_FOLDER,
      }),
      latest: '1.1.0',
    });
    const t = await gamePage({
      statuses: { fjord },
      rules: { latest_notes: { ok: '## Harbour\nNew *harbour* with `docks`.\n- Fixed the tides' }, install: { ok: null } },
    });
    await t.page.getByRole('heading', { name: 'What’s new in 1.1.0'.replace('’', "'") }).waitFor();
    expect(await t.fake.calls('latest_notes')).toEqual([{ cmd: 'latest_notes', args: { game: 'fjord' } }]);
    expect(await t.page.locator('.text h3').allTextContents()).toEqual(["What's new in 1.1.0", "What's new in 1.0.0", 'About']);
    expect(await go(t.page).textContent()).toBe('Play');
    expect(await note(t.page).textContent()).toBe('1.1.0 is out');
    expect(await t.page.locator('.playtime').textContent()).toBe('Played 2 h · last today');
    const facts = await t.page.locator('.info dl div').evaluateAll((rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    expect(facts.map((f) => f[0])).toEqual(['Size', 'Version', 'Updated', 'Folder']);
    expect(facts[0][1]).toBe('734 MB');
    expect(facts[1][1]).toBe('1.0.0');
    expect(facts[2][1]).toMatch(/^[A-Z][a-z]{2} \d+, 2026$|^[A-Z][a-z]{2} \d+$/);
    const folder = t.page.locator('.info dd[title]');
    expect(await folder.getAttribute('title')).toBe(LONG_FOLDER);
    // Too long for its box: cut with an ellipsis on one line.
    expect(await folder.evaluate((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth])).toEqual(['ellipsis', true]);
    await shoot(t.page, 'game-installed-notes');

    await t.page.getByRole('button', { name: 'Update to 1.1.0' }).click();
    await t.fake.waitFor('install');
    // Offline: the fetched notes go and no fetch is made.
    await t.fake.emit('core', { event: 'offline' });
    await t.page.getByRole('heading', { name: "What's new in 1.1.0" }).waitFor({ state: 'detached' });
    const before = (await t.fake.calls('latest_notes')).length;
    await idle(t.page);
    expect((await t.fake.calls('latest_notes')).length).toBe(before);
    await t.fake.emit('core', { event: 'online' });
    await t.page.getByRole('heading', { name: "What's new in 1.1.0" }).waitFor();
    await t.close();
  });

  test('only the newest notes fetch lands, and an up-to-date game fetches none', async () => {
    const t = await gamePage({
      statuses: { fjord: status({ installed: installed(), latest: '1.1.0' }) },
      rules: { latest_notes: { hold: true } },
    });
    await t.fake.waitHeld('latest_notes');
    await changes(t, { statuses: { fjord: status({ installed: installed(), latest: '1.2.0' }) } });
    await t.fake.waitHeld('latest_notes', 2);
    await t.fake.release('latest_notes', { ok: '- notes of 1.2.0' }, 1);
    await t.page.getByText('notes of 1.2.0').waitFor();
    await t.fake.release('latest_notes', { ok: '- notes of 1.1.0' }, 0);
    await idle(t.page);
    expect(await t.page.getByText('notes of 1.1.0').count()).toBe(0);
    expect(await t.page.locator('.text h3').first().textContent()).toBe("What's new in 1.2.0");
    // Up to date: the section goes, nothing more is fetched.
    await changes(t, { statuses: { fjord: status({ installed: installed({ version: '1.2.0' }), latest: '1.2.0' }) } });
    await note(t.page).getByText('up to date').waitFor();
    expect(await t.page.getByText('notes of 1.2.0').count()).toBe(0);
    expect((await t.fake.calls('latest_notes')).length).toBe(2);
    await t.close();
  });

  test('the menu: verify with its three answers, open folder, uninstall with confirmation, then the gone view', async () => {
    const t = await gamePage({
      statuses: { fjord: status({ installed: installed({ notes: '- First release' }) }) },
      rules: { verify: { hold: true }, open_folder: { ok: null }, uninstall: { hold: true } },
    });
    expect(await note(t.page).textContent()).toBe('up to date');
    expect(await t.page.locator('.playtime').textContent()).toBe('Not played yet');
    for (const [count, text] of [[1, 'Repaired 1 file.'], [3, 'Repaired 3 files.'], [0, 'All files are fine.']]) {
      await gear(t.page).click();
      await t.page.getByRole('button', { name: 'Verify files' }).click();
      await t.fake.waitHeld('verify');
      expect(await t.page.locator('.menu').count()).toBe(0);
      expect(await t.page.locator('p.line.muted').textContent()).toBe('Verifying files…');
      await t.fake.release('verify', { ok: count });
      await t.page.locator('p.line.ok').getByText(text).waitFor();
      expect(await t.page.locator('p.line.muted').count()).toBe(0);
    }
    expect((await t.fake.calls('verify')).every((c) => c.args.game === 'fjord')).toBe(true);
    await gear(t.page).click();
    expect(await menuButtons(t.page)).toEqual([
      ['Verify files', false],
      ['Open folder', false],
      ['Uninstall', false],
    ]);
    await t.page.getByRole('button', { name: 'Open folder' }).click();
    await t.fake.waitFor('open_folder');
    // The action clears the success line.
    expect(await t.page.locator('p.line.ok').count()).toBe(0);

    // Uninstall takes two clicks; Keep, a click on the gear and a click outside each step back.
    await gear(t.page).click();
    await t.page.getByRole('button', { name: 'Uninstall', exact: true }).click();
    expect(await t.page.locator('.menu p').textContent()).toBe('Uninstall Fjord? Its files are deleted.');
    await shoot(t.page, 'game-menu-confirm');
    await t.page.getByRole('button', { name: 'Keep' }).click();
    expect(await t.page.locator('.menu p').count()).toBe(0);
    expect(await t.page.locator('.menu').count()).toBe(1);
    await shoot(t.page, 'game-menu');
    await t.page.getByRole('button', { name: 'Uninstall', exact: true }).click();
    await gear(t.page).click();
    expect(await t.page.locator('.menu').count()).toBe(0);
    await gear(t.page).click();
    expect(await t.page.locator('.menu p').count()).toBe(0);
    await t.page.locator('.cols').click({ position: { x: 5, y: 5 } });
    expect(await t.page.locator('.menu').count()).toBe(0);
    expect(await t.fake.calls('uninstall')).toEqual([]);
    await gear(t.page).click();
    await t.page.getByRole('button', { name: 'Uninstall', exact: true }).click();
    await t.page.getByRole('button', { name: 'Uninstall it' }).click();
    await t.fake.waitHeld('uninstall');
    expect(await t.page.locator('p.line.muted').textContent()).toBe('Uninstalling…');
    await t.fake.release('uninstall', { ok: null });
    // Gone from the statuses and the catalog: the page stays and says so.
    await changes(t, { statuses: {}, catalog: { games: [] } });
    await t.page.getByText('This game is no longer in the library.').waitFor();
    await shoot(t.page, 'game-gone');
    await t.page.getByRole('button', { name: '← Library' }).click();
    await t.page.getByText('No games yet.').waitFor();
    await t.close();
  });

  test('running: Running and disabled; the menu offers Stop, with Verify files and Uninstall disabled', async () => {
    const t = await gamePage({
      statuses: { fjord: status({ installed: installed(), running: true, latest: '2.0.0', ready: '2.0.0' }) },
      rules: { stop: { ok: null }, play: { fail: { code: 'running', message: 'fjord is running' } } },
    });
    expect(await go(t.page).textContent()).toBe('Running');
    expect(await go(t.page).isDisabled()).toBe(true);
    expect(await note(t.page).textContent()).toBe('Stop is in the ⚙ menu');
    await gear(t.page).click();
    expect(await menuButtons(t.page)).toEqual([
      ['Stop', false],
      ['Verify files', true],
      ['Open folder', false],
      ['Uninstall', true],
    ]);
    await t.page.getByRole('button', { name: 'Stop' }).click();
    await t.fake.waitFor('stop');
    expect(await t.fake.calls('stop')).toEqual([{ cmd: 'stop', args: { game: 'fjord' } }]);
    // Exited: Play again; a play that finds it running shows no error.
    await changes(t, { statuses: { fjord: status({ installed: installed(), latest: '2.0.0', ready: '2.0.0' }) } }, 'exited');
    await note(t.page).getByText('2.0.0 ready, applied on Play').waitFor();
    await go(t.page).click();
    await t.fake.waitFor('play');
    await idle(t.page);
    expect(await t.page.locator('p.line.bad').count()).toBe(0);
    // The core's own failure shows in the same line; the next action clears it.
    await t.fake.emit('core', { event: 'failed', game: 'fjord', error: 'the download of fjord is damaged' });
    await t.page.locator('p.line.bad').getByText('the download of fjord is damaged').waitFor();
    await go(t.page).click();
    await t.page.locator('p.line.bad').waitFor({ state: 'detached' });
    await t.close();
  });

  test('long service texts wrap inside their boxes: the title, its uninstall confirmation, a notes line', async () => {
    const long = 'W'.repeat(300);
    const word = `path/${'x'.repeat(300)}`;
    const t = await env.open({
      shell: {
        schemeBase: `${env.server.url}krvn/`,
        ...signedIn({
          catalog: { games: [game('long', long, { description: `About ${word}` })] },
          statuses: {
            long: status({ installed: installed({ notes: `- ${word}\n- \`/opt/${'y'.repeat(300)}\`` }), latest: '1.1.0' }),
          },
          rules: { latest_notes: { ok: `${'N'.repeat(300)} in one line` } },
        }),
      },
    });
    await t.page.getByRole('button', { name: long, exact: true }).click();
    await t.page.getByRole('heading', { name: long, level: 1 }).waitFor();
    await t.page.getByText(/in one line$/).waitFor();
    // Nothing sticks out of the text column, whose width the info box keeps.
    const inColumn = () =>
      t.page.locator('.cols .text').evaluate((column) => {
        const edge = column.getBoundingClientRect().right;
        return [...column.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > edge + 0.5).map((e) => e.tagName);
      });
    // The title stays in the banner, under the back button.
    const inBanner = () =>
      t.page.locator('.banner').evaluate((banner) => {
        const box = banner.getBoundingClientRect();
        const title = banner.querySelector('h1').getBoundingClientRect();
        const back = banner.querySelector('.back').getBoundingClientRect();
        return title.top >= back.bottom && title.bottom <= box.bottom && title.right <= box.right;
      });
    for (const [width, height] of [[900, 600], [1200, 760]]) {
      await t.page.setViewportSize({ width, height });
      expect(await inColumn(), `at ${width}`).toEqual([]);
      expect(await inBanner(), `at ${width}`).toBe(true);
    }
    expect(await t.page.locator('.banner h1').getAttribute('title')).toBe(long);
    await shoot(t.page, 'game-long-texts');

    await gear(t.page).click();
    await t.page.getByRole('button', { name: 'Uninstall', exact: true }).click();
    const confirmation = t.page.locator('.menu p');
    expect(await confirmation.textContent()).toBe(`Uninstall ${long}? Its files are deleted.`);
    for (const [width, height] of [[900, 600], [1200, 760]]) {
      await t.page.setViewportSize({ width, height });
      // Inside the menu, and the menu with its two buttons inside the window.
      const fits = await t.page.locator('.menu').evaluate((menu) => {
        const box = menu.getBoundingClientRect();
        const text = menu.querySelector('p').getBoundingClientRect();
        const keep = [...menu.querySelectorAll('button')].at(-1).getBoundingClientRect();
        return text.left >= box.left && text.right <= box.right && box.right <= window.innerWidth && box.left >= 0 && keep.bottom <= window.innerHeight;
      });
      expect(fits, `at ${width}`).toBe(true);
    }
    await shoot(t.page, 'game-menu-confirm-long-title');
    await t.close();
  });

  test('at 900 px the bar stays one row with the gear at its right end', async () => {
    const t = await gamePage({
      statuses: {
        fjord: status({
          installed: installed({ playtime: 90_000, last_played: Date.now() / 1000 - 3 * 86400 }),
          // The longest version a manifest may carry: 32 bytes.
          latest: '1.1.0-beta.12+build.34567890abcd',
          unverified: '1.1.0-beta.12+build.34567890abcd',
        }),
      },
    });
    expect(await note(t.page).textContent()).toBe('This update could not be verified');
    for (const [width, height] of [[900, 600], [1200, 760]]) {
      await t.page.setViewportSize({ width, height });
      const bar = await t.page.locator('.bar').evaluate((b) => {
        const box = b.getBoundingClientRect();
        const at = (selector) => b.querySelector(selector).getBoundingClientRect();
        const centre = (r) => Math.round(r.top + r.height / 2);
        const gear = at('.gear');
        return {
          gearAtRightEnd: Math.round(box.right - 24 - gear.right),
          oneRow: new Set(['.go', '.note', '.update', '.playtime', '.gear'].map((s) => centre(at(s)))).size,
          inside: b.scrollWidth <= b.clientWidth,
        };
      });
      expect(bar, `at ${width}`).toEqual({ gearAtRightEnd: 0, oneRow: 1, inside: true });
    }
    await shoot(t.page, 'game-bar-narrow');
    await t.close();
  });

  test('an installed game with its update downloading offers Play of the installed version', async () => {
    const t = await gamePage({
      statuses: { fjord: status({ installed: installed(), latest: '1.1.0', queued: true, progress: [1, 4] }) },
      queue: { games: ['fjord'], paused: false },
    });
    expect(await go(t.page).textContent()).toBe('Play 1.0.0');
    expect(await note(t.page).textContent()).toBe('1.1.0 downloading 25%');
    expect(await t.page.locator('.bar .progress div').evaluate((e) => e.style.width)).toBe('25%');
    await gear(t.page).click();
    expect((await menuButtons(t.page)).map((b) => b[0])).toEqual(['Verify files', 'Open folder', 'Uninstall']);
    await t.close();
  });
});
