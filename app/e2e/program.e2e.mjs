// Korvane used as a person would: the real program (its test build, whose
// page reports what it shows) in a real window on a private X server,
// against the fake service with the demo catalog, driven by pointer and
// keyboard events (xdotool). Onboarding with an invite code and a username,
// an install watched to its end, a play session and its play time, a verify
// that repairs a damaged file, an uninstall; a screenshot at each step.
//
// node app/e2e/program.e2e.mjs PROGRAM FAKE_SERVICE SCREENSHOT_DIR
// Run it inside dbus-run-session; it starts its own Xvfb.
import { existsSync, mkdtempSync, mkdirSync, readdirSync, writeFileSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Desktop, ProbedPage, sleep } from './desktop.mjs';

const [program, fakeService, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
let failed = false;
const desktop = new Desktop(fail);

function finish(code) {
  desktop.stop();
  try { rmSync(home, { recursive: true, force: true }); } catch {}
  console.log(code === 0 ? '1 passed, 0 failed' : '0 passed, 1 failed');
  process.exit(code);
}
function fail(why) {
  console.error(`program e2e: ${why}`);
  const texts = (desktop.children.find((c) => c.isApp)?.lines ?? []).filter((l) => l.startsWith('page: text '));
  if (texts.length > 0) console.error(`program e2e: the page last showed: ${texts[texts.length - 1].slice(11)}`);
  failed = true;
  finish(1);
}
setTimeout(() => fail('took longer than 150 s'), 150_000).unref();
const waitLine = (...args) => desktop.waitLine(...args);

// ---- the X server and the service ----
await desktop.startDisplay(1280, 800);
// Blobs at 4 KB/s: the install takes long enough to be watched.
const service = desktop.start(fakeService, ['--blob-rate', '4000'], {}, 'service');
const url = (await waitLine(service, (l) => l.startsWith('KORVANE_SERVICE=') && l.slice(16), 'the service')).value;
const keys = (await waitLine(service, (l) => l.startsWith('KORVANE_PUBLISH_KEYS=') && l.slice(21), 'the keys')).value;
const invite = (await waitLine(service, (l) => l.startsWith('invite code: ') && l.slice(13), 'an invite')).value;

// ---- the program ----
const data = join(home, 'korvane');
const app = desktop.start(program, [], {
  HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home,
  KORVANE_DATA_DIR: data, KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: keys, KORVANE_UPDATER_KEY: '',
}, 'korvane');
app.isApp = true;
const page = new ProbedPage(desktop, app, await desktop.window('Korvane'));

let step = 0;
function shot(name) {
  step += 1;
  desktop.screenshot(shots, `e2e-${String(step).padStart(2, '0')}-${name}`);
}
const pageText = (text, ms) => page.text(text, ms);
const controls = () => page.controls();
const control = (label, ms) => page.control(label, ms);
const click = (label, ms) => page.click(label, ms);
const type = (text) => page.type(text);

// ---- onboarding ----
await pageText('Welcome to Korvane');
shot('welcome');
await click('Code');
type(invite);
await click('Continue');
await pageText('Pick a username');
await click('Username');
type('player1');
await pageText('available', 10_000);
shot('username');
await click('Continue');
await pageText('Profile picture');
await click('Skip for now');
await pageText('Library');
await sleep(500);
shot('library');

// ---- install ----
const tiles = controls().filter((c) => c.k === 'tile');
if (tiles.length === 0) fail('no game tiles in the library');
const title = tiles[0].t;
await click(title);
const from = app.lines.length;
await click('Install');
// The page hears every progress event; its text shows the bytes while they come.
await waitLine(app, (l) => l.startsWith('page: core ') && l.includes('"event":"progress"') && l, 'install progress', 30_000, from);
shot('installing');
await control(/^Play/, 60_000);
shot('installed');

// ---- play ----
await click(/^Play/);
await waitLine(app, (l) => l.startsWith('page: text ') && /running/i.test(l) && l, 'the game running', 10_000, app.lines.length);
shot('running');
// Starfall plays for two minutes: the player stops it from the menu.
await sleep(2500);
await click('Game settings');
await click('Stop');
await waitLine(app, (l) => l.startsWith('page: text ') && / Played \d+ min/.test(l) && l,
  'the play time', 60_000, app.lines.length);
shot('played');

// ---- verify after a damaged file ----
const library = join(data, 'library');
const game = readdirSync(library)[0];
const versions = join(library, game, 'versions');
const version = readdirSync(versions)[0];
const folder = join(versions, version);
const victim = readdirSync(folder).find((f) => statSync(join(folder, f)).isFile());
writeFileSync(join(folder, victim), 'damaged by the test');
await click('Game settings');
await click('Verify files');
await pageText('Repaired 1 file.', 60_000);
shot('repaired');

// ---- uninstall ----
await click('Game settings');
await click('Uninstall');
await click('Uninstall it');
await control('Install', 30_000);
shot('uninstalled');
if (existsSync(join(library, game))) fail('the install folder is still there after the uninstall');

const errors = app.lines.filter((l) => l.startsWith('page: error') || l.startsWith('page: violation'));
if (errors.length > 0) fail(`the page reported: ${errors.join(' / ')}`);
finish(failed ? 1 : 0);
