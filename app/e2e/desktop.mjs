// A private desktop for driving the real program: an X server of its own
// (Xvfb), child processes whose output lines are kept and can be waited for,
// pointer and keyboard input (xdotool) and screenshots (ImageMagick). Used by
// the program's end-to-end test and the window bench; run them inside
// dbus-run-session.
import { spawn, execFileSync } from 'node:child_process';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Desktop {
  // `fail(why)` is called when something waited for does not come; it is
  // expected not to return (it ends the process).
  constructor(fail) {
    this.fail = fail;
    this.children = [];
    this.env = {};
  }

  // A child whose output lines are kept in `lines`.
  start(cmd, args, env, name) {
    const child = spawn(cmd, args, { env: { ...process.env, ...this.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.children.push(child);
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

  // The first line from `from` on that passes `match`, with what `match` gave.
  waitLine(child, match, what, ms = 30_000, from = 0) {
    return new Promise((resolve) => {
      const check = () => {
        for (let i = from; i < child.lines.length; i++) {
          const m = match(child.lines[i]);
          if (m) { cleanup(); resolve({ value: m, index: i }); return true; }
        }
        if (child.exited !== undefined) { cleanup(); this.fail(`${what}: the process ended (${child.exited})`); }
        return false;
      };
      const timer = setTimeout(() => { cleanup(); this.fail(`${what}: not seen within ${ms} ms`); }, ms);
      const cleanup = () => { clearTimeout(timer); child.waiters = child.waiters.filter((w) => w !== check); };
      child.waiters.push(check);
      check();
    });
  }

  // Starts the X server; later children get its DISPLAY.
  async startDisplay(width, height) {
    const display = `:${90 + Math.floor(Math.random() * 800)}`;
    this.start('Xvfb', [display, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {}, 'xvfb');
    this.env.DISPLAY = display;
    for (let i = 0; i < 100; i++) {
      try { execFileSync('xdpyinfo', [], { env: { ...process.env, ...this.env }, stdio: 'ignore' }); return; } catch { await sleep(100); }
    }
    this.fail('the X server did not start');
  }

  x(...args) {
    return execFileSync('xdotool', args.map(String), { env: { ...process.env, ...this.env } }).toString().trim();
  }

  // The id of the visible window with this exact title.
  async window(title) {
    for (let i = 0; i < 200; i++) {
      try { return this.x('search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0]; } catch { await sleep(100); }
    }
    this.fail(`no visible ${title} window`);
  }

  // The whole screen, or only the window with that id.
  screenshot(folder, name, windowId = 'root') {
    execFileSync('import', ['-window', windowId, join(folder, `${name}.png`)], { env: { ...process.env, ...this.env } });
  }

  stop() {
    for (const child of this.children.reverse()) {
      try { child.kill('SIGKILL'); } catch {}
    }
  }
}

// The program's page, as its probe reports it: the text it shows and what a
// person could click, where, by label.
export class ProbedPage {
  constructor(desktop, app, windowId) {
    this.desktop = desktop;
    this.app = app;
    this.windowId = windowId;
  }

  text(text, ms) {
    return this.desktop.waitLine(this.app, (l) => l.startsWith('page: text ') && l.includes(text) && l, `the text "${text}"`, ms);
  }

  // The page's newest report of what can be clicked: [{t, x, y, d, k}].
  controls() {
    const lines = this.app.lines;
    for (let i = lines.length - 1; i >= 0; i--) {
      if (lines[i].startsWith('page: ui ')) return JSON.parse(lines[i].slice(9));
    }
    return [];
  }

  // Waits for an enabled control with that label (a text or a pattern).
  control(label, ms = 20_000) {
    const named = (c) => (typeof label === 'string' ? c.t === label : label.test(c.t));
    return this.controlWhere(named, `"${label}"`, ms);
  }

  // Waits for an enabled control that passes `test`.
  async controlWhere(test, what, ms = 20_000) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      const found = this.controls().find((c) => test(c) && !c.d);
      if (found) return found;
      await sleep(100);
    }
    this.desktop.fail(`no enabled control ${what} (seen: ${this.controls().map((c) => c.t).join(' | ')})`);
  }

  async click(label, ms = 20_000) {
    const found = await this.control(label, ms);
    this.desktop.x('mousemove', '--window', this.windowId, found.x, found.y);
    this.desktop.x('click', '1');
  }

  type(text) {
    this.desktop.x('type', '--delay', '20', text);
  }
}
