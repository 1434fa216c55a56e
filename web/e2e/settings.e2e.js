import { describe, expect, test } from 'vitest';
import { DIST, idle, useBrowser } from './browser.js';
import { shoot, signedIn } from './fixtures.js';

const env = useBrowser(DIST);

const SETTINGS = { library: null, auto_update: true, close_to_tray: true, autostart: false };
const LONG = '/media/ada/games-disk-with-a-rather-long-name/korvane/library/for-the-games-that-do-not-fit-anywhere-else';

async function settingsPage({ settings = SETTINGS, rules = {}, ...shell } = {}) {
  const t = await env.open({ shell: { ...shell, ...signedIn({ rules: { settings: { ok: settings }, me: { hold: true }, ...rules } }) } });
  await t.page.locator('header .me').click();
  await t.page.locator('nav').getByRole('button', { name: 'Settings' }).click();
  await t.page.getByRole('heading', { name: 'Settings' }).waitFor();
  return t;
}

const row = (page, text) => page.locator('.row', { hasText: text });
const toggle = (page, name) => page.getByRole('switch', { name });
const versionLine = (page) => page.locator('.version');
const AUTO = "Download games' updates automatically";
const TRAY = 'Close button keeps Korvane in the tray';

describe('settings page', () => {
  test('the rows as read; with the default library only Change… is offered, and a cancelled picker writes nothing', async () => {
    const t = await settingsPage({ rules: { set_settings: { ok: null } } });
    await row(t.page, 'Library folder').waitFor();
    const labels = await t.page.locator('.row .label').allTextContents();
    expect(labels.map((l) => l.replace(/\s+/g, ' ').trim())).toEqual([
      AUTO,
      "Library folder · in Korvane's data folder · new games are installed here",
      `${TRAY} · so updates keep downloading`,
      'Start with the computer · minimised to the tray',
      'Launcher version · 0.1.0',
    ]);
    expect(await row(t.page, 'Library folder').getByRole('button').allTextContents()).toEqual(['Change…']);
    expect(await toggle(t.page, AUTO).getAttribute('aria-checked')).toBe('true');
    expect(await toggle(t.page, 'Start with the computer').getAttribute('aria-checked')).toBe('false');
    await row(t.page, 'Library folder').getByRole('button', { name: 'Change…' }).click();
    await t.fake.waitFor('pickFolder');
    await idle(t.page);
    expect(await t.fake.calls('pickFolder')).toEqual([{ cmd: 'pickFolder', args: { title: 'Library folder' } }]);
    expect(await t.fake.calls('set_settings')).toEqual([]);
    await t.close();
  });

  test('a chosen folder is written, then Use the default writes null and keeps the other fields', async () => {
    const t = await settingsPage({ folder: LONG, rules: { set_settings: { ok: null } } });
    await row(t.page, 'Library folder').getByRole('button', { name: 'Change…' }).click();
    await row(t.page, 'Library folder').getByText(`· ${LONG} · new games are installed here`).waitFor();
    await shoot(t.page, 'settings-long-folder');
    await row(t.page, 'Library folder').getByRole('button', { name: 'Use the default' }).click();
    await row(t.page, 'Library folder').getByText("in Korvane's data folder").waitFor();
    expect((await t.fake.calls('set_settings')).map((c) => c.args)).toEqual([
      { settings: { ...SETTINGS, library: LONG } },
      { settings: SETTINGS },
    ]);
    await t.close();
  });

  test('two quick switches: the second write waits and carries both; a failed write moves nothing', async () => {
    const t = await settingsPage({ rules: { set_settings: { hold: true } } });
    await toggle(t.page, AUTO).click();
    await toggle(t.page, TRAY).click();
    await t.fake.waitHeld('set_settings');
    await idle(t.page);
    expect((await t.fake.held()).filter((c) => c.cmd === 'set_settings').length).toBe(1);
    // The switch shows the stored value until the write succeeds.
    expect(await toggle(t.page, AUTO).getAttribute('aria-checked')).toBe('true');
    await t.fake.release('set_settings', { ok: null });
    await t.fake.waitHeld('set_settings');
    expect((await t.fake.calls('set_settings')).map((c) => c.args.settings)).toEqual([
      { ...SETTINGS, auto_update: false },
      { ...SETTINGS, auto_update: false, close_to_tray: false },
    ]);
    await t.fake.release('set_settings', { fail: { code: 'io', message: 'cannot write settings.json: permission denied' } });
    await t.page.locator('p.bad').getByText('cannot write settings.json: permission denied').waitFor();
    expect(await toggle(t.page, AUTO).getAttribute('aria-checked')).toBe('false');
    expect(await toggle(t.page, TRAY).getAttribute('aria-checked')).toBe('true');
    await shoot(t.page, 'settings-write-failed');
    await t.close();
  });

  test('a failed read shows its text and no rows', async () => {
    const t = await settingsPage({ rules: { settings: { fail: 'command settings not found' } } });
    await t.page.locator('p.bad').getByText('command settings not found').waitFor();
    expect(await t.page.locator('.row').count()).toBe(0);
    await t.close();
  });

  const STATES = [
    ['idle', { state: 'idle' }, '· 0.1.0', ['Check now', false]],
    ['off', { state: 'off', reason: 'this build has no update key' }, '· 0.1.0 · Updates are off: this build has no update key.', null],
    ['checking', { state: 'checking' }, '· 0.1.0 · Checking for a new version…', ['Check now', true]],
    ['current', { state: 'current' }, '· 0.1.0 · Up to date', ['Check now', false]],
    ['downloading', { state: 'downloading', version: '0.2.0', done: 5, total: 7 }, '· 0.1.0 · Downloading 0.2.0: 71%', ['Check now', true]],
    ['downloading-no-total', { state: 'downloading', version: '0.2.0', done: 5, total: null }, '· 0.1.0 · Downloading 0.2.0…', ['Check now', true]],
    ['ready', { state: 'ready', version: '0.2.0', notes: '' }, '· 0.1.0 · 0.2.0 is ready: restart to update', ['Restart to update', false]],
    ['failed', { state: 'failed', message: 'the service answered 502' }, '· 0.1.0 · The last check failed: the service answered 502', ['Check now', false]],
  ];

  test('the version row in every update state, following the update events', async () => {
    const t = await settingsPage({ rules: { check_update: { ok: { state: 'checking' } }, restart_to_update: { ok: null } } });
    await versionLine(t.page).waitFor();
    for (const [name, status, line, button] of STATES) {
      await t.fake.emit('update', status);
      await versionLine(t.page).getByText(line, { exact: true }).waitFor();
      const buttons = await row(t.page, 'Launcher version').getByRole('button').evaluateAll((b) => b.map((e) => [e.textContent, e.disabled]));
      expect(buttons, name).toEqual(button ? [button] : []);
      await shoot(t.page, `settings-update-${name}`);
    }
    await t.fake.emit('update', { state: 'current' });
    await row(t.page, 'Launcher version').getByRole('button', { name: 'Check now' }).click();
    await t.fake.waitFor('check_update');
    await t.fake.emit('update', { state: 'ready', version: '0.2.0', notes: '' });
    await row(t.page, 'Launcher version').getByRole('button', { name: 'Restart to update' }).click();
    await t.fake.waitFor('restart_to_update');
    expect(await row(t.page, 'Launcher version').getByRole('button', { name: 'Restart to update' }).getAttribute('class')).toContain('primary');
    await t.close();
  });

  test('a version the shell does not give leaves the version part empty', async () => {
    const t = await settingsPage({ version: null, rules: { update_status: { ok: { state: 'current' } } } });
    await versionLine(t.page).getByText('· · Up to date', { exact: true }).waitFor();
    await t.close();
  });
});
