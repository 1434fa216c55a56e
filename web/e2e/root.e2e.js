import { describe, expect, test } from 'vitest';
import { mkdir } from 'node:fs/promises';
import { DIST, SHOTS, idle, useBrowser } from './browser.js';

const env = useBrowser(DIST);

const profile = { uid: 'u1', username: 'ada', picture: '' };
const ACCOUNT = {
  unknown: { state: 'unknown' },
  no_profile: { state: 'no_profile' },
  removed: { state: 'removed' },
  banned: { state: 'banned' },
  signed_in: { state: 'signed_in', profile },
};
const started = (account) => ({ rules: { startup_error: { ok: null }, account: { ok: ACCOUNT[account] } } });
const REMOVED_HEADING = 'This device was removed';
const BANNED_HEADING = 'Your profile is banned';

async function heading(page) {
  await page.locator('h1').first().waitFor();
  return page.locator('h1').first().textContent();
}

// The account changes on the program's side, then the core says so.
async function accountBecomes(t, account) {
  await t.fake.set('account', { ok: ACCOUNT[account] });
  await t.fake.emit('core', { event: 'account' });
}

describe('root view', () => {
  test('a start-up failure shows its message, and the page never asks for the account', async () => {
    const message = '/home/ada/.config/korvane/settings.json: expected value at line 1 column 1';
    const t = await env.open({
      shell: { rules: { startup_error: { ok: { code: 'bad_file', message } }, account: { ok: ACCOUNT.signed_in } } },
    });
    expect(await heading(t.page)).toBe('Korvane could not start');
    expect(await t.page.locator('.reason').textContent()).toBe(message);
    expect(await t.page.locator('.card p.muted').textContent()).toBe('Fix the problem above, then start Korvane again.');
    expect(await t.page.locator('button, input').count()).toBe(0);
    await t.fake.emit('core', { event: 'account' });
    await t.fake.waitFor('startup_error', 2);
    await idle(t.page);
    expect((await t.fake.calls()).map((c) => c.cmd)).toEqual(['listen', 'startup_error', 'startup_error']);
    await t.close();
  });

  test('while the subscription is not yet standing no read is sent and the window stays empty', async () => {
    const t = await env.open({ shell: { ...started('signed_in'), holdListen: true } });
    await t.fake.waitFor('listen');
    await idle(t.page);
    expect((await t.fake.calls()).map((c) => c.cmd)).toEqual(['listen']);
    expect(await t.page.locator('#app > *').count()).toBe(0);
    await t.fake.standListens();
    await t.page.locator('.shell').waitFor();
    // The main screen's own subscriptions and reads follow these.
    expect((await t.fake.calls()).slice(0, 3).map((c) => c.cmd)).toEqual(['listen', 'startup_error', 'account']);
    await t.close();
  });

  test('connecting gives way to the main screen when the account event says signed in', async () => {
    const t = await env.open({ shell: started('unknown') });
    expect(await heading(t.page)).toBe('Connecting to Korvane');
    expect(await t.page.locator('.card p.muted').textContent()).toBe(
      "Korvane can't reach the service yet. It keeps trying by itself, so you can leave this window open.",
    );
    expect(await t.page.locator('.spinner').getAttribute('aria-hidden')).toBe('true');
    // Only account events start a read.
    await t.fake.emit('core', { event: 'queue' });
    await t.fake.emit('core', { event: 'progress', game: 'moss', done: 1, total: 2 });
    await idle(t.page);
    expect((await t.fake.calls('account')).length).toBe(1);
    await accountBecomes(t, 'signed_in');
    await t.page.locator('.shell').waitFor();
    expect(await t.page.locator('.shell .me').textContent()).toContain('ada');
    await t.close();
  });

  test('the main screen stays in place and sees the new profile when only the account details change', async () => {
    const t = await env.open({ shell: started('signed_in') });
    await t.page.locator('.shell').waitFor();
    await t.page.locator('.shell').evaluate((e) => (e.dataset.kept = 'yes'));
    await t.fake.set('account', { ok: { state: 'signed_in', profile: { ...profile, username: 'grace' } } });
    await t.fake.emit('core', { event: 'account' });
    await t.page.getByText('grace').waitFor();
    expect(await t.page.locator('.shell[data-kept="yes"]').count()).toBe(1);
    await t.close();
  });

  test('a read that is refused shows the refusal until a later read succeeds', async () => {
    const t = await env.open({ shell: { rules: { startup_error: { fail: 'command startup_error not found' } } } });
    expect(await heading(t.page)).toBe('Korvane could not start');
    expect(await t.page.locator('.reason').textContent()).toBe('command startup_error not found');
    await t.fake.set('startup_error', { ok: null });
    await t.fake.set('account', { fail: { code: 'io', message: 'the state lock is poisoned' } });
    await t.fake.emit('core', { event: 'account' });
    await t.page.getByText('the state lock is poisoned').waitFor();
    await accountBecomes(t, 'removed');
    expect(await heading(t.page)).toBe(REMOVED_HEADING);
    await t.close();
  });

  test('the onboarding flag holds the onboarding screen whatever the account becomes, until signed in', async () => {
    const t = await env.open({ shell: started('no_profile') });
    await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
    for (const [n, account] of [[2, 'removed'], [3, 'banned'], [4, 'unknown']]) {
      await accountBecomes(t, account);
      await t.fake.waitFor('account', n);
      await idle(t.page);
      expect(await t.page.locator('.onboarding').count()).toBe(1);
    }
    // Signed in while at the first step: the flow ends itself.
    await accountBecomes(t, 'signed_in');
    await t.page.locator('.shell').waitFor();
    expect(await t.page.locator('.onboarding').count()).toBe(0);
    await t.close();
  });

  test('ondone while the account still says no profile leaves the window empty until the next read', async () => {
    const t = await env.open({ shell: { rules: { ...started('no_profile').rules, redeem: { ok: profile } } } });
    await t.page.getByRole('button', { name: 'I already have a profile →' }).click();
    await t.page.getByLabel('Code').fill('LNK-AAAA-BBBB');
    await t.page.getByRole('button', { name: 'Link this device' }).click();
    await t.page.locator('.onboarding').waitFor({ state: 'detached' });
    expect(await t.page.locator('#app > *').count()).toBe(0);
    await accountBecomes(t, 'no_profile');
    // Afresh, at the first step.
    await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
    await t.close();
  });
});

describe('locked screen', () => {
  test('removed: the typed code is sent trimmed, in its own case, and shown in upper case', async () => {
    const t = await env.open({ shell: { ...started('removed'), rules: { ...started('removed').rules, redeem: { hold: true } } } });
    expect(await heading(t.page)).toBe(REMOVED_HEADING);
    expect(await t.page.locator('.card p.muted').textContent()).toBe(
      'It was removed from your profile. Link it again with a link code from another of your devices (LNK-…), or a recovery code (REC-…).',
    );
    const input = t.page.getByLabel('Code');
    const button = t.page.getByRole('button', { name: 'Link this device' });
    expect(await input.evaluate((e) => document.activeElement === e)).toBe(true);
    expect(await input.getAttribute('placeholder')).toBe('LNK-XXXX-XXXX');
    expect(await input.getAttribute('spellcheck')).toBe('false');
    expect(await input.getAttribute('autocomplete')).toBe('off');
    expect(await button.isDisabled()).toBe(true);
    await input.fill('    ');
    expect(await button.isDisabled()).toBe(true);
    await input.press('Enter');
    await idle(t.page);
    expect(await t.fake.calls('redeem')).toEqual([]);

    await input.fill('  lnk-abcd-efgh  ');
    expect(await input.evaluate((e) => getComputedStyle(e).textTransform)).toBe('uppercase');
    await input.press('Enter');
    await t.fake.waitHeld('redeem');
    expect(await t.fake.calls('redeem')).toEqual([{ cmd: 'redeem', args: { code: 'lnk-abcd-efgh' } }]);
    // Busy: no second submission.
    expect(await button.isDisabled()).toBe(true);
    await input.press('Enter');
    await t.fake.release('redeem', { fail: { code: 'offline', message: 'cannot reach the Korvane service: refused' } });
    const error = t.page.locator('.code-form .error');
    await error.waitFor();
    expect(await error.textContent()).toBe("Korvane can't reach the service. Check the connection and try again.");
    expect(await input.inputValue()).toBe('  lnk-abcd-efgh  ');
    expect((await t.fake.calls('redeem')).length).toBe(1);

    // A new submission clears the line first; a code without a row shows its own message.
    await button.click();
    await t.fake.waitHeld('redeem');
    expect(await error.count()).toBe(0);
    await t.fake.release('redeem', { fail: { code: 'code_used', message: 'this link code was used already' } });
    await t.page.getByText('this link code was used already').waitFor();
    await t.close();
  });

  test('a successful redeem leads on to the main screen through the account event', async () => {
    const t = await env.open({
      shell: { rules: { ...started('banned').rules, redeem: { ok: profile } } },
    });
    expect(await heading(t.page)).toBe(BANNED_HEADING);
    await t.page.getByLabel('Code').fill('REC-AAAA-BBBB-CCCC');
    await t.page.getByRole('button', { name: 'Link this device' }).click();
    await t.fake.waitFor('redeem');
    await accountBecomes(t, 'signed_in');
    await t.page.locator('.shell').waitFor();
    await t.close();
  });

  test('switching between removed and banned swaps the texts and keeps the typed code', async () => {
    const t = await env.open({ shell: started('removed') });
    expect(await heading(t.page)).toBe(REMOVED_HEADING);
    await t.page.getByLabel('Code').fill('rec-1234');
    await accountBecomes(t, 'banned');
    await t.page.getByRole('heading', { name: BANNED_HEADING }).waitFor();
    expect(await t.page.locator('.card p.muted').textContent()).toBe(
      "Korvane can't sign in while the ban lasts. If it is lifted, ask for a recovery code (REC-…) and enter it here.",
    );
    expect(await t.page.getByLabel('Code').inputValue()).toBe('rec-1234');
    await accountBecomes(t, 'removed');
    await t.page.getByRole('heading', { name: REMOVED_HEADING }).waitFor();
    expect(await t.page.getByLabel('Code').inputValue()).toBe('rec-1234');
    await t.close();
  });
});

describe('screenshots of the start screens', () => {
  const longPath =
    '/home/ada/.local/share/korvane/data/averyveryverylongfoldernamethatgoesonandonwithoutanybreakatallanywhere/settings.json: expected `,` or `}` at line 3 column 17';
  const screens = {
    failure: { rules: { startup_error: { ok: { code: 'bad_file', message: longPath } } } },
    connecting: started('unknown'),
    removed: started('removed'),
    banned: started('banned'),
  };
  const sizes = [
    [1200, 760],
    [900, 600],
  ];
  test.each(Object.keys(screens).flatMap((name) => sizes.map(([w, h]) => [name, w, h])))(
    '%s at %d×%d',
    async (name, width, height) => {
      await mkdir(SHOTS, { recursive: true });
      const t = await env.open({ shell: screens[name], viewport: { width, height } });
      await t.page.locator('.card').waitFor();
      await t.page.evaluate(() => document.fonts.ready);
      const card = await t.page.locator('.card').boundingBox();
      // The card lies whole inside the window, nothing cut off at any side.
      expect(card.x).toBeGreaterThanOrEqual(0);
      expect(card.y).toBeGreaterThanOrEqual(0);
      expect(card.x + card.width).toBeLessThanOrEqual(width);
      expect(card.y + card.height).toBeLessThanOrEqual(height);
      // No text pokes out of its box.
      const overflowing = await t.page.evaluate(() =>
        [...document.querySelectorAll('.card *')].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className),
      );
      expect(overflowing).toEqual([]);
      await t.page.screenshot({ path: `${SHOTS}/${name}-${width}x${height}.png`, animations: 'disabled' });
      await t.close();
    },
  );
});
