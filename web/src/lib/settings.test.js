import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { canCheckUpdate, updateText, writeChain } from './settings.js';

describe('the self-update line', () => {
  test.each([
    [{ state: 'off', reason: 'this build has no update key' }, 'Updates are off: this build has no update key.', null],
    [{ state: 'idle' }, '', true],
    [{ state: 'checking' }, 'Checking for a new version\u2026', false],
    [{ state: 'current' }, 'Up to date', true],
    [{ state: 'downloading', version: '0.2.0', done: 5, total: null }, 'Downloading 0.2.0\u2026', false],
    [{ state: 'downloading', version: '0.2.0', done: 5, total: 0 }, 'Downloading 0.2.0\u2026', false],
    [{ state: 'downloading', version: '0.2.0', done: 5, total: 7 }, 'Downloading 0.2.0: 71%', false],
    // The quotient first, in floating point: 0.29 * 100 is just below 29.
    [{ state: 'downloading', version: '0.2.0', done: 29, total: 100 }, 'Downloading 0.2.0: 28%', false],
    [{ state: 'ready', version: '0.2.0', notes: '' }, '0.2.0 is ready: restart to update', null],
    [{ state: 'failed', message: 'the signature does not match' }, 'The last check failed: the signature does not match', true],
  ])('%j', (status, text, check) => {
    expect(updateText(status)).toBe(text);
    expect(canCheckUpdate(status)).toBe(check);
  });
});

describe('the write chain', () => {
  // Every set_settings is held until the test answers it.
  let pending;
  beforeEach(() => {
    pending = [];
    globalThis.__KORVANE__ = {
      invoke: (cmd, args) => new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject })),
    };
  });
  afterEach(() => {
    delete globalThis.__KORVANE__;
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const start = { library: '/games', auto_update: true, close_to_tray: true, autostart: false };
  const sent = () => pending.map((p) => p.args.settings);

  test.each([
    [
      'two quick changes: the second waits and carries both',
      [{ auto_update: false }, { close_to_tray: false }],
      ['ok', 'ok'],
      [
        { library: '/games', auto_update: false, close_to_tray: true, autostart: false },
        { library: '/games', auto_update: false, close_to_tray: false, autostart: false },
      ],
      { library: '/games', auto_update: false, close_to_tray: false, autostart: false },
      '',
    ],
    [
      'a failed write keeps the old settings and the next one builds on them',
      [{ auto_update: false }, { autostart: true }],
      [{ code: 'io', message: 'cannot write settings.json' }, 'ok'],
      [
        { library: '/games', auto_update: false, close_to_tray: true, autostart: false },
        { library: '/games', auto_update: true, close_to_tray: true, autostart: true },
      ],
      { library: '/games', auto_update: true, close_to_tray: true, autostart: true },
      '',
    ],
    [
      'the last write failing leaves its text',
      [{ library: null }, { autostart: true }],
      ['ok', { code: 'io', message: 'the login item could not be changed' }],
      [
        { library: null, auto_update: true, close_to_tray: true, autostart: false },
        { library: null, auto_update: true, close_to_tray: true, autostart: true },
      ],
      { library: null, auto_update: true, close_to_tray: true, autostart: false },
      'the login item could not be changed',
    ],
    [
      'two clicks on one switch send the same value twice',
      [{ auto_update: false }, { auto_update: false }],
      ['ok', 'ok'],
      [
        { library: '/games', auto_update: false, close_to_tray: true, autostart: false },
        { library: '/games', auto_update: false, close_to_tray: true, autostart: false },
      ],
      { library: '/games', auto_update: false, close_to_tray: true, autostart: false },
      '',
    ],
  ])('%s', async (_, changes, answers, records, final, error) => {
    const page = { settings: { ...start }, error: 'an old failure' };
    const write = writeChain(page);
    const done = changes.map((c) => write(c));
    for (let i = 0; i < answers.length; i++) {
      await settle();
      // One write at a time: the next is not sent before this one answered.
      expect(pending.length).toBe(1);
      expect(Object.keys(pending[0].args)).toEqual(['settings']);
      expect(sent()).toEqual([records[i]]);
      const call = pending.shift();
      if (answers[i] === 'ok') call.resolve(null);
      else call.reject(answers[i]);
    }
    await Promise.all(done);
    expect(page.settings).toEqual(final);
    expect(Object.keys(page.settings)).toEqual(['library', 'auto_update', 'close_to_tray', 'autostart']);
    expect(page.error).toBe(error);
  });

  test('a write before the settings were read sends nothing', async () => {
    const page = { settings: null, error: '' };
    await writeChain(page)({ autostart: true });
    expect(pending).toEqual([]);
    expect(page.settings).toBe(null);
  });
});
