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
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, writeFileSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [program, fakeService, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
const children = [];
let failed = false;

function finish(code) {
  for (const child of children.reverse()) {
    try { child.kill('SIGKILL'); } catch {}
  }
  try { rmSync(home, { recursive: true, force: true }); } catch {}
  console.log(code === 0 ? '1 passed, 0 failed' : '0 passed, 1 failed');
  process.exit(code);
}
function fail(why) {
  console.error(`program e2e: ${why}`);
  const texts = (children.find((c) => c.isApp)?.lines ?? []).filter((l) => l.startsWith('page: text '));
  if (texts.length > 0) console.error(`program e2e: the page last showed: ${texts[texts.length - 1].slice(11)}`);
  failed = true;
  finish(1);
}
setTimeout(() => fail('took longer than 150 s'), 150_000).unref();

// A child whose output lines are kept and can be waited for.
function start(cmd, args, env, name) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.lines = [];
  child.waiters = [];
  let partial = '';
  const take = (chunk) => {
    partial += chunk;
    let end;
    while ((end = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, end);
      partial = partial.slice(end + 1);
      child.lines.push(line);
      for (const w of [...child.waiters]) w();
    }
  };
  child.stdout.setEncoding('utf8').on('data', take);
  child.stderr.setEncoding('utf8').on('data', (d) => { if (process.env.KORVANE_E2E_VERBOSE) process.stderr.write(`${name}: ${d}`); });
  child.on('exit', (code) => { child.exited = code ?? -1; for (const w of [...child.waiters]) w(); });
  return child;
}
// The first line from `from` on that passes `match`.
function waitLine(child, match, what, ms = 30_000, from = 0) {
  return new Promise((resolve) => {
    const check = () => {
      for (let i = from; i < child.lines.length; i++) {
        const m = match(child.lines[i]);
        if (m) { cleanup(); resolve({ value: m, index: i }); return true; }
      }
      if (child.exited !== undefined) { cleanup(); fail(`${what}: the process ended (${child.exited})`); }
      return false;
    };
    const timer = setTimeout(() => { cleanup(); fail(`${what}: not seen within ${ms} ms`); }, ms);
    const cleanup = () => { clearTimeout(timer); child.waiters = child.waiters.filter((w) => w !== check); };
    child.waiters.push(check);
    check();
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the X server and the service ----
const display = `:${90 + Math.floor(Math.random() * 800)}`;
const xvfb = start('Xvfb', [display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {}, 'xvfb');
const xenv = { DISPLAY: display };
for (let i = 0; i < 100; i++) {
  try { execFileSync('xdpyinfo', [], { env: { ...process.env, ...xenv }, stdio: 'ignore' }); break; } catch { await sleep(100); }
}
// Blobs at 4 KB/s: the install takes long enough to be watched.
const service = start(fakeService, ['--blob-rate', '4000'], {}, 'service');
const url = (await waitLine(service, (l) => l.startsWith('KORVANE_SERVICE=') && l.slice(16), 'the service')).value;
const keys = (await waitLine(service, (l) => l.startsWith('KORVANE_PUBLISH_KEYS=') && l.slice(21), 'the keys')).value;
const invite = (await waitLine(service, (l) => l.startsWith('invite code: ') && l.slice(13), 'an invite')).value;

// ---- the program ----
const data = join(home, 'korvane');
const app = start(program, [], {
  ...xenv, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home,
  KORVANE_DATA_DIR: data, KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: keys, KORVANE_UPDATER_KEY: '',
}, 'korvane');
app.isApp = true;
const x = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, ...xenv } }).toString().trim();
let windowId = null;
for (let i = 0; i < 200 && !windowId; i++) {
  try { windowId = x('search', '--onlyvisible', '--name', '^Korvane$').split('\n')[0]; } catch { await sleep(100); }
}
if (!windowId) fail('no visible Korvane window');

let step = 0;
function shot(name) {
  step += 1;
  execFileSync('import', ['-window', 'root', join(shots, `e2e-${String(step).padStart(2, '0')}-${name}.png`)],
    { env: { ...process.env, ...xenv } });
}
const pageText = (text, ms) => waitLine(app, (l) => l.startsWith('page: text ') && l.includes(text) && l, `the text "${text}"`, ms);
// The page's newest report of what can be clicked: [{t, x, y}].
function controls() {
  for (let i = app.lines.length - 1; i >= 0; i--) {
    if (app.lines[i].startsWith('page: ui ')) return JSON.parse(app.lines[i].slice(9));
  }
  return [];
}
// Waits for an enabled control with that label (a text or a pattern).
async function control(label, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const found = controls().find((c) => (typeof label === 'string' ? c.t === label : label.test(c.t)) && !c.d);
    if (found) return found;
    await sleep(100);
  }
  fail(`no enabled control "${label}" (seen: ${controls().map((c) => c.t).join(' | ')})`);
}
// Waits until no control has that label any more.
async function gone(label, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (!controls().some((c) => c.t === label)) return;
    await sleep(100);
  }
  fail(`the control "${label}" is still there`);
}
async function click(label, ms = 20_000) {
  const found = await control(label, ms);
  x('mousemove', '--window', windowId, found.x, found.y);
  x('click', '1');
}
// Types into the field with that label once the page reports it focused,
// then waits until the field holds the text: keys sent before the focus
// arrives would be lost on a loaded machine.
async function typeInto(label, text) {
  const from = app.lines.length;
  await click(label);
  // The newest focus report, which may come from before the click (a field
  // focused when it appears).
  const deadline = Date.now() + 20_000;
  const lastFocus = () => app.lines.findLast((l) => l.startsWith('page: focus '));
  while (lastFocus() !== `page: focus ${label}`) {
    if (Date.now() > deadline) fail(`the focus in "${label}": not seen within 20000 ms`);
    await sleep(50);
  }
  x('type', '--delay', '20', text);
  await waitLine(app, (l) => l === `page: value ${label} ${text}`, `"${text}" in "${label}"`, 20_000, from);
}

// ---- onboarding ----
await pageText('Welcome to Korvane');
shot('welcome');
await typeInto('Code', invite);
await click('Continue');
await pageText('Pick a username');
await typeInto('Username', 'player1');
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
// Escape closes the menu in the real window too.
await click('Game settings');
await control('Verify files');
x('key', 'Escape');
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

const errors = app.lines.filter((l) => l.startsWith('page: error') || l.startsWith('page: violation'));
if (errors.length > 0) fail(`the page reported: ${errors.join(' / ')}`);
finish(failed ? 1 : 0);
