// What the end-to-end window tests share: a run with its children, a home
// folder of its own and one way to fail; a private X server; and a driver
// for the program's window that reads what the page's probe reports (its
// text and what can be clicked, with window coordinates) and acts with
// pointer and keyboard events (xdotool).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One test run: `name` prefixes its failures; it fails by itself after
// `limitMs`. Every child it starts is killed when it ends. A bench passes
// `tally: false`: its output is its figures, without a test count.
export function createRun(name, limitMs, { tally = true } = {}) {
  const run = {
    home: mkdtempSync(join(tmpdir(), `korvane-${name}-`)),
    children: [],
    finish(code) {
      for (const child of run.children.reverse()) {
        try { child.kill('SIGKILL'); } catch {}
      }
      try { rmSync(run.home, { recursive: true, force: true }); } catch {}
      if (tally) console.log(code === 0 ? '1 passed, 0 failed' : '0 passed, 1 failed');
      process.exit(code);
    },
    fail(why) {
      console.error(`${name}: ${why}`);
      const texts = (run.children.find((c) => c.isApp)?.lines ?? []).filter((l) => l.startsWith('page: text '));
      if (texts.length > 0) console.error(`${name}: the page last showed: ${texts[texts.length - 1].slice(11)}`);
      for (const child of run.children) {
        if (child.errors.length > 0) console.error(`${name}: ${child.label} said last:\n  ${child.errors.join('\n  ')}`);
      }
      run.finish(1);
    },
    // A child whose output lines are kept and can be waited for.
    start(cmd, args, env, label) {
      const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
      run.children.push(child);
      child.lines = [];
      child.waiters = [];
      // The end of what it wrote to stderr, for the report of a failure.
      child.label = label;
      child.errors = [];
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
      child.stderr.setEncoding('utf8').on('data', (d) => {
        if (process.env.KORVANE_E2E_VERBOSE) process.stderr.write(`${label}: ${d}`);
        child.errors.push(...d.split('\n').filter((l) => l !== ''));
        child.errors.splice(0, Math.max(0, child.errors.length - 20));
      });
      child.on('exit', (code) => { child.exited = code ?? -1; for (const w of [...child.waiters]) w(); });
      return child;
    },
    // The first line from `from` on that passes `match` (its value and index).
    waitLine(child, match, what, ms = 30_000, from = 0) {
      return new Promise((resolve) => {
        const check = () => {
          for (let i = from; i < child.lines.length; i++) {
            const m = match(child.lines[i]);
            if (m) { cleanup(); resolve({ value: m, index: i }); return true; }
          }
          if (child.exited !== undefined) { cleanup(); run.fail(`${what}: the process ended (${child.exited})`); }
          return false;
        };
        const timer = setTimeout(() => { cleanup(); run.fail(`${what}: not seen within ${ms} ms`); }, ms);
        const cleanup = () => { clearTimeout(timer); child.waiters = child.waiters.filter((w) => w !== check); };
        child.waiters.push(check);
        check();
      });
    },
    // The child's exit code once it has ended.
    exited(child, what, ms = 30_000) {
      return new Promise((resolve) => {
        if (child.exited !== undefined) { resolve(child.exited); return; }
        const timer = setTimeout(() => run.fail(`${what}: still running after ${ms} ms`), ms);
        child.on('exit', (code) => { clearTimeout(timer); resolve(code ?? -1); });
      });
    },
  };
  setTimeout(() => run.fail(`took longer than ${limitMs / 1000} s`), limitMs).unref();
  return run;
}

// A private X server; `x` runs xdotool on it. The server picks a free
// display itself and names it once it is ready: a display picked here could
// be one that a test running beside this one has just taken. It never
// resets: by default a server resets when its last client leaves, and a
// restarting program is for a moment no client, after which its new start
// could not open the display while the reset ran.
export async function startDisplay(run, size = '1280x800x24') {
  const server = run.start('Xvfb', ['-displayfd', '1', '-noreset', '-screen', '0', size, '-nolisten', 'tcp'], {}, 'xvfb');
  const { value: number } = await run.waitLine(server, (l) => /^\d+$/.test(l) && l, 'the X server', 20_000);
  const env = { DISPLAY: `:${number}` };
  const x = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, ...env } }).toString().trim();
  return { env, x };
}

// Drives the program `app` (a child started by the run, its test build)
// through its visible window; screenshots go to `shots` as e2e-NN-<name>.png.
export function driver(run, app, display, shots, prefix = 'e2e') {
  app.isApp = true;
  const { x } = display;
  let windowId = null;
  let step = 0;
  const d = {
    // Waits for the program's visible main window.
    async findWindow() {
      windowId = null;
      for (let i = 0; i < 200 && !windowId; i++) {
        try { windowId = x('search', '--onlyvisible', '--name', '^Korvane$').split('\n')[0]; } catch { await sleep(100); }
      }
      if (!windowId) run.fail('no visible Korvane window');
      return windowId;
    },
    // The whole screen, once something is painted on it (the page paints
    // a little after its text is there).
    shot(name) {
      step += 1;
      const file = join(shots, `${prefix}-${String(step).padStart(2, '0')}-${name}.png`);
      const env = { ...process.env, ...display.env };
      for (let i = 0; i < 50; i++) {
        execFileSync('import', ['-window', 'root', file], { env });
        const colours = Number(execFileSync('identify', ['-format', '%k', file], { env }).toString());
        if (colours > 16) return;
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
      }
    },
    pageText(text, ms, from = 0) {
      return run.waitLine(app, (l) => l.startsWith('page: text ') && l.includes(text) && l, `the text "${text}"`, ms, from);
    },
    // The page's newest report of what can be clicked: [{t, x, y}].
    controls() {
      for (let i = app.lines.length - 1; i >= 0; i--) {
        if (app.lines[i].startsWith('page: ui ')) return JSON.parse(app.lines[i].slice(9));
      }
      return [];
    },
    // Waits for an enabled control with that label (a text or a pattern),
    // or one that passes a test of the whole report ({t, x, y, d, k}).
    async control(label, ms = 20_000) {
      const deadline = Date.now() + ms;
      const fits = (c) =>
        typeof label === 'string' ? c.t === label : typeof label === 'function' ? label(c) : label.test(c.t);
      while (Date.now() < deadline) {
        const found = d.controls().find((c) => fits(c) && !c.d);
        if (found) return found;
        await sleep(100);
      }
      run.fail(`no enabled control "${label}" (seen: ${d.controls().map((c) => c.t).join(' | ')})`);
    },
    async click(label, ms = 20_000) {
      const found = await d.control(label, ms);
      x('mousemove', '--window', windowId, found.x, found.y);
      x('click', '1');
    },
    // Waits until no control has that label any more.
    async gone(label, ms = 20_000) {
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (!d.controls().some((c) => c.t === label)) return;
        await sleep(100);
      }
      run.fail(`the control "${label}" is still there`);
    },
    // Types into the field with that label once the page reports it
    // focused, then waits until the field holds the text: keys sent before
    // the focus arrives would be lost on a loaded machine.
    async typeInto(label, text) {
      const from = app.lines.length;
      await d.click(label);
      // The newest focus report, which may come from before the click (a
      // field focused when it appears).
      const deadline = Date.now() + 20_000;
      const lastFocus = () => app.lines.findLast((l) => l.startsWith('page: focus '));
      while (lastFocus() !== `page: focus ${label}`) {
        if (Date.now() > deadline) run.fail(`the focus in "${label}": not seen within 20000 ms`);
        await sleep(50);
      }
      x('type', '--delay', '20', text);
      await run.waitLine(app, (l) => l === `page: value ${label} ${text}`, `"${text}" in "${label}"`, 20_000, from);
    },
    // Every error and policy violation the page reported.
    pageFaults() {
      return app.lines.filter((l) => l.startsWith('page: error') || l.startsWith('page: violation'));
    },
  };
  return d;
}

// Onboarding as a new user: an invite code, a username, no picture; ends on
// the library.
export async function joinWithInvite(d, invite, username) {
  await d.pageText('Welcome to Korvane');
  d.shot('welcome');
  await d.typeInto('Code', invite);
  await d.click('Continue');
  await d.pageText('Pick a username');
  await d.typeInto('Username', username);
  await d.pageText('available', 10_000);
  d.shot('username');
  await d.click('Continue');
  await d.pageText('Profile picture');
  await d.click('Skip for now');
  await d.pageText('Library');
}
