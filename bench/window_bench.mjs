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
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Desktop, ProbedPage, sleep } from '../app/e2e/desktop.mjs';

const [program, fakeService, shots, count = '1000'] = process.argv.slice(2);
const games = Number(count);
if (!program || !fakeService || !shots || !Number.isInteger(games) || games < 1) {
  console.error('usage: node bench/window_bench.mjs PROGRAM FAKE_SERVICE SCREENSHOT_DIR [GAMES]');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'korvane-bench-'));
const desktop = new Desktop(fail);

function finish(code) {
  desktop.stop();
  try { rmSync(home, { recursive: true, force: true }); } catch {}
  process.exit(code);
}
function fail(why) {
  console.error(`window bench: ${why}`);
  const lines = desktop.children.find((c) => c.isApp)?.lines ?? [];
  for (const l of lines.filter((l) => /^(bench: |page: (error|violation))/.test(l))) console.error(l);
  finish(1);
}
setTimeout(() => fail('took longer than 600 s'), 600_000).unref();

await desktop.startDisplay(1280, 800);
const service = desktop.start(fakeService, ['--no-demo', '--games', String(games)], {}, 'service');
const line = (child, prefix, what, ms) =>
  desktop.waitLine(child, (l) => l.startsWith(prefix) && l.slice(prefix.length), what, ms);
const url = (await line(service, 'KORVANE_SERVICE=', 'the service', 60_000)).value;
const keys = (await line(service, 'KORVANE_PUBLISH_KEYS=', 'the keys')).value;
const invite = (await line(service, 'invite code: ', 'an invite')).value;

const app = desktop.start(program, [], {
  HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home,
  KORVANE_DATA_DIR: join(home, 'korvane'), KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: keys, KORVANE_UPDATER_KEY: '',
  KORVANE_PROBE_SCRIPT: fileURLToPath(new URL('./window_bench_page.js', import.meta.url)),
}, 'korvane');
app.isApp = true;
const windowId = await desktop.window('Korvane');
const page = new ProbedPage(desktop, app, windowId);
const result = async (what, ms = 120_000) =>
  JSON.parse((await desktop.waitLine(app, (l) => l.startsWith(`bench: {"what":"${what}"`) && l.slice(7), what, ms)).value);

await page.text('Welcome to Korvane', 90_000);
await page.click('Code');
page.type(invite);
await page.click('Continue');
await page.text('Pick a username', 60_000);
await page.click('Username');
page.type('bench');
await page.text('available', 60_000);
await page.click('Continue');
await page.text('Profile picture', 60_000);
await page.click('Skip for now');

const paint = await result('painted');
const scroll = await result('scroll');
await result('ready');

// The first game installed: one tile that is not dimmed among dimmed ones.
const first = await page.controlWhere((c) => c.k === 'tile', 'a tile');
await page.click(first.t);
await page.click('Install');
await page.control(/^Play/, 60_000);
await page.click('← Library');
await page.control('▶ Play');
await sleep(1500);
desktop.screenshot(shots, 'window-library-1200x760', windowId);
desktop.x('windowsize', windowId, 900, 600);
await sleep(1500);
desktop.screenshot(shots, 'window-library-900x600', windowId);
desktop.x('windowsize', windowId, 1200, 760);
await sleep(1500);
await page.click('▶ Play');
const event = await result('event', 30_000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const within = (frames) => (100 * frames.filter((t) => t <= 32).length) / frames.length;
const fixed = (v, digits = 1) => v.toFixed(digits);
const print = (name, ours, peer, extra, relative = ours / peer) =>
  console.log(`${name}: ours=${fixed(ours)} peer=${fixed(peer)} relative=${fixed(relative, 3)} ${extra}`);

print(`scroll ${games} games (frames within 32 ms, %)`, within(scroll.ours), within(scroll.peer),
  `over_32ms=${fixed(100 - within(scroll.ours), 2)}% p99_ms=${fixed(percentile(scroll.ours, 0.99))} ` +
  `peer_p99_ms=${fixed(percentile(scroll.peer, 0.99))} frames=${scroll.ours.length} peer_frames=${scroll.peer.length}`);
const peerPaint = median(paint.peer);
print(`library painted after the catalog answer, ${games} games (paints/s)`, 1000 / paint.ours, 1000 / peerPaint,
  `ours_ms=${fixed(paint.ours)} peer_ms=${fixed(peerPaint)} peer_runs_ms=${paint.peer.map((v) => fixed(v)).join('/')} ` +
  `every_tile_ms=${fixed(paint.all)} every_tile_in_document_ms=${fixed(paint.built)} peer_in_document_ms=${fixed(median(paint.peerBuilt))}`);
print(`tiles rendered for one core event, ${games} games`, event.rendered, event.changed.length,
  `changed=${event.changed.join('|')} shown_ms=${fixed(event.ms)}`, event.changed.length / event.rendered);
if (process.env.KORVANE_BENCH_VERBOSE) for (const l of app.lines.filter((l) => l.startsWith('bench: '))) console.error(l);
finish(0);
