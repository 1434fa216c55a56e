import { describe, expect, test } from 'vitest';
import { DIST, useBrowser } from './browser.js';
import { gradientPng } from './png.js';
import { profile, shoot } from './fixtures.js';

const env = useBrowser(DIST);

const ACCOUNT_NONE = { state: 'no_profile' };
const SIGNED_IN = { state: 'signed_in', profile };
const INVITE = { ok: { kind: 'invite', usable: true } };

// Onboarding with the page's clock under the test's control: time stands
// still until the test moves it.
async function onboarding(rules = {}, settings = {}) {
  const t = await env.open({
    ...settings,
    shell: { rules: { startup_error: { ok: null }, account: { ok: ACCOUNT_NONE }, ...rules } },
    before: async (page) => {
      // Installed well before the moment it pauses at: a loaded machine may take
      // a while between the two calls, and a pause cannot go back in time.
      await page.clock.install({ time: new Date('2026-12-26T11:59:00Z') });
      await page.clock.pauseAt(new Date('2026-12-26T12:00:01Z'));
    },
  });
  await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
  return t;
}

const stepNumber = (page) => page.locator('.step').textContent();
const verdict = (page) => page.locator('.verdict');

async function toUsername(t, code = '  KRV-7K2M-QX9D  ') {
  await t.page.getByLabel('Code').fill(code);
  await t.page.getByRole('button', { name: 'Continue' }).click();
  await t.page.getByRole('heading', { name: 'Pick a username' }).waitFor();
}

// Types the name key by key, 100 ms apart on the page's clock.
async function typeName(t, name) {
  const input = t.page.getByLabel('Username');
  for (const key of name) {
    await input.press(key);
    await t.page.clock.runFor(100);
  }
}

async function checkAnswer(t, name, rule) {
  await t.fake.set('check_username', rule);
  await t.page.getByLabel('Username').fill(name);
  await t.page.clock.runFor(300);
}

describe('onboarding', () => {
  test('an invite code leads to step 2 with the name field focused; the kept invite is the code trimmed', async () => {
    const t = await onboarding({ check_code: INVITE, check_username: { ok: { available: true, reason: null } } });
    expect(await stepNumber(t.page)).toBe('1 / 3');
    expect(await t.page.locator('.card p.muted').textContent()).toBe('Enter the invite code you got.');
    expect(await t.page.getByLabel('Code').getAttribute('placeholder')).toBe('KRV-XXXX-XXXX');
    await toUsername(t);
    expect(await t.fake.calls('check_code')).toEqual([{ cmd: 'check_code', args: { code: 'KRV-7K2M-QX9D' } }]);
    expect(await stepNumber(t.page)).toBe('2 / 3');
    expect(await t.page.locator('.card p.muted').textContent()).toBe('3-16 characters: letters, digits, _ and -. You can change it later.');
    const input = t.page.getByLabel('Username');
    expect(await input.evaluate((e) => document.activeElement === e)).toBe(true);
    expect(await input.getAttribute('maxlength')).toBe('32');
    expect(await t.page.getByRole('button', { name: 'Continue' }).isDisabled()).toBe(true);

    // Letter by letter: one check, 300 ms after the last key.
    await typeName(t, 'ada_');
    expect(await t.fake.calls('check_username')).toEqual([]);
    await t.page.clock.runFor(199);
    expect(await t.fake.calls('check_username')).toEqual([]);
    await t.page.clock.runFor(1);
    await t.fake.waitFor('check_username');
    expect(await t.fake.calls('check_username')).toEqual([
      { cmd: 'check_username', args: { name: 'ada_', invite: 'KRV-7K2M-QX9D' } },
    ]);
    await verdict(t.page).getByText('✓ available').waitFor();
    expect(await verdict(t.page).getAttribute('class')).toContain('ok');
    expect(await input.evaluate((e) => getComputedStyle(e).borderColor)).toBe('rgb(62, 207, 142)');
    expect(await t.page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);

    // An emptied input sends nothing and shows no verdict.
    await input.fill('');
    await t.page.clock.runFor(1000);
    expect((await t.fake.calls('check_username')).length).toBe(1);
    expect(await verdict(t.page).textContent()).toMatch(/^\s*$/);
    expect(await t.page.getByRole('button', { name: 'Continue' }).isDisabled()).toBe(true);
    await t.close();
  });

  test('a link code typed into the first step is redeemed and the flow ends without a username', async () => {
    const t = await onboarding({ check_code: { ok: { kind: 'link', usable: true } }, redeem: { ok: profile } });
    await t.page.getByLabel('Code').fill('lnk-abcd-efgh');
    await t.page.getByRole('button', { name: 'Continue' }).click();
    await t.page.locator('.onboarding').waitFor({ state: 'detached' });
    expect(await t.fake.calls('redeem')).toEqual([{ cmd: 'redeem', args: { code: 'lnk-abcd-efgh' } }]);
    expect(await t.fake.calls('register')).toEqual([]);
    await t.close();
  });

  test('an unusable code and a failed check stay on the first step with their texts', async () => {
    const t = await onboarding({ check_code: { ok: { kind: 'invite', usable: false } } });
    await t.page.getByLabel('Code').fill('KRV-USED-CODE');
    await t.page.getByRole('button', { name: 'Continue' }).click();
    const error = t.page.locator('.code-form .error');
    await error.waitFor();
    expect(await error.textContent()).toBe("This code doesn't work. It may be mistyped, already used or expired.");
    expect(await stepNumber(t.page)).toBe('1 / 3');
    await shoot(t.page, 'onboarding-invite-refused');
    await t.fake.set('check_code', { fail: { code: 'bad_code', message: 'bad code' } });
    await t.page.getByRole('button', { name: 'Continue' }).click();
    await error.getByText('This doesn\'t look like a code. Codes look like KRV-7K2M-QX9D.').waitFor();
    await t.close();
  });

  test('the link step: texts, a failed redeem, and the way back with an empty form', async () => {
    const t = await onboarding({ redeem: { fail: { code: 'offline', message: 'refused' } } });
    await shoot(t.page, 'onboarding-invite');
    await t.page.getByRole('button', { name: 'I already have a profile →' }).click();
    await t.page.getByRole('heading', { name: 'Link this device' }).waitFor();
    expect(await t.page.locator('.step').count()).toBe(0);
    expect(await t.page.locator('.card p.muted').textContent()).toBe(
      'Enter a link code from another of your devices (LNK-…), or a recovery code (REC-…).',
    );
    expect(await t.page.getByLabel('Code').getAttribute('placeholder')).toBe('LNK-XXXX-XXXX');
    await shoot(t.page, 'onboarding-link');
    await t.page.getByLabel('Code').fill('LNK-AAAA-BBBB');
    await t.page.getByRole('button', { name: 'Link this device' }).click();
    await t.page.getByText("Korvane can't reach the service. Check the connection and try again.").waitFor();
    await shoot(t.page, 'onboarding-link-refused');
    await t.page.getByRole('button', { name: '← I have an invite code' }).click();
    await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
    expect(await t.page.getByLabel('Code').inputValue()).toBe('');
    expect(await t.page.locator('.code-form .error').count()).toBe(0);
    await t.close();
  });

  test('verdicts: stale answers are dropped; no reason, a reason, and a failed check with Try again', async () => {
    const t = await onboarding({ check_code: INVITE, check_username: { hold: true } });
    await toUsername(t);
    const input = t.page.getByLabel('Username');
    await input.fill('ad');
    await t.page.clock.runFor(300);
    await t.fake.waitHeld('check_username');
    await input.fill('ada');
    await t.page.clock.runFor(300);
    await t.fake.waitHeld('check_username', 2);
    // The answer for "ad" arrives after the name changed: ignored.
    await t.fake.release('check_username', { ok: { available: false, reason: 'too_short' } }, 0);
    await t.page.clock.runFor(10);
    expect(await verdict(t.page).textContent()).toMatch(/^\s*$/);
    await t.fake.release('check_username', { ok: { available: false, reason: 'taken' } }, 0);
    await verdict(t.page).getByText('✗ That name is taken').waitFor();
    expect(await verdict(t.page).getAttribute('class')).toContain('bad');
    await shoot(t.page, 'onboarding-username-taken');

    await checkAnswer(t, 'adb', { ok: { available: false } });
    await verdict(t.page).getByText("✗ That name can't be used").waitFor();

    await checkAnswer(t, 'ada2', { fail: { code: 'unauthorized', message: 'invite no longer accepted' } });
    await verdict(t.page).getByText("This invite code doesn't work any more. Go back and enter another one.").waitFor();
    expect(await t.page.getByRole('button', { name: 'Continue' }).isDisabled()).toBe(true);
    await t.fake.set('check_username', { ok: { available: true, reason: null } });
    await t.page.getByRole('button', { name: 'Try again' }).click();
    await t.page.clock.runFor(300);
    await verdict(t.page).getByText('✓ available').waitFor();
    expect((await t.fake.calls('check_username')).at(-1).args).toEqual({ name: 'ada2', invite: 'KRV-7K2M-QX9D' });
    await shoot(t.page, 'onboarding-username-available');
    await t.close();
  });

  test('register refused: the error shows under the field and Continue keeps its state', async () => {
    const t = await onboarding({
      check_code: INVITE,
      check_username: { ok: { available: true, reason: null } },
      register: { fail: { code: 'username_taken', message: 'taken' } },
    });
    await toUsername(t);
    await checkAnswer(t, 'ada', { ok: { available: true, reason: null } });
    await verdict(t.page).getByText('✓ available').waitFor();
    await t.page.getByLabel('Username').press('Enter');
    await t.page.locator('form .error').getByText('That name is taken').waitFor();
    expect(await t.fake.calls('register')).toEqual([{ cmd: 'register', args: { invite: 'KRV-7K2M-QX9D', username: 'ada' } }]);
    expect(await stepNumber(t.page)).toBe('2 / 3');
    expect(await t.page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);
    await shoot(t.page, 'onboarding-username-refused');
    await t.close();
  });

  test('the account event arriving before register answers moves to the picture step, and it stays there', async () => {
    const t = await onboarding({ check_code: INVITE, register: { hold: true } });
    await toUsername(t);
    await checkAnswer(t, 'ada', { ok: { available: true, reason: null } });
    await verdict(t.page).getByText('✓ available').waitFor();
    await t.page.getByRole('button', { name: 'Continue' }).click();
    await t.fake.waitHeld('register');
    await t.fake.set('account', { ok: SIGNED_IN });
    await t.fake.emit('core', { event: 'account' });
    await t.page.getByRole('heading', { name: 'Profile picture' }).waitFor();
    expect(await stepNumber(t.page)).toBe('3 / 3');
    // Still busy with register: the buttons wait for it.
    expect(await t.page.getByRole('button', { name: 'Done' }).isDisabled()).toBe(true);
    await t.fake.release('register', { ok: profile });
    await t.page.getByRole('button', { name: 'Done' }).and(t.page.locator(':enabled')).waitFor();
    expect(await t.page.locator('.card p.muted').textContent()).toBe('Drag to move, slider to zoom. Optional.');
    await shoot(t.page, 'onboarding-picture');
    // Done without a picture: nothing is sent and the flow ends.
    await t.page.getByRole('button', { name: 'Done' }).click();
    await t.page.locator('.shell').waitFor();
    expect(await t.fake.calls('set_picture')).toEqual([]);
    await t.close();
  });

  test('a refused picture keeps step 3 with its text; Skip for now still ends the flow', async () => {
    const t = await onboarding({
      check_code: INVITE,
      register: { ok: profile },
      set_picture: { fail: { code: 'too_large', message: 'too large' } },
    });
    await toUsername(t);
    await checkAnswer(t, 'ada', { ok: { available: true, reason: null } });
    await verdict(t.page).getByText('✓ available').waitFor();
    await t.page.getByRole('button', { name: 'Continue' }).click();
    await t.page.getByRole('heading', { name: 'Profile picture' }).waitFor();
    await t.page.locator('input[type=file]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: gradientPng(300, 200) });
    await t.page.locator('.frame').waitFor();
    await t.page.getByRole('button', { name: 'Done' }).click();
    await t.page.getByText('The picture is too big. The limit is 2 MB.').waitFor();
    const sent = await t.fake.calls('set_picture');
    expect(sent.length).toBe(1);
    expect(sent[0].args.image.slice(0, 4)).toEqual([137, 80, 78, 71]);
    expect(await stepNumber(t.page)).toBe('3 / 3');
    await shoot(t.page, 'onboarding-picture-refused');
    await t.page.getByRole('button', { name: 'Skip for now' }).click();
    await t.page.locator('.onboarding').waitFor({ state: 'detached' });
    await t.close();
  });

  test('← Another code goes back to the first step; the next invite replaces the kept one', async () => {
    const t = await onboarding({ check_code: INVITE, check_username: { ok: { available: true, reason: null } } });
    await toUsername(t, 'KRV-AAAA-AAAA');
    await t.page.getByRole('button', { name: '← Another code' }).click();
    await t.page.getByRole('heading', { name: 'Welcome to Korvane' }).waitFor();
    await toUsername(t, 'KRV-BBBB-BBBB');
    await t.page.getByLabel('Username').fill('ada');
    await t.page.clock.runFor(300);
    await t.fake.waitFor('check_username');
    expect((await t.fake.calls('check_username')).at(-1).args.invite).toBe('KRV-BBBB-BBBB');
    await t.close();
  });
});
