// The page by keys only: what opens over the page closes with Escape,
// innermost first, and the focus goes back to the control that opened it;
// the picture dialog keeps the focus inside itself. After each key the test
// checks which element has the focus.
import { describe, expect, test } from 'vitest';
import { DIST, useBrowser } from './browser.js';
import { gradientPng } from './png.js';
import { game, installed, profile, signedIn, status } from './fixtures.js';

const env = useBrowser(DIST);

// The focused element by its name: its accessible label, else its text.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    return e.getAttribute('aria-label') || e.textContent.replace(/\s+/g, ' ').trim();
  });

// Presses Tab (or Shift+Tab) until the element named `name` has the focus.
async function tabTo(page, name, { back = false, limit = 40 } = {}) {
  for (let i = 0; i < limit; i++) {
    if ((await focused(page)) === name) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached "${name}" (last: ${await focused(page)})`);
}

// Presses `key` and then expects the focus on `name`.
async function press(page, key, name) {
  await page.keyboard.press(key);
  await expect.poll(() => focused(page), { message: `after ${key}` }).toBe(name);
}

const FJORD = {
  catalog: { games: [game('fjord', 'Fjord')] },
  statuses: { fjord: status({ installed: installed(), queued: true, progress: [30, 100] }) },
  queue: { games: ['fjord'], paused: false },
};

describe('by keys only', () => {
  test('the game menu and its uninstall confirmation: Escape closes the innermost, the opener takes the focus', async () => {
    const t = await env.open({ shell: signedIn(FJORD) });
    await t.page.locator('.cover').waitFor();
    await tabTo(t.page, 'Fjord');
    await t.page.keyboard.press('Enter');
    await t.page.getByRole('heading', { name: 'Fjord', level: 1 }).waitFor();
    await tabTo(t.page, 'Game settings');
    const menu = t.page.locator('.menu');
    const confirmation = t.page.locator('.menu p');

    await press(t.page, 'Enter', 'Game settings');
    expect(await menu.count()).toBe(1);
    await press(t.page, 'Tab', 'Verify files');
    await press(t.page, 'Tab', 'Open folder');
    await press(t.page, 'Tab', 'Uninstall');
    // The confirmation takes the place of its button; the safe answer has the focus.
    await press(t.page, 'Enter', 'Keep');
    expect(await confirmation.textContent()).toBe('Uninstall Fjord? Its files are deleted.');
    await press(t.page, 'Escape', 'Uninstall');
    expect(await confirmation.count()).toBe(0);
    expect(await menu.count()).toBe(1);
    await press(t.page, 'Enter', 'Keep');
    await press(t.page, 'Enter', 'Uninstall');
    expect(await confirmation.count()).toBe(0);
    await press(t.page, 'Escape', 'Game settings');
    expect(await menu.count()).toBe(0);

    // Both open: the first Escape closes the confirmation, the second the menu.
    await press(t.page, 'Enter', 'Game settings');
    await tabTo(t.page, 'Uninstall');
    await press(t.page, 'Enter', 'Keep');
    await press(t.page, 'Shift+Tab', 'Uninstall it');
    await press(t.page, 'Escape', 'Uninstall');
    await press(t.page, 'Escape', 'Game settings');
    expect(await menu.count()).toBe(0);
    // With nothing open, Escape does nothing.
    await press(t.page, 'Escape', 'Game settings');
    expect(await t.page.getByRole('heading', { name: 'Fjord', level: 1 }).count()).toBe(1);
    expect(await t.fake.calls('uninstall')).toEqual([]);
    await t.close();
  });

  test('the downloads menu: Escape closes it from inside and from its button', async () => {
    const t = await env.open({ shell: signedIn(FJORD) });
    const button = '↓ Fjord 30%';
    await t.page.getByText(button).waitFor();
    await tabTo(t.page, button);
    const menu = t.page.locator('.queue');
    await press(t.page, 'Enter', button);
    expect(await menu.count()).toBe(1);
    await press(t.page, 'Tab', 'Fjord 30%');
    await press(t.page, 'Tab', 'Pause');
    await press(t.page, 'Escape', button);
    expect(await menu.count()).toBe(0);
    await press(t.page, 'Enter', button);
    await press(t.page, 'Escape', button);
    expect(await menu.count()).toBe(0);
    expect(await t.fake.calls('pause')).toEqual([]);
    await t.close();
  });
});

describe('the profile page by keys only', () => {
  const NOW = Date.now() / 1000;
  const device = (id, name, extra = {}) => ({ id, name, created_at: NOW - 86400, last_seen_at: NOW, current: false, ...extra });
  const ME = { profile, devices: [device(1, 'Desk', { current: true }), device(2, 'Laptop'), device(3, 'Tower')] };

  async function profilePage(rules = {}) {
    const t = await env.open({ shell: signedIn({ rules: { me: { ok: ME }, ...rules } }) });
    await tabTo(t.page, 'A ada');
    await t.page.keyboard.press('Enter');
    await t.page.locator('.device').first().waitFor();
    return t;
  }

  const overlay = (page) => page.locator('.overlay');
  const insideDialog = (page) => page.evaluate(() => !!document.activeElement?.closest('.overlay'));

  test('the picture dialog takes the focus, keeps Tab and Shift+Tab inside, and nothing behind it can be reached', async () => {
    const t = await profilePage();
    await tabTo(t.page, 'Change');
    await press(t.page, 'Enter', 'Choose a picture…');
    expect(await overlay(t.page).count()).toBe(1);
    // Without a picture Save is disabled: the two other buttons take turns.
    await press(t.page, 'Tab', 'Cancel');
    await press(t.page, 'Tab', 'Choose a picture…');
    await press(t.page, 'Shift+Tab', 'Cancel');
    await press(t.page, 'Shift+Tab', 'Choose a picture…');
    // Behind the dialog nothing takes the focus, not even when asked for.
    const inertBehind = () => t.page.evaluate(() => ['header .me', 'nav button', '.device button'].map((s) => !!document.querySelector(s).closest('[inert]')));
    expect(await inertBehind()).toEqual([true, true, true]);
    await t.page.evaluate(() => document.querySelector('.device button').focus());
    expect(await focused(t.page)).toBe('Choose a picture…');

    // With a picture: the frame, the zoom, the chooser, Save and Cancel, round and round.
    await overlay(t.page).locator('input[type=file]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: gradientPng(400, 300) });
    await overlay(t.page).locator('.frame').waitFor();
    await t.page.keyboard.press('Shift+Tab');
    expect(await insideDialog(t.page)).toBe(true);
    await tabTo(t.page, 'Picture position: drag or use the arrow keys');
    const round = ['Zoom', 'Choose another picture…', 'Save', 'Cancel', 'Picture position: drag or use the arrow keys', 'Zoom'];
    for (const name of round) await press(t.page, 'Tab', name);
    for (const name of [...round].reverse().slice(1)) await press(t.page, 'Shift+Tab', name);
    await press(t.page, 'Shift+Tab', 'Picture position: drag or use the arrow keys');
    await press(t.page, 'Shift+Tab', 'Cancel');
    // A banner that comes up behind the dialog is not reached either.
    await t.fake.emit('core', { event: 'offline' });
    await t.page.getByRole('button', { name: 'Try now' }).waitFor();
    for (let i = 0; i < 7; i++) {
      await t.page.keyboard.press('Tab');
      expect(await insideDialog(t.page)).toBe(true);
    }
    for (let i = 0; i < 7; i++) {
      await t.page.keyboard.press('Shift+Tab');
      expect(await insideDialog(t.page)).toBe(true);
    }

    // Escape is the dialog's Cancel: closed, and Change has the focus again.
    await press(t.page, 'Escape', 'Change');
    expect(await overlay(t.page).count()).toBe(0);
    expect(await inertBehind()).toEqual([false, false, false]);
    expect(await t.fake.calls('set_picture')).toEqual([]);
    // Tab three times and Enter: before, this reached Rename behind the dialog.
    await press(t.page, 'Enter', 'Choose a picture…');
    for (const name of ['Cancel', 'Choose a picture…', 'Cancel']) await press(t.page, 'Tab', name);
    await press(t.page, 'Enter', 'Change');
    expect(await overlay(t.page).count()).toBe(0);
    expect(await t.page.locator('form.rename').count()).toBe(0);
    await t.close();
  });

  test('the rename form and a removal confirmation close with Escape; the dialog over a confirmation closes first', async () => {
    const t = await profilePage();
    await tabTo(t.page, 'Rename');
    await press(t.page, 'Enter', 'Device name');
    await t.page.keyboard.type(' at home');
    await press(t.page, 'Escape', 'Rename');
    expect(await t.page.locator('form.rename').count()).toBe(0);
    expect(await t.fake.calls('rename_device')).toEqual([]);

    const laptop = t.page.locator('.device').nth(1);
    await press(t.page, 'Tab', 'Remove');
    await press(t.page, 'Enter', 'Keep');
    expect(await laptop.locator('button').allTextContents()).toEqual(['Remove it', 'Keep']);
    await press(t.page, 'Escape', 'Remove');
    expect(await laptop.locator('button').allTextContents()).toEqual(['Remove']);
    await press(t.page, 'Enter', 'Keep');
    await press(t.page, 'Shift+Tab', 'Remove it');
    await press(t.page, 'Escape', 'Remove');
    expect(await laptop.locator('button').allTextContents()).toEqual(['Remove']);
    await press(t.page, 'Enter', 'Keep');
    await press(t.page, 'Enter', 'Remove');
    expect(await t.fake.calls('remove_device')).toEqual([]);

    // A confirmation open, then the dialog over it: Escape closes the dialog
    // first, the next Escape the confirmation, where the focus is not.
    await press(t.page, 'Enter', 'Keep');
    await tabTo(t.page, 'Change', { back: true });
    await press(t.page, 'Enter', 'Choose a picture…');
    await press(t.page, 'Escape', 'Change');
    expect(await overlay(t.page).count()).toBe(0);
    expect(await laptop.locator('button').allTextContents()).toEqual(['Remove it', 'Keep']);
    await press(t.page, 'Escape', 'Change');
    expect(await laptop.locator('button').allTextContents()).toEqual(['Remove']);
    expect(await t.fake.calls('remove_device')).toEqual([]);
    await t.close();
  });
});

describe('onboarding by keys only', () => {
  test('Escape on the picture step skips it, as Skip for now does', async () => {
    const t = await env.open({
      shell: {
        rules: {
          startup_error: { ok: null },
          account: { ok: { state: 'no_profile' } },
          check_code: { ok: { kind: 'invite', usable: true } },
          check_username: { ok: { available: true, reason: null } },
          register: { ok: profile },
        },
      },
    });
    await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
    await expect.poll(() => focused(t.page)).toBe('Code');
    await t.page.keyboard.type('KRV-7K2M-QX9D');
    await t.page.keyboard.press('Enter');
    await t.page.getByRole('heading', { name: 'Pick a username' }).waitFor();
    await expect.poll(() => focused(t.page)).toBe('Username');
    await t.page.keyboard.type('ada');
    await t.page.getByText('✓ available').waitFor();
    await t.page.keyboard.press('Enter');
    await t.page.getByRole('heading', { name: 'Profile picture' }).waitFor();
    await tabTo(t.page, 'Done');
    await t.page.keyboard.press('Escape');
    await t.page.locator('.onboarding').waitFor({ state: 'detached' });
    expect(await t.fake.calls('set_picture')).toEqual([]);
    await t.close();
  });
});
