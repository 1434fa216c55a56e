// korvane-window-probe: a test program, never shipped. The real window
// shell and program run, with handlers of the test's own in place of the
// application, and a probe injected into the page that exercises the shell
// object and reports what it saw. Every report is one line on standard
// output ("probe: ..." from the handlers, "page: ..." from the page).
//
// Commands of the probe's handlers: echo (answers its arguments), fail
// (answers an error record), emit (sends its "payload" as the event "core"),
// slow (answers after a while, from another thread), report (prints its
// "line"). With --restart-once the program restarts itself once at start;
// with --busy-at-exit its exit starts work that never ends and keeps using
// the shell (as a read from a disk that hangs would hold its thread).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/context/embedded_data.h"
#include "app/gtk_program.h"

namespace {

using namespace korvane::app;

// Flushed line by line, since output to a pipe is otherwise held back in a buffer and would be
// lost if the process were killed.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The error and policy listeners are installed first, so trouble during the run shows up as lines
// of its own. After load the answers are gathered in `out` and sent as one result line; then the
// page tries to leave for a file URL and reports its location 300 ms later. Malformed messages go
// straight to postMessage, past the wrapping that invoke adds, and only the key of the reply is
// kept. Slow and echo start together, so `order` shows whether a waiting command holds up a quick
// one. The second emit follows unlisten and should add no event.
constexpr const char* kProbe = R"JS((() => {
  const k = window.__KORVANE__;
  const report = (line) => k.invoke('report', { line: String(line) }).catch(() => {});
  let expectViolation = false;
  document.addEventListener('securitypolicyviolation', (e) => {
    report((expectViolation ? 'expected violation ' : 'violation ') + e.violatedDirective);
  });
  window.addEventListener('error', (e) => {
    // The missing picture's error is the probe's own question.
    if (e.target && e.target.tagName === 'IMG') return;
    report('error ' + (e.message || (e.target && (e.target.src || e.target.href)) || 'unknown'));
  }, true);
  window.addEventListener('unhandledrejection', (e) => report('error unhandled ' + e.reason));
  const original = console.error;
  console.error = (...args) => { report('error console ' + args.join(' ')); original.apply(console, args); };
  const picture = (path) => new Promise((resolve) => {
    const img = document.createElement('img');
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve('error');
    img.src = k.schemeUrl(path);
    document.body.appendChild(img);
  });
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ rejected: e }));
  window.addEventListener('load', async () => {
    const out = {};
    out.keys = Object.getOwnPropertyNames(k).sort();
    out.version = await k.version();
    out.echo = await settle(k.invoke('echo', { a: [1, 'x'], b: null }));
    out.failure = await settle(k.invoke('fail', {}));
    out.unknown = await settle(k.invoke('nope', {}));
    const raw = window.webkit.messageHandlers.korvane;
    const bad = [42, '{"cmd":7,"args":{}}', '{"args":{}}', '{"cmd":"echo","args":[1]}',
                 '{"cmd":"echo"}', '{"cmd":"echo","args":{},"x":1}', 'not json', 'x'.repeat(1 << 20)];
    out.bad = [];
    for (const message of bad) {
      out.bad.push(await raw.postMessage(message).then((t) => Object.keys(JSON.parse(t))[0], () => 'failed'));
    }
    const order = [];
    await Promise.all([k.invoke('slow', {}).then(() => order.push('slow')),
                       k.invoke('echo', {}).then(() => order.push('echo'))]);
    out.order = order;
    const shell = window.webkit.messageHandlers.korvaneShell;
    out.shellOps = [];
    for (const message of ['{"op":"quit"}', '{"op":"hide_window"}', '{"op":"install_update"}', '{}', '7']) {
      out.shellOps.push(await shell.postMessage(message).then((t) => Object.keys(JSON.parse(t))[0], () => 'failed'));
    }
    const events = [];
    const unlisten = await k.listen('core', (p) => events.push(p));
    await k.invoke('emit', { payload: { kind: 'hello', text: '</script>"\u2028\'' } });
    for (let i = 0; i < 100 && events.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
    unlisten();
    await k.invoke('emit', { payload: { kind: 'after' } });
    await new Promise((r) => setTimeout(r, 100));
    out.events = events;
    out.picture = await picture('picture/' + 'a'.repeat(64));
    out.missing = await picture('picture/' + 'b'.repeat(64));
    out.popup = window.open('korvane://localhost/other') === null;
    expectViolation = true;
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    out.inline = window.__inlineRan === true ? 'ran' : 'blocked';
    out.location = location.href;
    report('result ' + JSON.stringify(out));
    location.href = 'file:///etc/hostname';
    setTimeout(() => report('still ' + location.href), 300);
  });
})();
)JS";

// Stands in for the application. Work that must not answer at once runs on threads kept in
// threads_, which has no lock, so the methods that add to it must not run at the same time. The
// shell is held by reference and must outlive this object.
class ProbeHandlers : public ShellHandlers {
 public:
  ProbeHandlers(Shell& shell, std::vector<std::string> args) : shell_(shell), args_(std::move(args)) {}
  ~ProbeHandlers() override {
    // Destroying a thread that is still joinable would end the process, so they are joined first.
    // The --busy-at-exit thread never ends and this would wait forever, so after wind_down has
    // returned false the object must not be destroyed.
    for (auto& t : threads_) t.join();
  }

  void setup() override {
    tray_ = shell_.build_tray({"korvane", "Korvane", {{"open", "Open Korvane"}, {"quit", "Quit"}}});
    const bool minimized = std::find(args_.begin(), args_.end(), "--minimized") != args_.end();
    // The window stays hidden only when there is a tray icon to bring it back; --minimized without
    // a tray still shows it.
    if (!(tray_ && minimized)) show();
    // --restart-once: the program starts itself again once, right away.
    if (std::find(args_.begin(), args_.end(), "--restart-once") != args_.end() &&
        !std::getenv("KORVANE_PROBE_RESTARTED")) {
      ::setenv("KORVANE_PROBE_RESTARTED", "1", 1);
      shell_.run_on_main([this] { shell_.restart(); });
    }
    say("probe: setup tray=" + std::to_string(tray_) + " shown=" + std::to_string(shell_.window_visible()));
  }
  void on_focus_gained() override {}
  bool on_close_requested() override {
    // Without a tray icon the close goes ahead. With one the window is only hidden, and true tells
    // the shell that the request has been dealt with.
    if (!tray_) {
      say("probe: closing");
      return false;
    }
    shell_.hide_window();
    say("probe: hidden");
    return true;
  }
  void on_tray_menu(std::string_view id) override {
    say("probe: menu " + std::string(id));
    if (id == "open") show();
    if (id == "quit") shell_.quit(0);
  }
  void on_tray_left_click() override {
    say("probe: left click");
    show();
  }
  void on_second_instance() override {
    say("probe: second start");
    show();
  }
  void on_exit() override {
    say("probe: exit");
    if (std::find(args_.begin(), args_.end(), "--busy-at-exit") == args_.end()) return;
    // Set before wind_down is called, which reads it to tell endless work from work that finishes
    // by itself.
    busy_at_exit_ = true;
    threads_.emplace_back([this] {
      for (;;) {
        shell_.send_event("core", "{}");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Its other work of its own, slow answers, is joined by the destructor.
  bool wind_down(std::chrono::steady_clock::time_point deadline) override {
    // Slow answers and picture requests end by themselves, so there is nothing to wait for here.
    if (!busy_at_exit_) return true;
    // Uses up the whole time allowed, then reports that work is still running, as a hung thread
    // would force the program to do.
    std::this_thread::sleep_until(deadline);
    return false;
  }

  // True means that the request was taken and is answered now or later through respond. False, for
  // an unknown name, leaves it unanswered here. The arguments must be valid JSON, because parse
  // throws on anything else.
  bool invoke(CommandRequest request) override {
    auto args = nlohmann::json::parse(request.args);
    if (request.name == "echo") {
      request.respond(CommandReply::answer(args.dump()));
    } else if (request.name == "fail") {
      request.respond(CommandReply::failure(R"({"code":"io","message":"it failed"})"));
    } else if (request.name == "emit") {
      // The event is sent before the reply, but the page does not rely on their order: it polls up
      // to 100 times at 20 ms, about 2 seconds, for the event to arrive.
      shell_.send_event("core", args["payload"].dump());
      request.respond(CommandReply::answer("null"));
    } else if (request.name == "slow") {
      // The thread takes over respond and nothing of this object. The 300 ms delay gives an echo
      // sent at the same moment time to overtake it.
      threads_.emplace_back([respond = std::move(request.respond)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        respond(CommandReply::answer("true"));
      });
    } else if (request.name == "report") {
      // get throws unless the member is a string; the page's report wraps its line in String() for
      // that reason.
      say("page: " + args["line"].get<std::string>());
      request.respond(CommandReply::answer("null"));
    } else {
      return false;
    }
    return true;
  }

  void scheme_request(std::string path, SchemeResponder respond) override {
    say("probe: scheme " + path);
    // Answered from another thread, so that the responder is exercised away from the caller's.
    threads_.emplace_back([path, respond = std::move(respond)] {
      // The path is compared still percent-encoded: schemeUrl turns the slash in picture/aaa into
      // %2F, and only the slash after the host stays plain. The 64 a's get the embedded icon; the
      // page's request with 64 b's gets the 404 and ends in its onerror.
      if (path == "/picture%2F" + std::string(64, 'a')) {
        const auto icon = korvane::context::embedded::window_icon;
        respond({200, "image/png", "max-age=31536000, immutable",
                 std::string(reinterpret_cast<const char*>(icon.data()), icon.size())});
      } else {
        respond({404, {}, {}, {}});
      }
    });
  }

 private:
  void show() {
    shell_.restore_window();
    shell_.show_window();
    shell_.focus_window();
  }

  Shell& shell_;
  std::vector<std::string> args_;
  bool tray_ = false;
  bool busy_at_exit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and starting at argv + 1 would put the
  // start behind the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ProgramOptions options;
  options.single_instance = std::find(args.begin(), args.end(), "--no-guard") == args.end();
  // --no-probe leaves both the option and the script unset, so the page runs without the injected
  // probe.
  options.page_probe = std::find(args.begin(), args.end(), "--no-probe") == args.end();
  if (options.page_probe) options.probe_script = kProbe;
  // args is captured by reference, which holds because main waits in run_program; the handlers get
  // a copy of their own.
  options.make_handlers = [&args](Shell& shell) -> std::unique_ptr<ShellHandlers> {
    return std::make_unique<ProbeHandlers>(shell, args);
  };
  return run_program(argc, argv, std::move(options));
}
