// The library of a large catalog in the real window: the program's test
// build (its page probe, plus bench/window_bench_page.js in its page) under
// a private X server, against the fake service serving generated games.
// Signs up through onboarding, lets the page measure (see the page script),
// installs the first game, plays it from its tile, and prints:
//   scroll <n> games (frames within 32 ms, %): scrolling the library from
//     top to bottom beside the same scroll over plain blocks of the same
//     layout; over_32ms is the share of frames that took longer than 32 ms.
//   library painted after the catalog answer, <n> games (paints/s): the
//     time from the catalog answer to the first frame that shows the library
//     (every tile in view), beside the whole grid's markup set at once
//     (median of three); every_tile_ms is the frame with all tiles made.
//   tiles rendered for one core event, <n> games: the tiles that rendered
//     again after the event `started` of one game (ours) beside the tiles
//     whose content changed (peer); relative 1 means none rendered in vain.
// Screenshots of the library (dimmed tiles and the installed one) at both
// window sizes land in SCREENSHOT_DIR.
//
// node bench/window_bench.mjs PROGRAM FAKE_SERVICE SCREENSHOT_DIR [GAMES]
// Run it inside dbus-run-session.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRun, driver, joinWithInvite, sleep, startDisplay } from '../app/e2e/desktop.mjs';

const [program, fakeService, shots, count = '1000'] = process.argv.slice(2);
const games = Number(count);
if (!program || !fakeService || !shots || !Number.isInteger(games) || games < 1) {
  console.error('usage: node bench/window_bench.mjs PROGRAM FAKE_SERVICE SCREENSHOT_DIR [GAMES]');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const run = createRun('window bench', 600_000, { tally: false });
// When a step does not come, the page's own reports tell how far it got.
const failRun = run.fail;
run.fail = (why) => {
  const lines = run.children.find((c) => c.isApp)?.lines ?? [];
  for (const l of lines.filter((l) => /^(bench: |page: (error|violation))/.test(l))) console.error(l);
  failRun(why);
};

const display = await startDisplay(run);
const service = run.start(fakeService, ['--no-demo', '--games', String(games)], {}, 'service');
const line = (child, prefix, what, ms) =>
  run.waitLine(child, (l) => l.startsWith(prefix) && l.slice(prefix.length), what, ms);
const url = (await line(service, 'KORVANE_SERVICE=', 'the service', 60_000)).value;
const keys = (await line(service, 'KORVANE_PUBLISH_KEYS=', 'the keys')).value;
const invite = (await line(service, 'invite code: ', 'an invite')).value;

const { home } = run;
const app = run.start(program, [], {
  ...display.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home,
  KORVANE_DATA_DIR: join(home, 'korvane'), KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: keys, KORVANE_UPDATER_KEY: '',
  KORVANE_PROBE_SCRIPT: fileURLToPath(new URL('./window_bench_page.js', import.meta.url)),
}, 'korvane');
const d = driver(run, app, display, shots, 'window-bench');
const windowId = await d.findWindow();
const result = async (what, ms = 120_000) =>
  JSON.parse((await run.waitLine(app, (l) => l.startsWith(`bench: {"what":"${what}"`) && l.slice(7), what, ms)).value);
// The program's window alone, whatever its size.
const windowShot = (name) =>
  execFileSync('import', ['-window', windowId, join(shots, `${name}.png`)], { env: { ...process.env, ...display.env } });

await joinWithInvite(d, invite, 'bench');

const paint = await result('painted');
const scroll = await result('scroll');
await result('ready');

// The first game installed: one tile that is not dimmed among dimmed ones.
const first = await d.control((c) => c.k === 'tile');
await d.click(first.t);
await d.click('Install');
await d.control(/^Play/, 60_000);
await d.click('← Library');
await d.control('▶ Play');
await sleep(1500);
windowShot('window-library-1200x760');
display.x('windowsize', windowId, 900, 600);
await sleep(1500);
windowShot('window-library-900x600');
display.x('windowsize', windowId, 1200, 760);
await sleep(1500);
await d.click('▶ Play');
const event = await result('event', 30_000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const within = (frames) => (100 * frames.filter((t) => t <= 32).length) / frames.length;
const fixed = (v, digits = 1) => v.toFixed(digits);
const print = (name, ours, peer, extra, relative = ours / peer) =>
  console.log(`${name}: ours=${fixed(ours)} peer=${fixed(peer)} relative=${fixed(relative, 3)} ${extra}`);

print(`scroll ${games} games (frames within 32 ms, %)`, within(scroll.ours), within(scroll.peer),
  `over_32ms=${fixed(100 - within(scroll.ours), 2)}% p99_ms=${fixed(percentile(scroll.ours, 0.99))} ` +
  `peer_p99_ms=${fixed(percentile(scroll.peer, 0.99))} frames=${scroll.ours.length} peer_frames=${scroll.peer.length} ` +
  `pictures_loading=${scroll.loading}`);
const peerPaint = median(paint.peer);
print(`library painted after the catalog answer, ${games} games (paints/s)`, 1000 / paint.ours, 1000 / peerPaint,
  `ours_ms=${fixed(paint.ours)} peer_ms=${fixed(peerPaint)} peer_runs_ms=${paint.peer.map((v) => fixed(v)).join('/')} ` +
  `every_tile_ms=${fixed(paint.all)} every_tile_in_document_ms=${fixed(paint.built)} peer_in_document_ms=${fixed(median(paint.peerBuilt))}`);
print(`tiles rendered for one core event, ${games} games`, event.rendered, event.changed.length,
  `changed=${event.changed.join('|')} shown_ms=${fixed(event.ms)}`, event.changed.length / event.rendered);
if (process.env.KORVANE_BENCH_VERBOSE) for (const l of app.lines.filter((l) => l.startsWith('bench: '))) console.error(l);
run.finish(0);
