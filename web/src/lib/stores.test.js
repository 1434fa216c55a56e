import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { LiveStore, RateMeter, UpdateStore } from './stores.svelte.js';

// Every command is held until the test answers it, in whatever order it likes.
let shell;
beforeEach(() => {
  const pending = [];
  const handlers = [];
  const stands = [];
  shell = {
    pending,
    sent: () => pending.map((p) => p.cmd),
    take(cmd, n = 0) {
      const index = pending.map((p, i) => [p, i]).filter(([p]) => p.cmd === cmd)[n]?.[1];
      if (index === undefined) throw new Error(`no pending ${cmd} number ${n}; pending: ${shell.sent()}`);
      return pending.splice(index, 1)[0];
    },
    answer: (cmd, value, n = 0) => shell.take(cmd, n).resolve(value),
    fail: (cmd, reason, n = 0) => shell.take(cmd, n).reject(reason),
    emit: (event, payload) => handlers.filter((h) => h.event === event).forEach((h) => h.handler(payload)),
    stand: () => stands.splice(0).forEach((s) => s()),
  };
  globalThis.__KORVANE__ = {
    invoke: (cmd, args) => new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject })),
    listen: (event, handler) =>
      new Promise((resolve) => {
        stands.push(() => {
          handlers.push({ event, handler });
          resolve(() => {});
        });
      }),
  };
});
afterEach(() => {
  delete globalThis.__KORVANE__;
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const queueOf = (games, paused = false) => ({ games, paused });
const status = (extra = {}) => ({ installed: null, latest: '1.0', queued: false, progress: null, ready: null, running: false, unverified: null, ...extra });

// Answers one reload (the n-th pending pair).
async function answerLoad(statuses, queue, n = 0) {
  shell.answer('statuses', statuses, n);
  shell.answer('queue', queue, n);
  await settle();
}

describe('LiveStore reloads', () => {
  test('two reloads answered in reverse order: only the newer lands', async () => {
    const live = new LiveStore();
    live.load();
    live.load();
    await answerLoad({ moss: status({ latest: '2.0' }) }, queueOf(['moss']), 1);
    await answerLoad({ moss: status({ latest: '1.0' }) }, queueOf([]), 0);
    expect(live.statuses.moss.latest).toBe('2.0');
    expect(live.queue).toEqual(queueOf(['moss']));
    expect(live.loads).toBe(2);
  });

  test('two catalog reads answered in reverse order: only the newer lands; a failed read changes nothing', async () => {
    const live = new LiveStore();
    live.loadCatalog();
    live.loadCatalog();
    shell.answer('catalog', { games: [{ id: 'new' }] }, 1);
    shell.answer('catalog', { games: [{ id: 'old' }] }, 0);
    await settle();
    expect(live.catalog).toEqual({ games: [{ id: 'new' }] });
    live.loadCatalog();
    shell.fail('catalog', { code: 'io', message: 'disk' });
    await settle();
    expect(live.catalog).toEqual({ games: [{ id: 'new' }] });
  });

  test('an older reload failing while a newer one is on its way leaves problem alone', async () => {
    const live = new LiveStore();
    live.load();
    live.load();
    shell.fail('statuses', { code: 'io', message: 'old failure' }, 0);
    shell.answer('queue', queueOf([]), 0);
    await settle();
    expect(live.problem).toBeNull();
    await answerLoad({}, queueOf(['moss']));
    expect(live.queue.games).toEqual(['moss']);
  });

  test('the newest reload failing after an older one landed sets problem and keeps the older answers', async () => {
    const live = new LiveStore();
    live.load();
    live.load();
    await answerLoad({ moss: status() }, queueOf(['moss']), 0);
    expect(live.statuses).toEqual({});
    shell.answer('statuses', {});
    shell.fail('queue', { code: 'offline', message: 'x' });
    await settle();
    expect(live.problem).toBe("Korvane can't reach the service. Check the connection and try again.");
    expect(live.queue.games).toEqual([]);
    live.load();
    shell.answer('statuses', { moss: status() });
    // A failure that is a plain text of the shell shows that text.
    shell.fail('queue', 'command queue not found');
    await settle();
    expect(live.problem).toBe('command queue not found');
    live.load();
    await answerLoad({ moss: status() }, queueOf([]));
    expect(live.problem).toBeNull();
    expect(Object.keys(live.statuses)).toEqual(['moss']);
  });

  test('disk full stays while the queue is paused and clears on the first reload that finds it running', async () => {
    const live = new LiveStore();
    live.start();
    shell.stand();
    await settle();
    shell.pending.splice(0);
    shell.emit('core', { event: 'disk_full', game: 'moss', message: 'not enough disk space: 10 bytes needed, 2 free' });
    expect(live.diskFull).toEqual({ game: 'moss', message: 'not enough disk space: 10 bytes needed, 2 free' });
    await answerLoad({}, queueOf(['moss'], true));
    expect(live.diskFull).not.toBeNull();
    live.load();
    await answerLoad({}, queueOf(['moss'], false));
    expect(live.diskFull).toBeNull();
  });
});

describe('LiveStore events', () => {
  async function started() {
    const live = new LiveStore();
    live.start();
    expect(shell.sent()).toEqual([]);
    shell.stand();
    await settle();
    expect(shell.sent().sort()).toEqual(['catalog', 'queue', 'refresh_catalog', 'statuses']);
    shell.pending.splice(0);
    return live;
  }

  test.each([
    ['catalog', { event: 'catalog' }, ['catalog', 'queue', 'statuses']],
    ['queue', { event: 'queue' }, ['queue', 'statuses']],
    ['ready', { event: 'ready', game: 'moss', version: '2' }, ['queue', 'statuses']],
    ['installed', { event: 'installed', game: 'moss', version: '2' }, ['queue', 'statuses']],
    ['uninstalled', { event: 'uninstalled', game: 'moss' }, ['queue', 'statuses']],
    ['started', { event: 'started', game: 'moss' }, ['queue', 'statuses']],
    ['exited', { event: 'exited', game: 'moss', played: 60 }, ['queue', 'statuses']],
    ['a tag of a later version', { event: 'shiny' }, ['queue', 'statuses']],
    ['account', { event: 'account' }, []],
    ['offline', { event: 'offline' }, []],
  ])('%s sends %j', async (_, payload, commands) => {
    const live = await started();
    shell.emit('core', payload);
    expect(shell.sent().sort()).toEqual(commands);
    if (payload.event === 'offline') expect(live.offline).toBe(true);
  });

  test('failed puts the event text itself into errors and reloads', async () => {
    const live = await started();
    shell.emit('core', { event: 'failed', game: 'moss', error: 'offline' });
    expect(live.errors).toEqual({ moss: 'offline' });
    expect(shell.sent().sort()).toEqual(['queue', 'statuses']);
  });

  test('online clears offline, an account event changes nothing', async () => {
    const live = await started();
    shell.emit('core', { event: 'offline' });
    const before = JSON.stringify(live);
    shell.emit('core', { event: 'account' });
    expect(JSON.stringify(live)).toBe(before);
    shell.emit('core', { event: 'online' });
    expect(live.offline).toBe(false);
  });

  test.each([
    ['success', (s) => s.answer('refresh_catalog', true), false, false],
    ['success after offline', (s) => s.answer('refresh_catalog', false), true, false],
    ['an offline failure', (s) => s.fail('refresh_catalog', { code: 'offline', message: 'x' }), false, true],
    ['another failure', (s) => s.fail('refresh_catalog', { code: 'io', message: 'x' }), false, false],
    ['another failure while offline', (s) => s.fail('refresh_catalog', 'refused'), true, true],
  ])('refresh: %s', async (_, outcome, offlineBefore, offlineAfter) => {
    const live = new LiveStore();
    live.offline = offlineBefore;
    live.refresh();
    outcome(shell);
    await settle();
    expect(live.offline).toBe(offlineAfter);
    expect(live.problem).toBeNull();
  });
});

describe('LiveStore progress and speed', () => {
  function storeAt(queue, statuses = {}) {
    let now = 0;
    const live = new LiveStore(() => now);
    live.queue = queue;
    live.statuses = statuses;
    live.offline = true;
    return { live, tick: (t) => (now = t) };
  }

  test.each([
    ['a game that is not the head', queueOf(['moss', 'fern']), 'fern'],
    ['the head of a paused queue', queueOf(['moss'], true), 'moss'],
    ['a game not in the queue at all', queueOf([]), 'moss'],
  ])('progress for %s changes nothing, not even offline', (_, queue, game) => {
    const { live } = storeAt(queue, { moss: status(), fern: status() });
    live.progress(game, 10, 100);
    expect(live.offline).toBe(true);
    expect(live.statuses.moss.progress).toBeNull();
    expect(live.statuses.fern.progress).toBeNull();
    expect(live.rates.size).toBe(0);
  });

  test('progress for the head writes the pair in place, clears offline and feeds the speed', () => {
    const entry = status();
    const { live, tick } = storeAt(queueOf(['moss', 'fern']), { moss: entry });
    live.progress('moss', 0, 1000);
    expect(live.statuses.moss).toBe(entry);
    expect(entry.progress).toEqual([0, 1000]);
    expect(live.offline).toBe(false);
    expect(live.speed).toEqual({});
    tick(2);
    live.progress('moss', 400, 1000);
    expect(live.speed).toEqual({ moss: 200 });
    // A restarted download gives no speed for a moment; the last one stays.
    tick(2.5);
    live.progress('moss', 10, 1000);
    expect(live.speed).toEqual({ moss: 200 });
  });

  test('progress for the head without a status entry feeds the speed and writes no progress', () => {
    const { live, tick } = storeAt(queueOf(['moss']));
    live.progress('moss', 0, 10);
    tick(1);
    live.progress('moss', 5, 10);
    expect(live.statuses).toEqual({});
    expect(live.offline).toBe(false);
    expect(live.speed).toEqual({ moss: 5 });
  });

  test('a reload keeps only the head’s speed; a paused queue drops every speed and meter', async () => {
    const { live, tick } = storeAt(queueOf(['moss', 'fern']));
    live.progress('moss', 0, 10);
    tick(1);
    live.progress('moss', 5, 10);
    live.speed.fern = 3;
    live.rates.set('fern', new RateMeter());
    live.load();
    await answerLoad({}, queueOf(['moss', 'fern']));
    expect(live.speed).toEqual({ moss: 5 });
    expect([...live.rates.keys()]).toEqual(['moss']);
    live.load();
    await answerLoad({}, queueOf(['moss', 'fern'], true));
    expect(live.speed).toEqual({});
    expect(live.rates.size).toBe(0);
  });

  test('progress is judged against the last queue that landed, not one still on its way', async () => {
    const { live } = storeAt(queueOf(['moss', 'fern']), { moss: status(), fern: status() });
    live.load();
    live.progress('fern', 1, 2);
    expect(live.statuses.fern.progress).toBeNull();
    live.progress('moss', 1, 2);
    expect(live.statuses.moss.progress).toEqual([1, 2]);
  });
});

describe('RateMeter', () => {
  test('a window of 5 seconds, and a start-over when the bytes go back', () => {
    const meter = new RateMeter(5);
    expect(meter.add(0, 0)).toBeUndefined();
    expect(meter.add(0.5, 100)).toBeUndefined();
    expect(meter.add(1, 200)).toBe(200);
    meter.add(2, 300);
    meter.add(4, 500);
    expect(meter.add(6, 700)).toBe(100);
    expect(meter.samples[0]).toEqual([1, 200]);
    expect(meter.add(10, 100)).toBeUndefined();
    expect(meter.samples).toEqual([[10, 100]]);
    expect(meter.add(10.9, 150)).toBeUndefined();
    expect(meter.add(11, 300)).toBe(200);
  });

  test('samples 30 seconds apart are each measured from the one before', () => {
    const meter = new RateMeter();
    expect(meter.window).toBe(5);
    expect(meter.add(0, 0)).toBeUndefined();
    expect(meter.add(30, 300)).toBe(10);
    expect(meter.add(60, 1500)).toBe(40);
    expect(meter.add(90, 1800)).toBe(10);
  });
});

describe('UpdateStore', () => {
  test('starts idle, reads the status once the subscription stands, and follows the event', async () => {
    const update = new UpdateStore();
    update.start();
    expect(update.status).toEqual({ state: 'idle' });
    expect(shell.sent()).toEqual([]);
    shell.stand();
    await settle();
    expect(shell.sent()).toEqual(['update_status']);
    update.check();
    expect(shell.sent()).toEqual(['update_status', 'check_update']);
    shell.emit('update', { state: 'checking' });
    expect(update.status).toEqual({ state: 'checking' });
    shell.answer('update_status', { state: 'up_to_date' });
    await settle();
    expect(update.status).toEqual({ state: 'up_to_date' });
  });

  test.each([
    ['check', { code: 'update_failed', message: 'the update server answered 500' }, 'the update server answered 500'],
    ['check', { code: 'offline', message: 'x' }, "Korvane can't reach the service. Check the connection and try again."],
    ['restart', 'command restart_to_update not found', 'command restart_to_update not found'],
  ])('%s failing shows its text as error; the next attempt clears it first', async (method, reason, text) => {
    const update = new UpdateStore();
    update[method]();
    shell.fail(method === 'check' ? 'check_update' : 'restart_to_update', reason);
    await settle();
    expect(update.error).toBe(text);
    update[method]();
    expect(update.error).toBe('');
  });

  test('restart completes when the command has answered', async () => {
    const update = new UpdateStore();
    let done = false;
    update.restart().then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    shell.answer('restart_to_update', null);
    await settle();
    expect(done).toBe(true);
    expect(update.error).toBe('');
  });
});
