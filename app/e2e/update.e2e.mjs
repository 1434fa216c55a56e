// A self-update as a person meets it: the portable build (its test build,
// whose page reports what it shows) installed in a folder of its own and
// started with the default data folder, so that the single-instance guard
// is in place, against the fake service over HTTPS offering a newer build
// signed with a minisign key made here. The person joins, sees "Korvane
// 0.2.0 is ready." and presses Restart; the process comes back as the new
// program file (the page's shell object reports 0.2.0), the guard is handed
// on (a second start hands over and ends with 0) and no process of the old
// program is left.
//
// node app/e2e/update.e2e.mjs OLD_PROGRAM NEW_PROGRAM FAKE_SERVICE SCREENSHOT_DIR
// OLD_PROGRAM is built as version 0.1.0, NEW_PROGRAM as 0.2.0, both as the
// portable kind. Run it inside dbus-run-session; it starts its own Xvfb.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { createRun, driver, joinWithInvite, startDisplay } from './desktop.mjs';

const [oldProgram, newProgram, fakeService, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const run = createRun('update e2e', 250_000);
const { home, fail } = run;

// ---- the signing key and the offered build ----
const keys = join(home, 'keys');
mkdirSync(keys);
execFileSync('minisign', ['-G', '-W', '-f', '-p', join(keys, 'minisign.pub'), '-s', join(keys, 'minisign.key')], { stdio: 'ignore' });
const updaterKey = readFileSync(join(keys, 'minisign.pub')).toString('base64');
const offer = join(home, 'offer');
mkdirSync(offer);
copyFileSync(newProgram, join(offer, 'korvane'));
const comment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:korvane\tversion:0.2.0`;
execFileSync('minisign', ['-S', '-s', join(keys, 'minisign.key'), '-m', join(offer, 'korvane'),
  '-x', join(offer, 'korvane.minisig'), '-t', comment], { stdio: 'ignore' });

// ---- the portable install: a folder holding the program file ----
const folder = join(home, 'opt', 'korvane');
mkdirSync(folder, { recursive: true });
const installed = join(folder, 'korvane');
copyFileSync(oldProgram, installed);
chmodSync(installed, 0o755);

// ---- the X server and the service ----
const display = await startDisplay(run);
const service = run.start(fakeService, ['--tls', join(home, 'tls'), '--launcher-update', join(offer, 'korvane')], {}, 'service');
const url = (await run.waitLine(service, (l) => l.startsWith('KORVANE_SERVICE=') && l.slice(16), 'the service')).value;
const publishKeys = (await run.waitLine(service, (l) => l.startsWith('KORVANE_PUBLISH_KEYS=') && l.slice(21), 'the keys')).value;
const invite = (await run.waitLine(service, (l) => l.startsWith('invite code: ') && l.slice(13), 'an invite')).value;
if (!url.startsWith('https://')) fail(`the service is not on https: ${url}`);

// The default data folder (no KORVANE_DATA_DIR): the guard is installed.
const runtime = join(home, 'run');
mkdirSync(runtime, { mode: 0o700 });
const env = {
  ...display.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
  XDG_RUNTIME_DIR: runtime, KORVANE_SERVICE: url, KORVANE_PUBLISH_KEYS: publishKeys, KORVANE_UPDATER_KEY: updaterKey,
};
const args = ['--extra-ca', join(home, 'tls', 'ca.pem')];
const app = run.start(installed, args, env, 'korvane');
const d = driver(run, app, display, shots, 'update');
await d.findWindow();
await run.waitLine(app, (l) => l === 'page: version 0.1.0' && l, 'the old version');

// ---- the update is offered and downloaded while the person joins ----
await joinWithInvite(d, invite, 'player2');
await d.pageText('Korvane 0.2.0 is ready.', 120_000);
d.shot('update-ready');

// ---- restart ----
const pid = app.pid;
const from = app.lines.length;
await d.click('Restart');
await run.waitLine(app, (l) => l === 'page: version 0.2.0' && l, 'the new version after the restart', 60_000, from);
if (app.exited !== undefined) fail(`the program ended (${app.exited}) instead of coming back`);
// The same process now runs the new program file, which lies where the
// old one was; nothing of the old program runs any more.
const exe = readlinkSync(`/proc/${pid}/exe`);
if (exe !== installed) fail(`the process runs ${exe}, not ${installed}`);
if (!readFileSync(installed).equals(readFileSync(newProgram))) fail('the program file is not the new build');
const running = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
  try { return readlinkSync(`/proc/${p}/exe`).startsWith(installed); } catch { return false; }
});
if (running.length !== 1 || running[0] !== String(pid)) fail(`processes of the program file: ${running.join(', ')}`);
// The marker left for the restart shows the window again, signed in.
await d.findWindow();
await d.pageText('Library', 30_000, from);
d.shot('restarted');

// ---- the guard was handed on: a second start hands over and ends ----
const second = run.start(installed, args, env, 'second');
const code = await run.exited(second, 'the second start');
if (code !== 0) fail(`the second start ended with ${code}`);
if (second.lines.some((l) => l.startsWith('page: '))) fail('the second start showed a page of its own');
if (app.exited !== undefined) fail('the running program ended at the second start');

const errors = d.pageFaults();
if (errors.length > 0) fail(`the page reported: ${errors.join(' / ')}`);
run.finish(0);
