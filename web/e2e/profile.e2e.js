import { describe, expect, test } from 'vitest';
import { DIST, useBrowser } from './browser.js';
import { gradientPng } from './png.js';
import { profile, shoot, signedIn } from './fixtures.js';

const PICTURE = 'c0ffee'.repeat(10) + 'c0ff';
const pictures = new Map([[`picture/${PICTURE}`, gradientPng(96, 96)]]);
const env = useBrowser(DIST, { pictures });

const NOW = new Date('2026-12-26T12:00:00Z').getTime() / 1000;
const device = (id, name, extra = {}) => ({ id, name, created_at: NOW - 40 * 86400, last_seen_at: NOW - 3600, current: false, ...extra });
const ME = {
  profile,
  devices: [device(1, 'Desk', { current: true, last_seen_at: NOW }), device(2, 'Laptop'), device(3, 'Old tower', { last_seen_at: NOW - 400 * 86400, created_at: NOW - 500 * 86400 })],
};
const withPicture = { ...ME, profile: { ...profile, picture: PICTURE } };

// The profile page on the page's own clock, standing at NOW.
async function profilePage(rules = {}) {
  const t = await env.open({
    shell: { schemeBase: `${env.server.url}krvn/`, ...signedIn({ rules: { me: { ok: ME }, ...rules } }) },
    before: async (page) => {
      // Installed well before the moment it pauses at: a loaded machine may take
      // a while between the two calls, and a pause cannot go back in time.
      await page.clock.install({ time: NOW * 1000 - 60_000 });
      await page.clock.pauseAt(NOW * 1000 + 100);
    },
  });
  await t.page.locator('header .me').click();
  return t;
}

const rows = (page) => page.locator('.device').evaluateAll((r) => r.map((e) => [e.querySelector('.what')?.textContent.replace(/\s+/g, ' ').trim(), [...e.querySelectorAll('button')].map((b) => b.textContent)]));
const usernameSave = (page) => page.locator('form.name').getByRole('button', { name: 'Save' });

describe('profile page', () => {
  test('the head, the devices and the note; the present username needs no check, another one does', async () => {
    const t = await profilePage({ check_username: { ok: { available: true, reason: null } }, rename: { ok: { ...ME, profile: { ...profile, username: 'ada_l' } } } });
    await t.page.locator('.device').first().waitFor();
    expect(await t.page.locator('.head .avatar').textContent()).toMatch(/^\s*A\s*$/);
    expect(await t.page.getByRole('button', { name: 'Remove picture' }).count()).toBe(0);
    expect(await t.page.locator('.head .small').textContent()).toBe('Games show this name. Your id never changes.');
    expect(await rows(t.page)).toEqual([
      ['Desk · this device · added Nov 16 · last seen today', ['Rename']],
      ['Laptop · added Nov 16 · last seen today', ['Remove']],
      ['Old tower · added Aug 13, 2025 · last seen Nov 21, 2025', ['Remove']],
    ]);
    expect(await t.page.locator('p.note').textContent()).toBe(
      'On the new device, choose "I already have a profile" and enter the code. It works once, for 10 minutes.',
    );
    const input = t.page.getByLabel('Username');
    // The field does not take the focus on this page.
    expect(await input.evaluate((e) => document.activeElement === e)).toBe(false);
    expect(await input.inputValue()).toBe('ada');
    await input.fill('ada');
    await t.page.clock.runFor(1000);
    expect(await t.fake.calls('check_username')).toEqual([]);
    expect(await usernameSave(t.page).isDisabled()).toBe(true);
    await shoot(t.page, 'profile');

    await input.fill('ada_l');
    await t.page.clock.runFor(300);
    await t.page.getByText('✓ available').waitFor();
    expect(await t.fake.calls('check_username')).toEqual([{ cmd: 'check_username', args: { name: 'ada_l', invite: null } }]);
    await usernameSave(t.page).click();
    await t.fake.waitFor('rename');
    expect(await t.fake.calls('rename')).toEqual([{ cmd: 'rename', args: { username: 'ada_l' } }]);
    // The answer is shown: the name is now the present one, and Save waits for another.
    await t.page.locator('.head .avatar').getByText('A').waitFor();
    await t.page.getByText('✓ available').waitFor({ state: 'detached' });
    expect(await usernameSave(t.page).isDisabled()).toBe(true);
    await t.close();
  });

  test('removal asks once per row; a refusal shows its text and closes the confirmation', async () => {
    const after = { ...ME, devices: ME.devices.filter((d) => d.id !== 2) };
    const t = await profilePage({ remove_device: { fail: { code: 'rate_limited', message: 'slow down' } } });
    await t.page.locator('.device').first().waitFor();
    await t.page.locator('.device').nth(1).getByRole('button', { name: 'Remove' }).click();
    expect((await rows(t.page)).map((r) => r[1])).toEqual([['Rename'], ['Remove it', 'Keep'], ['Remove']]);
    await t.page.locator('.device').nth(2).getByRole('button', { name: 'Remove' }).click();
    expect((await rows(t.page)).map((r) => r[1])).toEqual([['Rename'], ['Remove'], ['Remove it', 'Keep']]);
    await t.page.getByRole('button', { name: 'Keep' }).click();
    expect((await rows(t.page)).map((r) => r[1])).toEqual([['Rename'], ['Remove'], ['Remove']]);
    await t.page.locator('.device').nth(1).getByRole('button', { name: 'Remove' }).click();
    await shoot(t.page, 'profile-remove-confirm');
    await t.page.getByRole('button', { name: 'Remove it' }).click();
    await t.page.getByText('Too many tries. Wait a minute and try again.').waitFor();
    expect(await t.fake.calls('remove_device')).toEqual([{ cmd: 'remove_device', args: { id: 2 } }]);
    expect((await rows(t.page)).map((r) => r[1])).toEqual([['Rename'], ['Remove'], ['Remove']]);
    await t.fake.set('remove_device', { ok: after });
    await t.page.locator('.device').nth(1).getByRole('button', { name: 'Remove' }).click();
    await t.page.getByRole('button', { name: 'Remove it' }).click();
    await t.page.locator('.device').nth(2).waitFor({ state: 'detached' });
    expect((await rows(t.page)).map((r) => r[0].split(' ·')[0])).toEqual(['Desk', 'Old tower']);
    await t.close();
  });

  test('renaming this device: focused, spaces only keep Save disabled, the name goes trimmed', async () => {
    const renamed = { ...ME, devices: [{ ...ME.devices[0], name: 'Study' }, ...ME.devices.slice(1)] };
    const t = await profilePage({ rename_device: { ok: renamed } });
    await t.page.getByRole('button', { name: 'Rename' }).click();
    const input = t.page.getByLabel('Device name');
    expect(await input.inputValue()).toBe('Desk');
    expect(await input.evaluate((e) => document.activeElement === e)).toBe(true);
    const save = t.page.locator('form.rename').getByRole('button', { name: 'Save' });
    await input.fill('   ');
    expect(await save.isDisabled()).toBe(true);
    await input.press('Enter');
    await input.fill('  Study  ');
    await save.click();
    await t.page.locator('form.rename').waitFor({ state: 'detached' });
    expect(await t.fake.calls('rename_device')).toEqual([{ cmd: 'rename_device', args: { name: 'Study' } }]);
    expect((await rows(t.page))[0][0]).toBe('Study · this device · added Nov 16 · last seen today');
    // Cancel leaves the row as it was.
    await t.page.getByRole('button', { name: 'Rename' }).click();
    await t.page.locator('form.rename').getByRole('button', { name: 'Cancel' }).click();
    expect((await rows(t.page))[0][1]).toEqual(['Rename']);
    await t.close();
  });

  test('a link code counts down on the computer clock and expires; its answer never replaces the profile', async () => {
    const t = await profilePage({ link_code: { ok: { code: 'LNK-7K2M-QX9D', expires_at: NOW + 600 } } });
    await t.page.getByRole('button', { name: 'Link a new device' }).click();
    await t.page.locator('.link .code').getByText('LNK-7K2M-QX9D').waitFor();
    const valid = t.page.locator('.link .small');
    expect(await valid.textContent()).toMatch(/^valid (10:00|9:59)$/);
    // The page still shows the profile and its devices.
    expect((await rows(t.page)).length).toBe(3);
    expect(await t.page.getByLabel('Username').inputValue()).toBe('ada');
    await shoot(t.page, 'profile-link-code');
    await t.page.clock.runFor(1000);
    await valid.getByText(/^valid 9:5\d$/).waitFor();
    await t.page.clock.runFor(600_000);
    await t.page.getByText('The code expired. Make a new one.').waitFor();
    expect(await t.page.locator('.link .code').count()).toBe(0);

    // A service clock far off: 600 seconds all the same.
    for (const offset of [7200, -30]) {
      const now = (await t.page.evaluate(() => Date.now())) / 1000;
      await t.fake.set('link_code', { ok: { code: 'LNK-AAAA-BBBB', expires_at: Math.floor(now) + offset } });
      await t.page.getByRole('button', { name: 'Link a new device' }).click();
      await valid.getByText(/^valid (10:00|9:59)$/).waitFor();
    }
    await t.close();
  });

  test('the picture dialog: Change, a refusal inside it, Save closing it; Remove picture', async () => {
    const t = await profilePage({
      me: { ok: withPicture },
      set_picture: { fail: { code: 'image_too_small', message: 'small' } },
      clear_picture: { ok: ME },
    });
    await t.page.locator('.head .avatar img').waitFor();
    await t.page.waitForFunction(() => document.querySelector('.head .avatar img')?.complete);
    await t.page.getByRole('button', { name: 'Change' }).click();
    const overlay = t.page.locator('.overlay');
    await overlay.getByRole('heading', { name: 'Profile picture' }).waitFor();
    expect(await overlay.locator('p.muted').textContent()).toBe('Drag to move, slider to zoom.');
    const save = overlay.getByRole('button', { name: 'Save' });
    expect(await save.isDisabled()).toBe(true);
    await overlay.locator('input[type=file]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: gradientPng(400, 300) });
    await overlay.locator('.frame').waitFor();
    await save.click();
    await overlay.getByText('The picture must be at least 64 × 64 pixels.').waitFor();
    await shoot(t.page, 'profile-overlay');
    await t.fake.set('set_picture', { ok: withPicture });
    await save.click();
    await overlay.waitFor({ state: 'detached' });
    expect((await t.fake.calls('set_picture')).length).toBe(2);
    // Each opening starts without a picture; Cancel closes.
    await t.page.getByRole('button', { name: 'Change' }).click();
    await overlay.getByRole('button', { name: 'Choose a picture…' }).waitFor();
    await overlay.getByRole('button', { name: 'Cancel' }).click();
    await overlay.waitFor({ state: 'detached' });
    await t.page.getByRole('button', { name: 'Remove picture' }).click();
    await t.page.getByRole('button', { name: 'Remove picture' }).waitFor({ state: 'detached' });
    expect(await t.page.locator('.head .avatar').textContent()).toMatch(/^\s*A\s*$/);
    await t.close();
  });

  test('long names wrap inside their rows; the editor draws its zoom slider in the accent colour', async () => {
    const long = 'D'.repeat(300);
    const me = { profile: { ...profile, username: 'U'.repeat(300) }, devices: [device(1, long, { current: true }), device(2, `Laptop ${'L'.repeat(300)}`)] };
    const t = await profilePage({ me: { ok: me } });
    await t.page.locator('.device').nth(1).waitFor();
    for (const [width, height] of [[900, 600], [1200, 760]]) {
      await t.page.setViewportSize({ width, height });
      const rows = await t.page.locator('.device').evaluateAll((list) =>
        list.map((row) => {
          const box = row.getBoundingClientRect();
          const name = row.querySelector('.what').getBoundingClientRect();
          const buttons = row.querySelector('.actions').getBoundingClientRect();
          return name.left >= box.left && name.right <= buttons.left && buttons.right <= box.right && box.right <= window.innerWidth;
        }),
      );
      expect(rows, `at ${width}`).toEqual([true, true]);
    }
    await shoot(t.page, 'profile-long-names');

    await t.page.getByRole('button', { name: 'Change' }).click();
    await t.page.locator('.overlay input[type=file]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: gradientPng(400, 300) });
    const zoom = t.page.getByRole('slider', { name: 'Zoom' });
    await zoom.fill('1.5');
    await t.page.mouse.move(0, 0);
    // The slider as drawn: pixels of its thumb, of the filled track left of
    // it and of the empty track at its right end.
    const shot = await zoom.screenshot({ animations: 'disabled' });
    const fill = parseFloat(await zoom.evaluate((e) => e.style.getPropertyValue('--fill')));
    // Zoom 1.5 on a slider from 1 to 4.
    expect(fill).toBeCloseTo((0.5 / 3) * 100, 1);
    const pixels = await t.page.evaluate(
      async ({ png, fill }) => {
        const image = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const at = (x) => [...context.getImageData(Math.round(x), Math.round(image.height / 2), 1, 1).data.slice(0, 3)];
        const thumb = 8 + ((image.width - 16) * fill) / 100;
        return { thumb: at(thumb), filled: at(thumb / 2), empty: at(image.width - 3) };
      },
      { png: shot.toString('base64'), fill },
    );
    const ACCENT = [0x6d, 0x8c, 0xff];
    const LINE = [0x26, 0x2b, 0x36];
    expect(pixels).toEqual({ thumb: ACCENT, filled: ACCENT, empty: LINE });
    await shoot(t.page, 'profile-overlay-zoomed');
    await t.close();
  });

  test('me refused: only the error text', async () => {
    const t = await profilePage({ me: { fail: { code: 'offline', message: 'refused' } } });
    await t.page.getByText("Korvane can't reach the service. Check the connection and try again.").waitFor();
    expect(await t.page.locator('main button, main input').count()).toBe(0);
    await t.close();
  });
});
