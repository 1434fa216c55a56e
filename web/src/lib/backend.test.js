import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  asError,
  assetUrl,
  backend,
  coverUrl,
  errorMessages,
  errorText,
  inviteErrorText,
  onCore,
  onUpdate,
  pictureUrl,
  playErrorText,
  reasonText,
  usernameReasons,
} from './backend.js';

let sent;
let listens;
beforeEach(() => {
  sent = [];
  listens = [];
  globalThis.__KORVANE__ = {
    // Through JSON, as the real shell carries the arguments.
    invoke: (cmd, args) => {
      sent.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return Promise.resolve('answer');
    },
    listen: (event, handler) =>
      new Promise((resolve, reject) => {
        const entry = { event, handler, removed: 0, live: false };
        entry.stand = () => {
          entry.live = true;
          resolve(() => {
            entry.removed += 1;
            entry.live = false;
          });
        };
        entry.refuse = () => reject('not allowed');
        entry.emit = (payload) => entry.live && handler(payload);
        listens.push(entry);
      }),
    schemeUrl: (path) => 'krvn://localhost/' + encodeURIComponent(path),
  };
});
afterEach(() => {
  delete globalThis.__KORVANE__;
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('backend sends each command with exactly its argument keys', () => {
  const settings = { library: null, auto_update: true, close_to_tray: true, autostart: false };
  test.each([
    ['startupError', [], 'startup_error', {}],
    ['account', [], 'account', {}],
    ['checkCode', ['KRV-1'], 'check_code', { code: 'KRV-1' }],
    ['checkUsername', ['ada'], 'check_username', { name: 'ada', invite: null }],
    ['checkUsername', ['ada', ''], 'check_username', { name: 'ada', invite: '' }],
    ['checkUsername', ['ada', 'KRV-1'], 'check_username', { name: 'ada', invite: 'KRV-1' }],
    ['register', ['KRV-1', 'ada'], 'register', { invite: 'KRV-1', username: 'ada' }],
    ['redeem', ['lnk-abcd-efgh'], 'redeem', { code: 'lnk-abcd-efgh' }],
    ['me', [], 'me', {}],
    ['rename', ['bob'], 'rename', { username: 'bob' }],
    ['renameDevice', ['Desk'], 'rename_device', { name: 'Desk' }],
    ['setPicture', [new Uint8Array([137, 80, 78, 71])], 'set_picture', { image: [137, 80, 78, 71] }],
    ['setPicture', [new Uint8Array([1, 255]).buffer], 'set_picture', { image: [1, 255] }],
    ['clearPicture', [], 'clear_picture', {}],
    ['linkCode', [], 'link_code', {}],
    ['removeDevice', [42], 'remove_device', { id: 42 }],
    ['settings', [], 'settings', {}],
    ['setSettings', [settings], 'set_settings', { settings }],
    ['catalog', [], 'catalog', {}],
    ['refreshCatalog', [], 'refresh_catalog', {}],
    ['statuses', [], 'statuses', {}],
    ['queue', [], 'queue', {}],
    ['install', ['moss'], 'install', { game: 'moss' }],
    ['pause', [], 'pause', {}],
    ['resume', [], 'resume', {}],
    ['play', ['moss'], 'play', { game: 'moss' }],
    ['stop', ['moss'], 'stop', { game: 'moss' }],
    ['verify', ['moss'], 'verify', { game: 'moss' }],
    ['uninstall', ['moss'], 'uninstall', { game: 'moss' }],
    ['latestNotes', ['moss'], 'latest_notes', { game: 'moss' }],
    ['openFolder', ['moss'], 'open_folder', { game: 'moss' }],
    ['updateStatus', [], 'update_status', {}],
    ['checkUpdate', [], 'check_update', {}],
    ['restartToUpdate', [], 'restart_to_update', {}],
  ])('%s(%j) sends %s %j', async (method, args, cmd, expected) => {
    await expect(backend[method](...args)).resolves.toBe('answer');
    expect(sent).toEqual([{ cmd, args: expected }]);
  });

  test('there is one method per command the page sends, and no sign_in', () => {
    expect(Object.keys(backend)).toHaveLength(31);
    expect(backend.signIn).toBeUndefined();
  });

  test('a failure comes back unchanged', async () => {
    const record = { code: 'offline', message: 'cannot reach the Korvane service: refused' };
    globalThis.__KORVANE__.invoke = () => Promise.reject(record);
    await expect(backend.me()).rejects.toBe(record);
  });
});

describe('subscriptions', () => {
  test.each([
    ['onCore', onCore, 'core'],
    ['onUpdate', onUpdate, 'update'],
  ])('%s passes payloads in order and calls ready once the subscription stands', async (_, subscribe, event) => {
    const seen = [];
    const ready = vi.fn();
    const end = subscribe((p) => seen.push(p), ready);
    expect(listens.map((l) => l.event)).toEqual([event]);
    await flush();
    expect(ready).not.toHaveBeenCalled();
    listens[0].stand();
    await flush();
    expect(ready).toHaveBeenCalledTimes(1);
    listens[0].emit({ event: 'queue' });
    listens[0].emit({ event: 'ready', game: 'moss' });
    expect(seen).toEqual([{ event: 'queue' }, { event: 'ready', game: 'moss' }]);
    end();
    end();
    expect(listens[0].removed).toBe(1);
  });

  test('ending before the subscription stands: ready still runs once, then it is removed', async () => {
    const order = [];
    const seen = [];
    const end = onCore((p) => seen.push(p), () => order.push(`ready, removed ${listens[0].removed}`));
    end();
    listens[0].stand();
    await flush();
    expect(order).toEqual(['ready, removed 0']);
    expect(listens[0].removed).toBe(1);
    listens[0].emit({ event: 'queue' });
    expect(seen).toEqual([]);
  });

  test('a refused subscription calls nothing and removes nothing', async () => {
    const ready = vi.fn();
    const end = onCore(() => {}, ready);
    listens[0].refuse();
    await flush();
    end();
    expect(ready).not.toHaveBeenCalled();
    expect(listens[0].removed).toBe(0);
  });
});

describe('picture URLs', () => {
  const id = 'ab'.repeat(32);
  test('well-formed ids and names become krvn URLs with the path as one component', () => {
    expect(pictureUrl(id)).toBe(`krvn://localhost/picture%2F${id}`);
    expect(assetUrl(`${id}.webp`)).toBe(`krvn://localhost/asset%2F${id}.webp`);
    expect(coverUrl(`${id}.jpg`, 192)).toBe(`krvn://localhost/cover%2F192%2F${id}.jpg`);
    expect(coverUrl(`${id}.jpg`, 2048, true)).toBe(`krvn://localhost/dim%2F2048%2F${id}.jpg`);
    globalThis.__KORVANE__.schemeUrl = (path) => 'http://krvn.localhost/' + encodeURIComponent(path);
    expect(pictureUrl(id)).toBe(`http://krvn.localhost/picture%2F${id}`);
  });

  test.each([
    ['pictureUrl', ''],
    ['pictureUrl', 'AB'.repeat(32)],
    ['pictureUrl', `${id}0`],
    ['pictureUrl', '../../etc/passwd'],
    ['pictureUrl', null],
    ['assetUrl', ''],
    ['assetUrl', `${id}.gif`],
    ['assetUrl', `${id}.png/../x`],
    ['assetUrl', id],
    ['coverUrl', `${id}.png/../x`],
    ['coverUrl', undefined],
  ])('%s(%j) gives nothing', (fn, value) => {
    expect({ pictureUrl, assetUrl, coverUrl }[fn](value, 192)).toBeNull();
  });

  test.each([0, -16, 2064, 19.5, NaN, '192', null])('a cover %j pixels wide gives nothing', (width) => {
    expect(coverUrl(`${id}.png`, width)).toBeNull();
  });
});

describe('errors and their texts', () => {
  test.each([
    ['a plain text from the shell', 'command nope not found', { code: 'unknown', message: 'command nope not found' }],
    ['a command error', { code: 'offline', message: 'm' }, { code: 'offline', message: 'm' }],
    ['a record with other values', { code: 7, message: null }, { code: '7', message: 'null' }],
    ['a code without a message', { code: 'offline' }, { code: 'unknown', message: '[object Object]' }],
    ['null', null, { code: 'unknown', message: 'null' }],
    ['an exception', new TypeError('x is undefined'), { code: 'unknown', message: 'TypeError: x is undefined' }],
  ])('asError of %s', (_, value, expected) => {
    expect(asError(value)).toEqual(expected);
  });

  test('the error table holds its 18 rows in order, the symbols included', () => {
    expect(Object.keys(errorMessages)).toEqual([
      'offline', 'code_unusable', 'bad_code', 'wrong_code_kind', 'banned', 'username_taken', 'rate_limited',
      'bad_image', 'image_too_small', 'too_large', 'cannot_remove_current', 'damaged', 'unverified', 'busy',
      'running', 'unavailable', 'not_installed', 'disk_full',
    ]);
    expect(errorMessages.image_too_small).toBe('The picture must be at least 64 × 64 pixels.');
    expect(errorMessages.damaged).toBe(
      "Some of the game's files are missing or damaged. Verify files in the ⚙ menu repairs them.",
    );
    expect(errorMessages.username_taken).toBe('That name is taken');
  });

  test.each([
    ['offline', "Korvane can't reach the service. Check the connection and try again."],
    ['disk_full', 'The disk is full. Free some space and try again.'],
    ['io', 'own message'],
    ['unknown', 'own message'],
    ['constructor', 'own message'],
    ['toString', 'own message'],
  ])('errorText of code %s', (code, text) => {
    expect(errorText({ code, message: 'own message' })).toBe(text);
  });

  test.each([
    ['running', ''],
    ['busy', 'Korvane is busy with this game. Try again in a moment.'],
    ['cancelled', 'stopped'],
  ])('playErrorText of code %s', (code, text) => {
    expect(playErrorText({ code, message: 'stopped' })).toBe(text);
  });

  test.each([
    ['unauthorized', true, "This invite code doesn't work any more. Go back and enter another one."],
    ['unauthorized', false, 'no such invite'],
    ['offline', true, "Korvane can't reach the service. Check the connection and try again."],
  ])('inviteErrorText of code %s with the flag %s', (code, flag, text) => {
    expect(inviteErrorText({ code, message: 'no such invite' }, flag)).toBe(text);
  });

  test.each([
    ['too_short', 'At least 3 characters'],
    ['too_long', 'At most 16 characters'],
    ['bad_character', 'Only letters, digits, _ and -'],
    ['reserved', 'That name is reserved'],
    ['taken', 'That name is taken'],
    ['', "That name can't be used"],
    ['rude', "That name can't be used"],
    ['hasOwnProperty', "That name can't be used"],
    [undefined, "That name can't be used"],
  ])('reasonText(%j)', (reason, text) => {
    expect(reasonText(reason)).toBe(text);
  });

  test('no reason text ends with a full stop', () => {
    expect(Object.values(usernameReasons).filter((t) => t.endsWith('.'))).toEqual([]);
  });
});
