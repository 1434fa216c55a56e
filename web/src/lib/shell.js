// The page's only door to the program: the shell object that the program
// injects into every page at document start, before any of the page's own
// scripts run, as `window.__KORVANE__`. The page's policy does not apply to
// the injected script, so index.html needs no inline script of its own.
//
// The contract, as the program builds it and as the browser tests fake it:
//
//   invoke(cmd, args) -> Promise
//     Sends the program's command `cmd` with `args`, an object of named
//     arguments (JSON). Resolves with the command's answer decoded from JSON.
//     Rejects with the plain object {code, message} when the command itself
//     failed, or with a plain string when the shell refused the call (a
//     command the program does not have, an argument missing or of the wrong
//     type, state the program does not hold).
//
//   listen(event, handler) -> Promise<unlisten>
//     Subscribes to the program's event `event` ("core" or "update").
//     `handler` receives each event's payload (the JSON value the program
//     emitted), in the order of arrival. Resolves once the subscription
//     stands with a function of no arguments that removes it; rejects (with a
//     string) when the subscription is refused.
//
//   version() -> Promise<string>
//     The application's version, "0.1.0".
//
//   pickFolder(title) -> Promise<string|null>
//     Opens the system's dialog for choosing one folder with the given title;
//     resolves with the chosen folder's path, or null when it was cancelled.
//
//   schemeUrl(path) -> string
//     The URL of `path` on the program's picture scheme "krvn": on Linux
//     "krvn://localhost/" + encodeURIComponent(path), on Windows
//     "http://krvn.localhost/" + encodeURIComponent(path). The path travels
//     as one URI component, so "picture/<id>" arrives as "picture%2F<id>".
//
// Every function here fails the way the shell itself would when the object is
// missing (a page opened outside the program), so callers see one kind of
// failure only.

const MISSING = 'the Korvane window shell is not available';

function shell() {
  return globalThis.__KORVANE__;
}

// The shell may throw instead of rejecting; callers get a failed promise either way.
function call(use) {
  const s = shell();
  if (!s) return Promise.reject(MISSING);
  try {
    return Promise.resolve(use(s));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const invoke = (cmd, args = {}) => call((s) => s.invoke(cmd, args));
export const listen = (event, handler) => call((s) => s.listen(event, handler));
export const version = () => call((s) => s.version());
export const pickFolder = (title) => call((s) => s.pickFolder(title));

export function schemeUrl(path) {
  const s = shell();
  return s ? s.schemeUrl(path) : 'krvn://localhost/' + encodeURIComponent(path);
}
