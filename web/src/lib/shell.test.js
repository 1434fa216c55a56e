import { afterEach, describe, expect, test } from 'vitest';
import { invoke, listen, schemeUrl } from './shell.js';

afterEach(() => {
  delete globalThis.__KORVANE__;
});

describe('shell', () => {
  test('without the shell object every call fails with a plain text, as a refusal of the shell would', async () => {
    await expect(invoke('account', {})).rejects.toBeTypeOf('string');
    await expect(listen('core', () => {})).rejects.toBeTypeOf('string');
    expect(schemeUrl('picture/ab')).toBe('krvn://localhost/picture%2Fab');
  });

  test('a shell that throws instead of rejecting still gives a failed promise', async () => {
    globalThis.__KORVANE__ = {
      invoke() {
        throw 'bad arguments';
      },
      listen() {
        throw 'refused';
      },
    };
    await expect(invoke('install', { game: 'x' })).rejects.toBe('bad arguments');
    await expect(listen('core', () => {})).rejects.toBe('refused');
  });
});
