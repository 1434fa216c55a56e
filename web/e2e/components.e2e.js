import { describe, expect, test } from 'vitest';
import { BENCH, idle, useBrowser } from './browser.js';
import { gradientPng } from './png.js';

const ID = 'c0ffee'.repeat(10) + 'c0ff';
const MISSING = 'dead'.repeat(16);
const pictures = new Map([[`picture/${ID}`, gradientPng(96, 96)]]);
const env = useBrowser(BENCH, { pictures });

// Opens the bench with one component and its properties.
function bench(component, props, settings = {}) {
  return env.open({
    ...settings,
    shell: { schemeBase: `${env.server.url}krvn/`, ...settings.shell },
    before: (page) => page.addInitScript((setup) => (window.__BENCH__ = setup), { component, props }),
  });
}

describe('NotesView', () => {
  test('service text becomes text only: no element from markup, no link', async () => {
    const markdown = [
      '# New',
      'Fixed **two** bugs',
      'in the _menu_',
      '',
      '- one `code`',
      '2) <img src=x onerror=alert(1)>',
      '[x](javascript:alert(1)) and <a href="https://example.org">a</a>',
      '<script>alert(1)</script>',
    ].join('\n');
    const t = await bench('NotesView', { markdown });
    const notes = t.page.locator('.notes');
    await notes.waitFor();
    expect(await notes.locator('h4').textContent()).toBe('New');
    expect(await notes.locator('p').first().textContent()).toBe('Fixed two bugs in the menu');
    expect(await notes.locator('p strong').textContent()).toBe('two');
    expect(await notes.locator('p em').textContent()).toBe('menu');
    expect(await notes.locator('li').allTextContents()).toEqual(['one code', '<img src=x onerror=alert(1)>']);
    expect(await notes.locator('li code').textContent()).toBe('code');
    expect(await notes.locator('p').nth(1).textContent()).toBe(
      'x) and <a href="https://example.org">a</a> <script>alert(1)</script>',
    );
    expect(await t.page.locator('img, a, script:not([src])').count()).toBe(0);
    // The markup changes with its property.
    await t.page.evaluate(() => (window.__bench.props.markdown = '- only'));
    await notes.locator('li').first().waitFor();
    expect(await notes.textContent()).toBe('only');
    await t.close();
  });
});

describe('Avatar', () => {
  test('without a picture: the first character of the name, upper-cased, at 0.45 of the size', async () => {
    const t = await bench('Avatar', { picture: '', name: 'ada', size: 84 });
    const avatar = t.page.locator('.avatar');
    await avatar.waitFor();
    expect(await avatar.textContent()).toMatch(/^\s*A\s*$/);
    const box = await avatar.boundingBox();
    expect([box.width, box.height]).toEqual([84, 84]);
    expect(await avatar.evaluate((e) => getComputedStyle(e).fontSize)).toBe('37.8px');
    await t.page.evaluate(() => (window.__bench.props.name = ''));
    await t.page.waitForFunction(() => document.querySelector('.avatar').textContent.trim() === '');
    await t.close();
  });

  test('with a picture id: the picture from the scheme; one that cannot load leaves the circle empty', async () => {
    const t = await bench('Avatar', { picture: ID, name: 'ada' }, { allow: [/404/] });
    const img = t.page.locator('.avatar img');
    await t.page.waitForFunction(() => document.querySelector('.avatar img')?.naturalWidth > 0);
    expect(await img.getAttribute('src')).toBe(`${env.server.url}krvn/picture%2F${ID}`);
    expect(await img.getAttribute('alt')).toBe('');
    const box = await t.page.locator('.avatar').boundingBox();
    expect([box.width, box.height]).toEqual([28, 28]);

    await t.page.evaluate((id) => (window.__bench.props.picture = id), MISSING);
    await t.page.waitForFunction(() => !document.querySelector('.avatar img'));
    expect((await t.page.locator('.avatar').textContent()).trim()).toBe('');
    // An id that is no picture id is never asked for.
    await t.page.evaluate(() => (window.__bench.props.picture = '../../settings'));
    await idle(t.page);
    expect(await t.page.locator('.avatar img').count()).toBe(0);
    expect((await t.page.locator('.avatar').textContent()).trim()).toBe('');
    await t.close();
  });
});

describe('PictureCropper', () => {
  const file = (w, h, name = 'p.png') => ({ name, mimeType: 'image/png', buffer: gradientPng(w, h) });
  const shown = (page) =>
    page.locator('.frame img').evaluate((e) => [e.style.width, e.style.height, e.style.left, e.style.top]);
  const exported = (page) =>
    page.evaluate(async () => {
      const bytes = window.__bench.png();
      if (!bytes) return null;
      const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      return [bytes[0], bytes[1], bytes[2], bytes[3], image.width, image.height];
    });

  test('frames a 1000 by 500 picture: centred, dragged, moved by keys, zoomed about the centre, exported', async () => {
    const t = await bench('PictureCropper', {});
    const choose = t.page.getByRole('button', { name: 'Choose a picture…' });
    await choose.waitFor();
    expect(await t.page.locator('.ready').textContent()).toBe('not ready');
    expect(await exported(t.page)).toBeNull();
    const input = t.page.locator('input[type=file]');
    expect(await input.getAttribute('accept')).toBe('image/png,image/jpeg,image/webp');
    await input.setInputFiles(file(1000, 500));

    const frame = t.page.getByRole('slider', { name: 'Picture position: drag or use the arrow keys' });
    await frame.waitFor();
    expect(await t.page.locator('.ready').textContent()).toBe('ready');
    expect(await shown(t.page)).toEqual(['440px', '220px', '-110px', '0px']);
    expect(await frame.getAttribute('aria-valuenow')).toBe('-110');
    expect(await t.page.getByRole('button', { name: 'Choose another picture…' }).count()).toBe(1);
    expect(await exported(t.page)).toEqual([137, 80, 78, 71, 500, 500]);

    // Dragging follows the pointer and stops at the picture's edge.
    const box = await frame.boundingBox();
    await t.page.mouse.move(box.x + 110, box.y + 110);
    await t.page.mouse.down();
    await t.page.mouse.move(box.x + 60, box.y + 150);
    expect(await shown(t.page)).toEqual(['440px', '220px', '-160px', '0px']);
    await t.page.mouse.move(box.x - 300, box.y + 110);
    expect((await shown(t.page))[2]).toBe('-220px');
    await t.page.mouse.up();
    await t.page.mouse.move(box.x + 200, box.y + 110);
    expect((await shown(t.page))[2]).toBe('-220px');

    // Keys: ArrowRight at the right edge stays there; ArrowLeft moves back.
    await frame.focus();
    await frame.press('ArrowRight');
    expect(await frame.getAttribute('aria-valuenow')).toBe('-220');
    await frame.press('ArrowLeft');
    await frame.press('ArrowLeft');
    expect(await frame.getAttribute('aria-valuenow')).toBe('-200');
    await frame.press('ArrowDown');
    expect((await shown(t.page))[3]).toBe('0px');
    expect(await t.page.evaluate(() => window.scrollY)).toBe(0);

    // Back to the centre, then zoom 2 about the centre.
    for (let i = 0; i < 9; i++) await frame.press('ArrowLeft');
    expect(await frame.getAttribute('aria-valuenow')).toBe('-110');
    const zoom = t.page.getByRole('slider', { name: 'Zoom' });
    expect([await zoom.getAttribute('min'), await zoom.getAttribute('max'), await zoom.getAttribute('step')]).toEqual(['1', '4', '0.01']);
    await zoom.fill('2');
    expect(await shown(t.page)).toEqual(['880px', '440px', '-330px', '-110px']);
    expect(await exported(t.page)).toEqual([137, 80, 78, 71, 250, 250]);
    await zoom.fill('4');
    expect(await exported(t.page)).toEqual([137, 80, 78, 71, 125, 125]);
    await t.close();
  });

  test('a large picture exports at most 512 by 512', async () => {
    const t = await bench('PictureCropper', {});
    await t.page.locator('input[type=file]').setInputFiles(file(1600, 1200));
    await t.page.locator('.frame').waitFor();
    expect(await exported(t.page)).toEqual([137, 80, 78, 71, 512, 512]);
    await t.close();
  });

  test.each([
    ['a picture under 64 pixels on one side', file(63, 1000), 'This picture is smaller than 64 × 64 pixels.'],
    ['a file that is no picture', { name: 'x.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') }, "Korvane can't read this picture. Use a PNG, JPEG or WebP."],
    ['a file too big to read whole', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(32_000_001) }, 'This picture file is too big. Choose one under 32 MB.'],
  ])('%s is refused and the cropper starts over', async (_, refused, text) => {
    const t = await bench('PictureCropper', {});
    const input = t.page.locator('input[type=file]');
    await input.setInputFiles(file(100, 100));
    await t.page.locator('.frame').waitFor();
    expect(await t.page.getByRole('slider', { name: 'Zoom' }).getAttribute('max')).toBe('1.5625');
    await input.setInputFiles(refused);
    await t.page.locator('.error').waitFor();
    expect(await t.page.locator('.error').textContent()).toBe(text);
    expect(await t.page.locator('.frame').count()).toBe(0);
    expect(await t.page.getByRole('button', { name: 'Choose a picture…' }).count()).toBe(1);
    expect(await t.page.locator('.ready').textContent()).toBe('not ready');
    expect(await exported(t.page)).toBeNull();
    // The same file chosen again counts as a new choice.
    await input.setInputFiles(file(100, 100));
    await t.page.locator('.frame').waitFor();
    expect(await t.page.locator('.error').count()).toBe(0);
    await t.close();
  });
});

describe('live stores in the page', () => {
  const status = { installed: null, latest: '1.0', queued: true, progress: null, ready: null, running: false, unverified: null };
  const rules = {
    catalog: { ok: { games: [{ id: 'moss' }, { id: 'fern' }] } },
    statuses: { ok: { moss: status, fern: status } },
    queue: { ok: { games: ['moss', 'fern'], paused: false } },
    refresh_catalog: { fail: { code: 'offline', message: 'cannot reach the Korvane service: refused' } },
    update_status: { ok: { state: 'up_to_date' } },
  };

  // The page's clock is a fake one (it feeds the speed meter), so nothing
  // here waits on a timer: each step reads the page after the answers and
  // redraws that the step set off, which all run as microtasks.
  test('events redraw what the screens show, down to one entry inside a field', async () => {
    const t = await bench('LiveProbe', {}, { shell: { rules }, before: (page) => page.clock.install({ time: 0 }) });
    await t.page.clock.pauseAt(60_000);
    const shows = () =>
      t.page.evaluate(() =>
        Object.fromEntries([...document.querySelectorAll('dd')].map((e) => [e.className.split(' ')[0], e.textContent])),
      );
    expect(await shows()).toMatchObject({ catalog: 'moss,fern', queue: 'moss,fern', offline: 'true', update: 'up_to_date' });

    await t.fake.emit('core', { event: 'progress', game: 'moss', done: 100, total: 1000 });
    expect(await shows()).toMatchObject({ progress: '100/1000', speed: 'none', offline: 'false' });
    await t.page.clock.runFor(2000);
    await t.fake.emit('core', { event: 'progress', game: 'moss', done: 300, total: 1000 });
    expect(await shows()).toMatchObject({ progress: '300/1000', speed: '100' });
    await t.fake.emit('core', { event: 'progress', game: 'fern', done: 5, total: 10 });
    await t.fake.emit('core', { event: 'failed', game: 'moss', error: 'the download of moss is damaged' });
    // The event's text lands, and the reload it starts brings the program's own statuses.
    expect(await shows()).toMatchObject({ progress: 'none', speed: '100', error: 'the download of moss is damaged' });

    await t.fake.set('queue', { ok: { games: ['moss', 'fern'], paused: true } });
    await t.fake.emit('core', { event: 'disk_full', game: 'moss', message: 'not enough disk space: 9 bytes needed, 1 free' });
    expect(await shows()).toMatchObject({
      queue: 'moss,fern paused',
      speed: 'none',
      disk: 'not enough disk space: 9 bytes needed, 1 free',
    });
    await t.fake.emit('update', { state: 'checking' });
    expect(await shows()).toMatchObject({ update: 'checking' });
    await t.close();
  });
});

describe('dates in the browser’s own time zone', () => {
  test('yesterday begins at the previous local midnight across the change to summer time', async () => {
    const t = await bench('none', {}, { timezoneId: 'America/New_York' });
    await t.page.clock.setFixedTime(new Date('2024-03-11T15:00:00-04:00'));
    const day = (iso) => t.page.evaluate((iso) => window.__lib.formatDay(new Date(iso).getTime() / 1000), iso);
    expect(await day('2024-03-11T00:00:01-04:00')).toBe('today');
    expect(await day('2024-03-10T00:00:01-05:00')).toBe('yesterday');
    expect(await day('2024-03-09T23:59:59-05:00')).toBe('Mar 9');
    expect(await day('2023-03-09T12:00:00-05:00')).toBe('Mar 9, 2023');
    await t.close();
  });
});
