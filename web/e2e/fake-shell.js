// A scripted stand-in for the shell object that the program injects into the
// page. It runs inside the page (added as an init script, which like the
// program's user script is not subject to the page's policy) and is steered
// from the test through `window.__fake`.
//
// A rule says how a command answers: {ok: value}, {fail: value} (a
// {code, message} record or a plain string, as the shell would reject), or
// {hold: true} to keep the call pending until the test releases it. A command
// without a rule is refused with a plain string, as the shell refuses a
// command the program does not have.
export function installFakeShell(config) {
  const calls = [];
  const rules = new Map(Object.entries(config.rules ?? {}));
  const onceRules = new Map();
  const held = [];
  const handlers = new Map();
  const pendingListens = [];
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  const settle = (rule, resolve, reject) => {
    if ('fail' in rule) reject(copy(rule.fail));
    else resolve(copy(rule.ok));
  };

  const shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args) });
      return new Promise((resolve, reject) => {
        const queued = onceRules.get(cmd);
        const rule = queued && queued.length ? queued.shift() : rules.get(cmd);
        if (!rule) return reject(`command ${cmd} not found`);
        if (rule.hold) return held.push({ cmd, args: copy(args), resolve, reject });
        settle(rule, resolve, reject);
      });
    },
    listen(event, handler) {
      calls.push({ cmd: 'listen', args: { event } });
      return new Promise((resolve, reject) => {
        if (config.refuseListen) return reject('listening is not allowed');
        const stand = () => {
          if (!handlers.has(event)) handlers.set(event, new Set());
          const entry = { handler };
          handlers.get(event).add(entry);
          resolve(() => handlers.get(event).delete(entry));
        };
        if (config.holdListen) pendingListens.push(stand);
        else stand();
      });
    },
    version() {
      return Promise.resolve('version' in config ? config.version : '0.1.0');
    },
    pickFolder(title) {
      calls.push({ cmd: 'pickFolder', args: { title } });
      return Promise.resolve(config.folder ?? null);
    },
    schemeUrl(path) {
      return (config.schemeBase ?? 'krvn://localhost/') + encodeURIComponent(path);
    },
  };
  Object.defineProperty(window, '__KORVANE__', { value: Object.freeze(shell) });

  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`content security policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });

  window.__fake = {
    calls,
    set(cmd, rule) {
      rules.set(cmd, rule);
    },
    once(cmd, rule) {
      if (!onceRules.has(cmd)) onceRules.set(cmd, []);
      onceRules.get(cmd).push(rule);
    },
    held() {
      return held.map(({ cmd, args }) => ({ cmd, args }));
    },
    // Settles the n-th still pending held call of `cmd` (0 = oldest).
    release(cmd, rule, n = 0) {
      const matching = held.filter((h) => h.cmd === cmd);
      const call = matching[n];
      if (!call) throw new Error(`no held ${cmd} call number ${n}`);
      held.splice(held.indexOf(call), 1);
      settle(rule, call.resolve, call.reject);
    },
    emit(event, payload) {
      for (const { handler } of [...(handlers.get(event) ?? [])]) handler(copy(payload));
    },
    listeners(event) {
      return handlers.get(event)?.size ?? 0;
    },
    standListens() {
      for (const stand of pendingListens.splice(0)) stand();
    },
  };
}

// The test's side of the fake: thin wrappers over `window.__fake`.
export class Fake {
  constructor(page) {
    this.page = page;
  }
  calls(cmd) {
    return this.page.evaluate((cmd) => __fake.calls.filter((c) => !cmd || c.cmd === cmd), cmd ?? null);
  }
  set(cmd, rule) {
    return this.page.evaluate(([cmd, rule]) => __fake.set(cmd, rule), [cmd, rule]);
  }
  once(cmd, rule) {
    return this.page.evaluate(([cmd, rule]) => __fake.once(cmd, rule), [cmd, rule]);
  }
  held() {
    return this.page.evaluate(() => __fake.held());
  }
  release(cmd, rule, n = 0) {
    return this.page.evaluate(([cmd, rule, n]) => __fake.release(cmd, rule, n), [cmd, rule, n]);
  }
  emit(event, payload) {
    return this.page.evaluate(([event, payload]) => __fake.emit(event, payload), [event, payload]);
  }
  listeners(event) {
    return this.page.evaluate((event) => __fake.listeners(event), event);
  }
  standListens() {
    return this.page.evaluate(() => __fake.standListens());
  }
  // Waits until `cmd` has been sent at least `count` times.
  async waitFor(cmd, count = 1) {
    await this.page.waitForFunction(
      ([cmd, count]) => __fake.calls.filter((c) => c.cmd === cmd).length >= count,
      [cmd, count],
    );
  }
  async waitHeld(cmd, count = 1) {
    await this.page.waitForFunction(
      ([cmd, count]) => __fake.held().filter((c) => c.cmd === cmd).length >= count,
      [cmd, count],
    );
  }
}
