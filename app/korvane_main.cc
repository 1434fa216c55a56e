// korvane: the desktop program. Works out the start-up values from the
// environment, then runs the application on the GTK window shell.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/autostart.h"
#include "app/gtk_program.h"
#include "app/updates.h"
#include "platform/package_marker.h"
#include "platform/updater.h"

#ifdef KORVANE_PAGE_PROBE
// Only the window tests' build of this program: a probe in the page reports,
// one line each on standard output, policy violations, errors, core and
// update events (and the updater's state when the page loads), the version
// the shell object reports, a cached picture (id "c" x 64), the answer of
// the command `queue` (then pause and resume, which publish core events),
// the focused field and what is typed into a field, and the page's text as
// it changes.
// KORVANE_PROBE_INVOKE, a JSON array of [command, arguments] pairs, has the
// page send those commands once it has loaded, as its buttons would, and
// report each answer ("page: invoked <command> ...").
// A script named by KORVANE_PROBE_SCRIPT runs after it (the window bench's
// measurements), and while that script sets `korvaneProbeQuiet` the text and
// control reports pause, so that they do not weigh on what it measures.
constexpr const char* kPageProbe = R"JS((() => {
  const say = (line) => window.webkit.messageHandlers.korvaneProbe.postMessage('page: ' + line);
  document.addEventListener('securitypolicyviolation', (e) => say('violation ' + e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => say('error ' + (e.message || (e.target && (e.target.src || e.target.href)) || 'unknown')), true);
  window.addEventListener('unhandledrejection', (e) => say('error unhandled ' + e.reason));
  const original = console.error;
  console.error = (...args) => { say('error console ' + args.join(' ')); original.apply(console, args); };
  window.__KORVANE__.listen('core', (payload) => say('core ' + JSON.stringify(payload)));
  window.__KORVANE__.listen('update', (payload) => say('update ' + JSON.stringify(payload)));
  // Where the keyboard is and what a field holds, so that a test types only
  // into a focused field and sees what arrived.
  const label = (e) => (e.getAttribute && (e.getAttribute('aria-label') || e.getAttribute('placeholder')) || '').trim();
  document.addEventListener('focusin', (e) => say('focus ' + label(e.target)));
  document.addEventListener('input', (e) => say('value ' + label(e.target) + ' ' + e.target.value));
  window.addEventListener('load', () => {
    window.__KORVANE__.version().then((v) => say('version ' + v));
    const img = new Image();
    img.onload = () => say('picture ' + img.naturalWidth);
    img.onerror = () => say('picture error');
    img.src = window.__KORVANE__.schemeUrl('picture/' + 'c'.repeat(64));
    // A command round trip, and two that publish a core event.
    const k = window.__KORVANE__;
    // The updater may have moved on before this page listened: its state
    // now, after which every change is an event.
    k.invoke('update_status', {}).then((v) => say('update ' + JSON.stringify(v)), () => {});
    k.invoke('queue', {}).then((v) => say('queue ' + JSON.stringify(v)), (e) => say('queue rejected ' + JSON.stringify(e)))
      .then(() => k.invoke('pause', {})).then(() => k.invoke('resume', {})).catch(() => {});
    for (const [name, args] of window.__korvaneProbePlan || []) {
      k.invoke(name, args).then((v) => say('invoked ' + name + ' ' + JSON.stringify({ ok: v })),
                                (e) => say('invoked ' + name + ' ' + JSON.stringify({ rejected: e })));
    }
    let last = '';
    // What a person could click, where (window coordinates) and by its
    // label, so that a test drives the window with pointer events.
    let lastUi = '';
    setInterval(() => {
      if (window.korvaneProbeQuiet) return;
      const text = document.body.innerText.replace(/\s+/g, ' ').trim();
      if (text !== last) { last = text; say('text ' + text); }
      const ui = JSON.stringify([...document.querySelectorAll('button, input, a, [role=button]')]
        .filter((e) => e.getClientRects().length > 0)
        .map((e) => {
          const r = e.getBoundingClientRect();
          return { t: (e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.textContent || '').trim().slice(0, 80),
                   x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
                   d: e.disabled || undefined, k: e.matches('.cover .open') ? 'tile' : undefined };
        }));
      if (ui !== lastUi) { lastUi = ui; say('ui ' + ui); }
    }, 100);
  });
})();
)JS";
#endif

int main(int argc, char** argv) {
  using namespace korvane::app;
  namespace platform = korvane::platform;
  // The program file as it is at start-up: the file an update replaces and
  // a restart starts again (once it is replaced, /proc/self/exe names the
  // old, deleted file).
  const std::optional<std::filesystem::path> program = platform::program_file();
  Entry entry =
      read_entry(korvane::process_env, platform::install_folder(platform::this_package_kind, program));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  ProgramOptions options;
  options.program_file = program;
#ifdef KORVANE_PROGRAM_VERSION
  options.version = KORVANE_PROGRAM_VERSION;
#endif
  std::string extra_ca;
#ifdef KORVANE_PAGE_PROBE
  // The test build talks to a service whose certificate comes from an
  // authority of the test's own: "--extra-ca FILE", as the command harness.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--extra-ca") extra_ca = args[i + 1];
  }
#endif
  // Only the portable kind replaces its own program file; the others are
  // updated by other means and their update state says so.
  if (platform::this_package_kind == platform::PackageKind::Portable && program) {
    options.make_updater = [key = entry.updater_key.value_or(""), program = *program,
                            extra_ca](const korvane::context::AppContext& context) {
      return korvane::update::make_portable_updater(
          updates::portable_updater_config(context, key, program, extra_ca));
    };
  }
#ifdef KORVANE_PAGE_PROBE
  options.page_probe = true;
  options.probe_script = kPageProbe;
  if (const char* plan = std::getenv("KORVANE_PROBE_INVOKE")) {
    options.probe_script = "window.__korvaneProbePlan = " + std::string(plan) + ";\n" + options.probe_script;
  }
  if (const char* extra = std::getenv("KORVANE_PROBE_SCRIPT"); extra && *extra) {
    std::ifstream in(extra, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read the probe script %s\n", extra);
      return 2;
    }
    options.probe_script += "\n" + text.str();
  }
#endif
  options.make_handlers = [&entry, &args, extra_ca](Shell& shell) -> std::unique_ptr<ShellHandlers> {
    auto app = std::make_unique<App>(shell, std::move(entry), std::move(args));
    app->set_extra_ca_file(extra_ca);
    return app;
  };
  return run_program(argc, argv, std::move(options));
}
