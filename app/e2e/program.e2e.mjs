// Korvane used as a person would: the real program (its test build, whose
// page reports what it shows) in a real window on a private X server,
// against the fake service with the demo catalog, driven by pointer and
// keyboard events (xdotool). Onboarding with an invite code and a username,
// an install watched to its end, a play session and its play time, a verify
// that repairs a damaged file (after Escape closed the menu once), an
// uninstall; a screenshot at each step.
//
// node app/e2e/program.e2e.mjs PROGRAM FAKE_SERVICE SCREENSHOT_DIR
// Run it inside dbus-run-session; it starts its own Xvfb.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createRun, driver, joinWithInvite, sleep, startDisplay } from './desktop.mjs';

const [program, fakeService, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const run = createRun('program e2e', 150_000);
const { home, fail } = run;

// ---- the X server and the service ----
const display = await startDisplay(run);
// Blobs at 4 KB/s: the install takes long enough to be watched.
const service = run.start(fakeService, ['--blob-rate', '4000'], {}, 'service');
const url = (await run.waitLine(service, (l) => l.startsWith('KORVANE_SERVICE=') && l.slice(16), 'the service')).value;
const keys = (await run.waitLine(service, (l) => l.startsWith('KORVANE_PUBLISH_KEYS=') && l.slice(21), 'the keys')).value;
const invite = (await run.waitLine(service, (l) => l.startsWith('invite code: ') && l.slice(13), 'an invite')).value;

// ---- the program ----
const data = join(home, 'korvane');
const app = run.start(program, [], {
  ...display.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home,
  KORVANE_DATA_DIR: data, KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: keys, KORVANE_UPDATER_KEY: '',
}, 'korvane');
const d = driver(run, app, display, shots);
const { shot, controls, control, click, pageText, gone } = d;
await d.findWindow();

// ---- onboarding ----
await joinWithInvite(d, invite, 'player1');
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
await run.waitLine(app, (l) => l.startsWith('page: core ') && l.includes('"event":"progress"') && l, 'install progress', 30_000, from);
shot('installing');
await control(/^Play/, 60_000);
shot('installed');

// ---- play ----
await click(/^Play/);
await run.waitLine(app, (l) => l.startsWith('page: text ') && /running/i.test(l) && l, 'the game running', 10_000, app.lines.length);
shot('running');
// Starfall plays for two minutes: the player stops it from the menu.
await sleep(2500);
const library = join(data, 'library');
const game = readdirSync(library)[0];
const { pid } = JSON.parse(readFileSync(join(library, game, 'state.json'), 'utf8')).running;
// Its launch script runs `sleep`, in the group the game leads.
const live = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
  try {
    const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] !== 'Z' && Number(fields[2]) === pid;
  } catch { return false; }
});
// Waits up to 20 s for the group to hold at least `least` and at most `most` processes.
async function groupSize(least, most, what) {
  const deadline = Date.now() + 20_000;
  while (live().length < least || live().length > most) {
    if (Date.now() > deadline) fail(`${what}: the game's group holds ${live().join(', ') || 'nothing'}`);
    await sleep(100);
  }
}
await groupSize(2, Infinity, 'the script and its program');
await click('Game settings');
await click('Stop');
await run.waitLine(app, (l) => l.startsWith('page: text ') && / Played \d+ min/.test(l) && l,
  'the play time', 60_000, app.lines.length);
shot('played');
// A killed process may take a moment to be gone from the table.
await groupSize(0, 0, 'after Stop');

// ---- verify after a damaged file ----
const versions = join(library, game, 'versions');
const version = readdirSync(versions)[0];
const folder = join(versions, version);
const victim = readdirSync(folder).find((f) => statSync(join(folder, f)).isFile());
writeFileSync(join(folder, victim), 'damaged by the test');
// Escape closes the menu in the real window too.
await click('Game settings');
await control('Verify files');
display.x('key', 'Escape');
await gone('Verify files');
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

const errors = d.pageFaults();
if (errors.length > 0) fail(`the page reported: ${errors.join(' / ')}`);
run.finish(0);
