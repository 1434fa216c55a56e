// The window shell in a real window: each test starts its own X server
// (Xvfb) and session bus (dbus-daemon), runs the window probe program on
// them, looks at its window through X11 and plays a StatusNotifier host on
// the bus where a tray is wanted.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/harness_fixture.h"
#include "platform/closed_port.h"
#include "platform/scratch_dir.h"
#include "platform/test_minisign.h"
#include "tools/fake_service.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Starts the window program as a child process, with an X server and session bus of its own where
// it needs them, and judges it from outside: its output lines, its window through Xlib, its tray
// item over D-Bus and its exit code. Desktop starts the two servers and puts their addresses into
// the environment of the programs it starts. A Child's reader thread stores output lines, and the
// tests wait on those with a time limit. TrayHost has to own its bus name before the program
// starts, or the program may find no tray. The later tests add a service, or a closed port in its
// place, and end with quits in the middle of work.
extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output is collected line by line.
class Child {
 public:
  // `hold_input`: the child's standard input stays open until it is dropped;
  // `with_errors`: its standard error is collected with its output.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool hold_input = false,
        bool with_errors = false) {
    // Both pipe ends close on exec, and only the copy made on descriptor 1 survives in the child.
    // Otherwise children started later would inherit the write end and hold it open, and this
    // reader would not see the end of the output when its own child ends.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both streams share one pipe, so wait_line finds a message whichever of the two it was
    // written to.
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int in[2] = {-1, -1};
    if (hold_input) {
      if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    std::vector<char*> args;
    // The pointers are borrowed from `argv` and `env`, which outlive the spawn call below. The
    // cast is needed because posix_spawnp takes arrays of char*.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // A bare name such as "Xvfb" is looked up in PATH. On failure pid_ becomes -1, so started() is
    // false and the destructor has nothing to kill.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    // After the spawn the parent gives up its own write end. While that stayed open, read() would
    // never return 0, the reader would not finish and the destructor's join would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (hold_input) {
      ::close(in[0]);
      // Only the write end is kept. The child sees the end of its input when the destructor closes
      // it, or when this process ends.
      input_ = in[1];
    }
    // The thread owns `fd` and closes it. It starts in the constructor's body, when mutex_,
    // changed_ and lines_ already exist although they are declared after reader_.
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        partial.append(buffer, static_cast<size_t>(n));
        size_t end;
        // One read may hold several lines or a part of one: "ab\ncd" stores "ab" and keeps "cd",
        // and a following "e\n" stores "cde". Text after the last newline is not stored.
        while ((end = partial.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
          changed_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      // Wakes the waiters for good: once the output has ended no further line can come, so a wait
      // without a match returns at once instead of using up its patience.
      closed_ = true;
      changed_.notify_all();
    });
  }
  // A child whose exit code is already known has been reaped and must not be signalled, since its
  // pid may belong to another process by now. The kill comes before the join because the reader
  // ends only when the write end of the pipe is closed.
  ~Child() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // The first line, from line `from` on, that starts with `prefix`.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds patience = 30s,
                                       size_t from = 0) {
    // An empty prefix matches whatever line comes first, which is how Desktop reads the X server's
    // display number.
    return wait_match([&](const std::string& line) { return line.starts_with(prefix); }, patience, from);
  }
  // The first line of the page's text that holds `text`.
  std::optional<std::string> wait_text(std::string_view text, std::chrono::milliseconds patience = 30s) {
    return wait_match(
        [&](const std::string& line) {
          return line.starts_with("page: text ") && line.find(text) != std::string::npos;
        },
        patience, 0);
  }
  // Looks through the stored lines from `from` on, then again after each notification, so a line
  // that arrived before the call is found too. Nothing is consumed: the same call again gives the
  // same line, and a caller that wants a new one passes an earlier line_count() as `from`. None
  // means that the time ran out or the output ended. `match` runs with mutex_ held, so it must not
  // call back into this Child.
  std::optional<std::string> wait_match(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds patience, size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The condition itself stores the match, so the result of wait_for is not needed: `found`
    // stays empty on a timeout and on closed output alike.
    changed_.wait_for(lock, patience, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  // Taken just before an action, this number given as `from` makes a wait skip older lines with
  // the same start.
  size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // A copy, so a caller can loop over it while the reader thread goes on adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The exit code, or none when the process is still running after `patience`.
  std::optional<int> wait_exit(std::chrono::milliseconds patience = 20s) {
    // Polls without blocking, as waitpid has no time limit of its own. The deadline is checked
    // after the look, so even a patience of zero looks once. The code is kept in exit_code_,
    // because a child can be reaped only once and later calls must still get the answer.
    const auto deadline = Clock::now() + patience;
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A child ended by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
        // So a crash cannot pass for an exit with 0.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
  }

 private:
  // -1 while no process was started.
  pid_t pid_ = -1;
  // The write end of the child's standard input, or -1 when it is not held.
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared with the reader thread, as closed_ is: both are touched only with mutex_ held.
  std::vector<std::string> lines_;
  bool closed_ = false;
  // Set once the child has been reaped. It has no lock, so wait_exit and the destructor belong on
  // one thread.
  std::optional<int> exit_code_;
};

// What the window shows at one moment, as 8-bit RGB.
struct Frame {
  int width = 0, height = 0;
  // Three bytes a pixel, row by row from the top: the pixel at (x, y) starts at 3 * (y * width +
  // x).
  std::vector<uint8_t> rgb;

  // Pixels of a light colour, such as the toolkit's default background
  // (#f6f5f4) or a web view's white: every channel at 0xc0 or above.
  size_t light_pixels() const {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      // The darkest channel decides: #f6f5f4 has 0xf4 and counts, the page's #161920 has 0x16 and
      // does not, and a pure yellow, #ffff00, does not either because its blue is 0.
      if (std::min({rgb[i], rgb[i + 1], rgb[i + 2]}) >= 0xc0) ++n;
    }
    return n;
  }
  // Counts exact matches only, so the blended edges of text do not count towards a panel's colour.
  size_t pixels_of(uint8_t r, uint8_t g, uint8_t b) const {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      if (rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b) ++n;
    }
    return n;
  }
};

// Tests the condition before it looks at the clock, so it runs at least once. The limit is checked
// only between tries: a condition that itself waits can make the whole call longer than
// `patience`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = 15s) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A private desktop: an X server, a session bus and a home of its own. The
// server never resets: a restarting program is for a moment no client, and
// the reset that would follow could refuse its new start the display.
class Desktop {
 public:
  Desktop() {
    // This becomes XDG_RUNTIME_DIR, which has to be open to its owner alone, hence the mode set
    // below.
    std::filesystem::create_directories(home_.path() / "run");
    ::chmod((home_.path() / "run").c_str(), 0700);
    // With -displayfd the server picks a free display number itself and writes it to descriptor 1
    // once it takes connections. So desktops of tests that run side by side do not collide, and no
    // separate wait for the server is needed.
    x_server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp"},
        base_env());
    // A first line of "99" gives the display ":99". Without a line in 20 s display_ stays empty
    // and ready() tells the test.
    if (auto number = x_server_->wait_line("", 20s)) display_ = ":" + *number;
    // --nofork keeps the bus in the process that Child started, so dropping the Child ends it. The
    // address is printed on descriptor 1, where the reader picks it up.
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, base_env());
    if (auto address = bus_->wait_line("unix:", 20s)) bus_address_ = *address;
  }
  // Closes the connection while the X server still runs: the members, the server among them, are
  // destroyed only after this body.
  ~Desktop() {
    if (x_) XCloseDisplay(x_);
  }
  // The window may go between two requests about it: an X error then
  // answers that one request, instead of ending the test program.
  static int ignore_errors(Display*, XErrorEvent*) { return 0; }

  // The constructor reports a server that did not start only through these empty strings, so a
  // test asserts this before it uses anything else.
  bool ready() const { return !display_.empty() && !bus_address_.empty(); }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // The servers themselves get base_env() alone, because these two addresses are known only after
  // they have started.
  std::vector<std::string> env() const {
    auto env = base_env();
    env.push_back("DISPLAY=" + display_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
  }

  std::unique_ptr<Child> start_probe(std::vector<std::string> args) const {
    // The program's path goes first, as argv[0]; posix_spawnp takes the file to run from there.
    args.insert(args.begin(), KORVANE_WINDOW_PROBE);
    return std::make_unique<Child>(args, env());
  }
  // The program itself (its build with a page probe), with more environment.
  std::unique_ptr<Child> start_program(const std::vector<std::string>& more_env) const {
    auto all = env();
    // Appended to the desktop's variables, not put in place of them, so `more_env` should bring
    // names that env() does not set.
    all.insert(all.end(), more_env.begin(), more_env.end());
    return std::make_unique<Child>(std::vector<std::string>{KORVANE_PAGE_PROBE}, all);
  }

  // The program's main window.
  std::optional<Window> window() {
    // The connection is opened at first use and kept. The handler it installs holds for the whole
    // process, as Xlib has only one; Xlib's default handler would end the test program.
    if (!x_) {
      x_ = XOpenDisplay(display_.c_str());
      XSetErrorHandler(&Desktop::ignore_errors);
    }
    if (!x_) return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    // Looks afresh at each call, since a window may not exist yet, or may be another one after a
    // restart. The root's direct children are enough: no window manager runs here that would put
    // the window inside a frame of its own.
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        // GTK's hidden leader window has the same title: the main window
        // is the one with the role "main".
        XTextProperty role{};
        if (XGetTextProperty(x_, children[i], &role, XInternAtom(x_, "WM_WINDOW_ROLE", False)) && role.value) {
          if (std::string_view(reinterpret_cast<char*>(role.value)) == "main") found = children[i];
          XFree(role.value);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }
  // The main window's contents as the X server holds them, once it is
  // mapped; none before that.
  std::optional<Frame> grab() {
    // window() has opened x_ whenever it returns a window, so the calls below can use the
    // connection.
    auto w = window();
    XWindowAttributes attributes{};
    // The map state has to be checked first: the X server refuses to read the contents of a window
    // that is not viewable.
    if (!w || !XGetWindowAttributes(x_, *w, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(x_, *w, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Frame frame{attributes.width, attributes.height, {}};
    frame.rgb.reserve(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 3);
    // Moves the channel down to bit 0 by its mask and keeps 8 bits. With the red mask 0xff0000 the
    // shift is 16, and the pixel 0x161920 gives 0x16.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<uint8_t>((pixel >> shift) & 0xff);
    };
    // Rows outside, columns inside: the order in which the raw frame is later given to `convert`.
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        frame.rgb.push_back(channel(pixel, image->red_mask));
        frame.rgb.push_back(channel(pixel, image->green_mask));
        frame.rgb.push_back(channel(pixel, image->blue_mask));
      }
    }
    XDestroyImage(image);
    return frame;
  }
  // Writes a frame as a PNG for a person to look at.
  bool save(const Frame& frame, const std::filesystem::path& file) const {
    const auto raw = home_.path() / "frame.rgb";
    {
      // The inner block closes the stream, so the bytes are in the file before `convert` opens it.
      std::ofstream out(raw, std::ios::binary);
      out.write(reinterpret_cast<const char*>(frame.rgb.data()), static_cast<std::streamsize>(frame.rgb.size()));
    }
    // Raw RGB has no header, so the size and the depth have to be given before the input file.
    Child convert({"convert", "-size", std::to_string(frame.width) + "x" + std::to_string(frame.height), "-depth", "8",
                   "rgb:" + raw.string(), file.string()},
                  env());
    return convert.wait_exit(20s) == 0;
  }
  // False for a hidden window and for no window alike, so a wait for the window to go also ends
  // when the program has ended.
  bool window_viewable() {
    auto w = window();
    if (!w) return false;
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x_, *w, &attributes) && attributes.map_state == IsViewable;
  }
  std::optional<std::pair<int, int>> size() {
    auto w = window();
    XWindowAttributes attributes{};
    if (!w || !XGetWindowAttributes(x_, *w, &attributes)) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
  }
  // The smallest size the window asks the window manager for.
  std::optional<std::pair<int, int>> minimum_size() {
    auto w = window();
    XSizeHints hints{};
    long supplied = 0;
    // The minimum fields mean something only when the PMinSize flag is set; without it the answer
    // is none, not a size of 0 by 0.
    if (!w || !XGetWMNormalHints(x_, *w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }
  // The width of the window's icon as the window manager reads it.
  long icon_width() {
    auto w = window();
    if (!w) return 0;
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long width = 0;
    // Asks for one 32-bit item only, since the icon data begins with the width. Xlib hands over
    // items of format 32 as longs, even where a long has 64 bits, hence the cast to long*. The
    // result is 0 when the window has no icon.
    if (XGetWindowProperty(x_, *w, XInternAtom(x_, "_NET_WM_ICON", False), 0, 1, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success && data) {
      if (items == 1) width = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return width;
  }
  // What the window manager's close button sends.
  bool request_close() {
    auto w = window();
    if (!w) return false;
    XEvent event{};
    // The message asks the window to close and leaves the decision to the program, which may hide
    // the window or quit. XDestroyWindow or a kill would pass that decision by.
    event.xclient.type = ClientMessage;
    event.xclient.window = *w;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, *w, False, NoEventMask, &event);
    // Without the flush the request could stay in Xlib's buffer while the test waits for its
    // effect. True means only that the message was sent.
    XFlush(x_);
    return true;
  }
  // Saves the whole screen as a PNG once something is drawn on it (the
  // page paints a little after its text is there).
  bool screenshot(const std::filesystem::path& file) const {
    // Each try takes a new picture and counts its different colours, as a screen with nothing
    // drawn has very few. More than 16 counts as drawn. The file of the last try stays in place,
    // also when the result is false.
    return eventually([&] {
      Child shot({"import", "-display", display_, "-window", "root", file.string()}, env());
      if (shot.wait_exit(20s) != 0) return false;
      Child colours({"identify", "-format", "%k\n", file.string()}, env());
      auto count = colours.wait_line("", 20s);
      // The leading "0" keeps std::stoi from throwing on an empty line: "" reads as 0, and "37"
      // becomes "037", which is still 37 in base ten.
      return count && std::stoi("0" + *count) > 16;
    });
  }

 private:
  // A child gets these variables and nothing else of the test's own environment but PATH and the
  // sanitizer options. So the display, bus and settings of the person who runs the tests do not
  // reach it. GDK_BACKEND keeps GTK on X11, where this class looks for the window, and
  // LIBGL_ALWAYS_SOFTWARE has Mesa draw without a graphics card.
  std::vector<std::string> base_env() const {
    const auto& h = home_.path();
    std::vector<std::string> env = {
        "HOME=" + h.string(),
        "XDG_RUNTIME_DIR=" + (h / "run").string(),
        "XDG_CONFIG_HOME=" + (h / "config").string(),
        "XDG_DATA_HOME=" + (h / "data").string(),
        "XDG_CACHE_HOME=" + (h / "cache").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
    };
    // Passed on only when set, so that an instrumented program follows the same sanitizer options
    // as the test run.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // Declared first and so destroyed last: the two servers, whose environment names folders in it,
  // are ended before it goes.
  ScratchDir home_;
  std::unique_ptr<Child> x_server_;
  std::unique_ptr<Child> bus_;
  std::string display_;
  std::string bus_address_;
  // Null until window() first needs it.
  Display* x_ = nullptr;
};

// A StatusNotifier host on the desktop's bus, as a panel would be: it owns
// the watcher's name, takes items' registrations, and clicks them.
class TrayHost {
 public:
  // Returns once the name is owned, the attempt has failed or 10 s are over, so a program started
  // afterwards can find the host. The result is not reported here: tests check owned().
  explicit TrayHost(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return owned_ || failed_; });
  }
  // loop_ stays null when the bus could not be reached, and then run() has returned by itself.
  // Otherwise the quit makes run() release its bus objects before the join returns.
  ~TrayHost() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds patience = 15s) {
    // Name and path are stored together under the lock, so a name that is not empty has its path
    // beside it.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return !item_name_.empty(); });
    if (item_name_.empty()) return std::nullopt;
    return std::pair{item_name_, item_path_};
  }

  // A left click on the icon.
  bool activate() {
    auto it = item();
    if (!it) return false;
    // The two numbers are the place of the click on the screen.
    return call(it->first, it->second, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
  }

  // Chooses the menu item with this label.
  bool choose(const std::string& label) {
    // Goes the way a panel does: read the item's Menu property for the menu's object path, fetch
    // the menu's layout, find the entry by its label and send that entry a click. Only the top
    // level is searched. It gives false when a step fails or no label matches, so a test can
    // repeat it until the menu is there.
    auto it = item();
    if (!it) return false;
    GVariant* menu = call_value(it->first, it->second, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return false;
    GVariant* inner = nullptr;
    // Get answers with the value wrapped in a variant, so the object path has to be unpacked once
    // more.
    g_variant_get(menu, "(v)", &inner);
    const std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty list of names
    // asks for all properties.
    GVariant* layout = call_value(it->first, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    std::optional<int> id;
    // The answer is (revision, (id, properties, children)): index 1 is the root entry, and index 2
    // of that is its list of children.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !id; ++i) {
      // The children are variants inside the array, so two references are taken for each entry,
      // and both are dropped at the end of the turn.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 child_id = 0;
      GVariant* properties = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &child_id, &properties, &grandchildren);
      const char* text = nullptr;
      // `text` points into `properties`, so the comparison has to come before the unref below. An
      // entry without a label, such as a separator, is passed over.
      if (g_variant_lookup(properties, "label", "&s", &text) && label == text) id = child_id;
      g_variant_unref(properties);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) return false;
    // True means that the program answered the click. A program that ends on it may not, so
    // callers that choose "Quit" ignore the result and look at the exit code.
    return call(it->first, menu_path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  void run() {
    // GDBus delivers calls and name changes to the context that is the thread's default at
    // registration. Without a context of its own this thread would leave them to the global one,
    // which nothing here runs.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Connects by address, because the usual shared session bus is the one named in the test
    // program's own environment, not the desktop's.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
      return;
    }
    // Stored before the loop runs a callback. item() gives out a name only after a callback has
    // stored one, so the clicking calls find the connection set.
    bus_ = bus;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
    // The object is there before the name is asked for, so whoever sees the name owned finds its
    // methods and properties answering.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The first callback reports the name as owned, the second that it was lost or could not be
    // had. Both wake the constructor. The plus turns each lambda into the plain function pointer
    // that the C interface takes.
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
          self->changed_.notify_all();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          std::lock_guard lock(self->mutex_);
          self->failed_ = true;
          self->changed_.notify_all();
        },
        this, nullptr);
    loop_ = g_main_loop_new(context, FALSE);
    // Blocks here until the destructor quits the loop. The clean-up below runs on the same thread,
    // with the name given up before the connection is released.
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* path = nullptr;
      g_variant_get(parameters, "(&s)", &path);
      std::lock_guard lock(self->mutex_);
      // The first item stays the one the host clicks.
      if (!self->item_name_.empty()) return g_dbus_method_invocation_return_value(invocation, nullptr);
      self->item_name_ = sender;
      // An item may register with an object path or with a bus name. "/a/b" is kept as the path,
      // while ":1.7" gives the customary "/StatusNotifierItem". The bus name is taken from the
      // sender in either case, not from the argument.
      self->item_path_ = path[0] == '/' ? path : "/StatusNotifierItem";
      self->changed_.notify_all();
    }
    // RegisterStatusNotifierHost ends here too. A call has to be answered, or its caller would
    // wait until its own timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    // True tells a program that asks that a panel is there to show its icon. The last return
    // answers the one property left, the list of registered items, with an empty list.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  // Blocks the calling thread for up to 5 s, while the loop thread goes on answering the program.
  // It takes over the floating `parameters`; the caller has to unref the answer, which is null on
  // an error or timeout.
  GVariant* call_value(const std::string& name, const std::string& path, const char* interface,
                       const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  bool call(const std::string& name, const std::string& path, const char* interface, const char* method,
            GVariant* parameters) {
    GVariant* answer = call_value(name, path, interface, method, parameters);
    if (answer) g_variant_unref(answer);
    return answer != nullptr;
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  // Set when the bus could not be reached or the name was not to be had; it only ends the
  // constructor's wait early.
  bool failed_ = false;
  // Empty until the first item registers, and then left as it is. Guarded by mutex_, as are the
  // path and the two flags above.
  std::string item_name_;
  std::string item_path_;
};

// Covers the whole way of the plain window: what setup decided, the size and icon as X reports
// them, the page's own findings as one line of JSON, and a close that ends the process.
TEST(Window, WithoutATrayItIsShownServesThePageAndACloseQuits) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  // --minimized asks for no window only when a tray exists.
  auto probe = desktop.start_probe({"--minimized"});
  ASSERT_TRUE(probe->started());
  EXPECT_EQ(probe->wait_line("probe: setup"), "probe: setup tray=0 shown=1");
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  EXPECT_EQ(desktop.size(), std::pair(1200, 760));
  EXPECT_EQ(desktop.minimum_size(), std::pair(900, 600));
  EXPECT_GT(desktop.icon_width(), 0);

  // The page's probe: the shell object, commands, events, pictures, policy.
  auto result = probe->wait_line("page: result ");
  ASSERT_TRUE(result) << testing::PrintToString(probe->lines());
  // What follows the prefix on the line is JSON, compared key by key below.
  const auto out = nlohmann::json::parse(result->substr(std::string("page: result ").size()));
  EXPECT_EQ(out["keys"], nlohmann::json({"invoke", "listen", "pickFolder", "schemeUrl", "version"}));
  EXPECT_EQ(out["version"], "0.1.0");
  EXPECT_EQ(out["echo"], nlohmann::json::parse(R"({"ok":{"a":[1,"x"],"b":null}})"));
  EXPECT_EQ(out["failure"], nlohmann::json::parse(R"({"rejected":{"code":"io","message":"it failed"}})"));
  EXPECT_TRUE(out["unknown"]["rejected"].is_string());
  EXPECT_EQ(out["bad"], nlohmann::json(std::vector<std::string>(8, "refused")));
  EXPECT_EQ(out["order"], nlohmann::json({"echo", "slow"}));  // answers in the order they finish
  // Of the shell's own operations the page reaches only the folder picker.
  EXPECT_EQ(out["shellOps"], nlohmann::json(std::vector<std::string>(5, "refused")));
  EXPECT_EQ(out["events"], nlohmann::json::parse(R"([{"kind":"hello","text":"</script>\"\u2028'"}])"));
  EXPECT_EQ(out["picture"], 256);
  EXPECT_EQ(out["missing"], "error");
  EXPECT_EQ(out["popup"], true);
  EXPECT_EQ(out["inline"], "blocked");  // the policy came with the page
  EXPECT_EQ(out["location"], "korvane://localhost/index.html");
  EXPECT_EQ(probe->wait_line("page: still "), "page: still korvane://localhost/index.html");
  // The slash reaches the scheme handler still written as %2F. The short wait is enough because
  // the page has already reported its results.
  EXPECT_TRUE(probe->wait_line("probe: scheme /picture%2F" + std::string(64, 'a'), 1s));
  EXPECT_TRUE(probe->wait_line("page: expected violation script-src", 1s));
  // The violation the probe provokes is printed as "page: expected violation", which neither
  // prefix matches, so only unplanned ones fail here.
  for (const auto& line : probe->lines()) {
    EXPECT_FALSE(line.starts_with("page: violation") || line.starts_with("page: error")) << line;
  }

  ASSERT_TRUE(desktop.request_close());
  EXPECT_TRUE(probe->wait_line("probe: closing", 10s));
  EXPECT_EQ(probe->wait_exit(), 0);
}

// The counterpart with a tray: the same --minimized now leaves the window hidden, the icon and the
// menu bring it back, and only Quit ends the process.
TEST(Window, WithATrayMinimizedStaysHiddenCloseHidesAndQuitEnds) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  TrayHost host(desktop.bus_address());
  ASSERT_TRUE(host.owned());
  auto probe = desktop.start_probe({"--minimized"});
  EXPECT_EQ(probe->wait_line("probe: setup"), "probe: setup tray=1 shown=0");
  ASSERT_TRUE(host.item());
  // The page runs while the window stays hidden.
  ASSERT_TRUE(probe->wait_line("page: result "));
  EXPECT_FALSE(desktop.window_viewable());

  ASSERT_TRUE(host.activate());
  EXPECT_TRUE(probe->wait_line("probe: left click", 10s));
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));

  // Counted before the close, so that only a "probe: hidden" line printed after it will do.
  size_t seen = probe->line_count();
  ASSERT_TRUE(desktop.request_close());
  EXPECT_TRUE(probe->wait_line("probe: hidden", 10s, seen));
  EXPECT_TRUE(eventually([&] { return !desktop.window_viewable(); }));
  // No exit code after 300 ms: the close hid the window and left the process running.
  EXPECT_FALSE(probe->wait_exit(300ms));

  // Repeated, since choose() gives false as long as the menu does not answer with this label.
  ASSERT_TRUE(eventually([&] { return host.choose("Open Korvane"); }));
  EXPECT_TRUE(probe->wait_line("probe: menu open", 10s));
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  // The program may end before its menu answers the click.
  host.choose("Quit");
  EXPECT_TRUE(probe->wait_line("probe: menu quit", 10s));
  EXPECT_TRUE(probe->wait_line("probe: exit", 10s));
  EXPECT_EQ(probe->wait_exit(), 0);
}

// The first start is hidden in the tray, so a viewable window can only come from the second
// start's report to it.
TEST(Window, ASecondStartShowsTheFirstWindowAndEndsWithZero) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  TrayHost host(desktop.bus_address());
  auto first = desktop.start_probe({"--minimized", "--no-probe"});
  EXPECT_EQ(first->wait_line("probe: setup"), "probe: setup tray=1 shown=0");
  EXPECT_FALSE(desktop.window_viewable());

  auto second = desktop.start_probe({"--minimized", "--no-probe"});
  EXPECT_EQ(second->wait_exit(), 0);
  // The second process has ended and its output with it, so this wait can end without using up its
  // time.
  EXPECT_FALSE(second->wait_line("probe: setup", 100ms));
  EXPECT_TRUE(first->wait_line("probe: second start", 10s));
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));

  // Without the guard (a custom data folder) a start runs on its own.
  auto beside = desktop.start_probe({"--no-guard", "--no-probe"});
  EXPECT_TRUE(beside->wait_line("probe: setup"));
  // The host keeps the item that registered first, so this ends `first` even if `beside` has an
  // icon too. `beside` is still running and is killed when its Child is dropped.
  host.choose("Quit");
  EXPECT_EQ(first->wait_exit(), 0);
}

// The program's page lines: every policy violation and error it reported.
std::vector<std::string> page_faults(Child& program) {
  std::vector<std::string> faults;
  for (const auto& line : program.lines()) {
    if (line.starts_with("page: violation") || line.starts_with("page: error")) faults.push_back(line);
  }
  return faults;
}

TEST(Program, AgainstTheServiceThePageLoadsCleanAndCommandsAndEventsReachIt) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  // Declared before the program and so dropped after it: the service is there for the program's
  // whole life. Its standard input is held open for as long.
  Child service({KORVANE_FAKE_SERVICE}, desktop.env(), true);
  // The service prints whole NAME=value lines, which are handed to the program unchanged as
  // environment entries.
  auto url = service.wait_line("KORVANE_SERVICE=", 20s);
  auto keys = service.wait_line("KORVANE_PUBLISH_KEYS=", 20s);
  ASSERT_TRUE(url && keys);
  auto program = desktop.start_program({*url, *keys, "KORVANE_DATA_DIR=" + (desktop.home() / "korvane").string()});
  EXPECT_TRUE(program->wait_text("Welcome to Korvane")) << testing::PrintToString(program->lines());
  auto queue = program->wait_line("page: queue ");
  ASSERT_TRUE(queue);
  // 12 is the length of "page: queue ", so what is left is the JSON alone.
  EXPECT_TRUE(nlohmann::json::parse(queue->substr(12)).is_object()) << *queue;
  EXPECT_TRUE(program->wait_line(R"(page: core {"event":"queue")", 10s));
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  EXPECT_EQ(page_faults(*program), std::vector<std::string>{});

  // Without a tray a close ends the program.
  ASSERT_TRUE(desktop.request_close());
  EXPECT_EQ(program->wait_exit(), 0);
}

TEST(Program, AnUnreachableServiceShowsTheConnectingScreenAndCachedPictures) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  const auto data = desktop.home() / "korvane";
  std::filesystem::create_directories(data / "data" / "cache" / "pictures");
  // The picture is put into the cache before the program starts. With no service to fetch it from,
  // the width of 256 reported below can only come from this file.
  std::filesystem::copy_file(KORVANE_WINDOW_ICON, data / "data" / "cache" / "pictures" / (std::string(64, 'c') + ".png"));
  // Nothing listens on this port, so a connection is refused at once and the test need not wait
  // for a network timeout.
  auto program = desktop.start_program({"KORVANE_SERVICE=http://127.0.0.1:" + std::to_string(closed_loopback_port()),
                                        "KORVANE_DATA_DIR=" + data.string()});
  EXPECT_TRUE(program->wait_text("Connecting to Korvane")) << testing::PrintToString(program->lines());
  EXPECT_EQ(program->wait_line("page: picture "), "page: picture 256");
  EXPECT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  EXPECT_EQ(page_faults(*program), std::vector<std::string>{});
  // For a person to look at: the connecting screen as the window shows it.
  EXPECT_TRUE(desktop.screenshot(KORVANE_SCREENSHOT_DIR "/window-connecting.png"));
}

TEST(Program, TheWindowIsDarkFromItsFirstFrameUntilThePagePaints) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  auto program = desktop.start_program({"KORVANE_SERVICE=http://127.0.0.1:" + std::to_string(closed_loopback_port()),
                                        "KORVANE_DATA_DIR=" + (desktop.home() / "korvane").string()});
  // As soon as the window maps, and then every 20 ms until the page has
  // painted its card (--panel, #161920): no frame before it shows a light
  // pixel, and the painted page is dark but for its text.
  std::optional<Frame> frame;
  // Looks every 2 ms, far more often than eventually() does, so as to catch the window as soon as
  // it is mapped.
  for (auto deadline = Clock::now() + 30s; !frame && Clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
    frame = desktop.grab();
  }
  ASSERT_TRUE(frame) << testing::PrintToString(program->lines());
  EXPECT_TRUE(desktop.save(*frame, KORVANE_SCREENSHOT_DIR "/window-first-frame.png"));
  std::vector<std::pair<int, size_t>> light_frames;
  int frames = 0;
  bool painted = false;
  std::optional<Frame> before;
  for (auto next = Clock::now(); Clock::now() < next + 30s && !painted; next += 20ms) {
    // No frame means that the window went away or could not be read; the loop ends and `painted`
    // stays false.
    if (!frame) break;
    ++frames;
    // 5000 pixels of exactly the card's colour count as painted, so a few stray pixels of it do
    // not end the watch early.
    if (frame->pixels_of(0x16, 0x19, 0x20) >= 5000) {
      painted = true;
      // Light pixels must stay under a twentieth of the frame: of 1200 by 760, which is 912000
      // pixels, fewer than 45600. That leaves room for the text.
      EXPECT_LT(frame->light_pixels() * 20, frame->rgb.size() / 3) << "the painted page is mostly light";
      EXPECT_TRUE(desktop.save(*frame, KORVANE_SCREENSHOT_DIR "/window-first-paint.png"));
      if (before) {
        EXPECT_TRUE(desktop.save(*before, KORVANE_SCREENSHOT_DIR "/window-before-page.png"));
      }
      break;
    }
    if (size_t light = frame->light_pixels()) light_frames.emplace_back(frames, light);
    std::this_thread::sleep_until(next + 20ms);
    // Keeps the last frame seen before the paint, so that it can be saved for comparison when the
    // next one turns out to be painted.
    before = std::move(frame);
    frame = desktop.grab();
  }
  EXPECT_TRUE(painted) << "the page did not paint within 30 s of the window's mapping";
  // Compared with an empty list, and not only counted, so that a failure prints which frames were
  // light and by how many pixels.
  EXPECT_EQ(light_frames, (std::vector<std::pair<int, size_t>>{})) << "(frame, light pixels) among " << frames << " frames";
  RecordProperty("frames_before_the_page", frames - 1);
  EXPECT_TRUE(program->wait_text("Connecting to Korvane"));
  EXPECT_EQ(page_faults(*program), std::vector<std::string>{});
}

TEST(Window, AQuitEndsTheProcessWithZeroWhileWorkIgnoresTheEnd) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  auto probe = desktop.start_probe({"--busy-at-exit", "--no-probe"});
  ASSERT_TRUE(probe->wait_line("probe: setup"));
  ASSERT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  // The time from here is printed for the reader of the log; what the test demands is an exit
  // within the 20 s wait below.
  const auto asked = Clock::now();
  ASSERT_TRUE(desktop.request_close());
  EXPECT_TRUE(probe->wait_line("probe: exit", 10s));
  // Its thread would keep a clean end waiting for ever, and would use the
  // shell after it was gone; the end neither waits nor destroys.
  EXPECT_EQ(probe->wait_exit(20s), 0);
  std::printf("quit with work that never ends: process ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
}

TEST(Window, ARestartStartsTheProgramAgainAndHandsTheGuardOn) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  auto probe = desktop.start_probe({"--restart-once", "--no-probe"});
  // The restart replaces the program inside the same process, so the pid and the output pipe stay
  // valid and this Child goes on reading the new run's lines.
  ASSERT_TRUE(probe->wait_line("probe: exit"));
  const size_t before = probe->line_count();
  // The same process runs the program file again with the same arguments.
  ASSERT_TRUE(probe->wait_line("probe: setup", 20s, before)) << testing::PrintToString(probe->lines());
  // A start that is turned away with 0 shows that the restarted program holds the guard again.
  auto second = desktop.start_probe({"--no-probe"});
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_TRUE(probe->wait_line("probe: second start", 10s));
  ASSERT_TRUE(desktop.request_close());
  EXPECT_EQ(probe->wait_exit(), 0);
}

TEST(Program, WithoutADisplayTheWindowCannotBeBuiltAndTheProgramEndsWith101) {
  ScratchDir home;
  std::filesystem::create_directory(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // No DISPLAY is given, and GDK_BACKEND rules out another backend. Standard error is collected
  // with the output, so the message is found on either stream.
  Child program({KORVANE_PAGE_PROBE},
                {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                 "KORVANE_DATA_DIR=" + (home.path() / "korvane").string(), "GDK_BACKEND=x11"},
                false, true);
  EXPECT_EQ(program.wait_exit(), 101);
  EXPECT_TRUE(program.wait_line("the launcher window: ", 5s)) << testing::PrintToString(program.lines());
}

TEST(Program, WithTheDefaultDataFolderASecondStartHandsOverAndEndsWithZero) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  const std::string service = "KORVANE_SERVICE=http://127.0.0.1:" + std::to_string(closed_loopback_port());
  // No KORVANE_DATA_DIR here, unlike the other tests: with a data folder of its own a start would
  // not hand over to the first.
  auto first = desktop.start_program({service});
  ASSERT_TRUE(first->wait_text("Connecting to Korvane")) << testing::PrintToString(first->lines());
  auto second = desktop.start_program({service});
  EXPECT_EQ(second->wait_exit(), 0);
  // Even one line would fail this: the second start has to hand over before its page or anything
  // else prints.
  EXPECT_EQ(second->lines(), std::vector<std::string>{});
  EXPECT_FALSE(first->wait_exit(200ms));
  EXPECT_TRUE(desktop.window_viewable());
  ASSERT_TRUE(desktop.request_close());
  EXPECT_EQ(first->wait_exit(), 0);
}

TEST(Program, QuitWithAnUpdateWaitingInstallsItAndTheNextStartRunsTheNewFile) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  TrayHost host(desktop.bus_address());
  ASSERT_TRUE(host.owned());
  // The portable install, and a newer build offered over HTTPS, signed.
  const auto home = desktop.home();
  std::filesystem::create_directories(home / "opt" / "korvane");
  const auto installed = home / "opt" / "korvane" / "korvane";
  // Works on a copy, because the update overwrites the file it was started from.
  std::filesystem::copy_file(KORVANE_PORTABLE_PROBE, installed);
  std::filesystem::create_directories(home / "offer");
  const auto offered = home / "offer" / "korvane";
  std::filesystem::copy_file(KORVANE_PORTABLE_PROBE_NEXT, offered);
  MinisignKey key(home / "keys");
  ASSERT_TRUE(key.ok());
  // The signature covers the offered file, and its trusted comment names 0.2.0, the version the
  // page is expected to report as ready.
  const std::string signature = key.sign(offered, update_trusted_comment("0.2.0"));
  ASSERT_FALSE(signature.empty());
  write_file_text(home / "offer" / "korvane.minisig", signature);
  Child service({KORVANE_FAKE_SERVICE, "--tls", (home / "tls").string(), "--launcher-update", offered.string()},
                desktop.env(), true);
  auto url = service.wait_line("KORVANE_SERVICE=https://", 20s);
  auto keys = service.wait_line("KORVANE_PUBLISH_KEYS=", 20s);
  ASSERT_TRUE(url && keys);
  auto env = desktop.env();
  env.insert(env.end(), {*url, *keys, "KORVANE_UPDATER_KEY=" + key.public_key_text()});
  // The service's certificate comes from an authority made for the test, so the program has to be
  // told of it. The same arguments serve for both starts.
  const std::vector<std::string> argv = {installed.string(), "--extra-ca", (home / "tls" / "ca.pem").string()};

  auto program = std::make_unique<Child>(argv, env);
  ASSERT_TRUE(program->wait_line("page: version 0.1.0")) << testing::PrintToString(program->lines());
  ASSERT_TRUE(program->wait_line(R"(page: update {"state":"ready","version":"0.2.0")", 120s))
      << testing::PrintToString(program->lines());
  ASSERT_TRUE(host.item());
  host.choose("Quit");
  EXPECT_EQ(program->wait_exit(), 0);
  // Compares the whole contents, so a file written only in part would fail too.
  EXPECT_EQ(read_file_text(installed), read_file_text(KORVANE_PORTABLE_PROBE_NEXT));
  // Installed on the way out: no restart was asked for, so no marker.
  EXPECT_FALSE(std::filesystem::exists(home / "config" / "korvane" / "show-on-start"));

  // The same path and arguments as before: the version that the page prints now comes from the
  // replaced file.
  auto next = std::make_unique<Child>(argv, env);
  EXPECT_TRUE(next->wait_line("page: version 0.2.0")) << testing::PrintToString(next->lines());
  EXPECT_EQ(page_faults(*next), std::vector<std::string>{});
}

// ---- Quit quits at once ----

// What runs when the person quits.
enum class Busy { download, verify, stalled_catalog };

// One combination of a way to quit and the work running at that moment. GoogleTest finds PrintTo
// by its argument type and shows the name instead of the raw bytes.
struct QuitCase {
  const char* name;
  bool tray;  // Quit from the tray menu; else a close of the window without a tray
  Busy busy;
  friend void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }
};

// The fixed seed gives the same bytes in each run, and another seed gives another file. So
// data.bin differs between 1.0 (seed 1) and 2.0 (seed 2) and has to be fetched anew.
std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The program against a service in this process, after the command harness
// made a profile and installed the game `big` 1.0 into the same data folder.
class Quit : public ::testing::TestWithParam<QuitCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ready());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.publish({{"run.sh", "#!/bin/sh\nexit 0\n", true},
                                 {"data.bin", random_bytes(kLarge, 1)},
                                 {"zeros.bin", std::string(kZeros, '\0')}},
                                {.game = "big", .version = "1.0", .exe = "run.sh"}));
    // The harness works on the data folder that the program will use. It is therefore closed and
    // waited for before SetUp returns, so that two processes do not hold the folder at once.
    app::testing::Harness harness({}, harness_env());
    ASSERT_TRUE(harness.started());
    auto joined = harness.reply(harness.command("register", {{"invite", service.add_invite()}, {"username", "player1"}}));
    ASSERT_TRUE(joined && joined->contains("ok")) << joined->dump();
    harness.reply(harness.command("refresh_catalog"));
    ASSERT_TRUE(harness.reply(harness.command("install", {{"game", "big"}})));
    // The reply to the command is not taken as the end of the install; the "installed" event is.
    ASSERT_TRUE(harness.wait_for([](const app::testing::Json& j) {
      return j.value("event", "") == "core" && j["payload"]["event"] == "installed";
    }, 60s));
    harness.close_input();
    ASSERT_EQ(harness.wait_exit(), 0);
  }

  std::vector<std::string> program_env() const {
    return {"KORVANE_SERVICE=" + service.base_url(),
            "KORVANE_PUBLISH_KEYS=" + service.publisher_key().public_key_text(),
            "KORVANE_DATA_DIR=" + data_dir().string()};
  }
  std::map<std::string, std::optional<std::string>> harness_env() const {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& entry : desktop.env()) {
      // Splits at the first "=" only, since values may hold more of them: a bus address such as
      // "unix:path=/tmp/x" stays whole.
      const size_t equals = entry.find('=');
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    // Comes second, so the program's own settings win over a desktop variable of the same name.
    for (const auto& entry : program_env()) {
      const size_t equals = entry.find('=');
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return env;
  }
  std::filesystem::path data_dir() const { return desktop.home() / "korvane"; }
  std::filesystem::path install() const { return data_dir() / "library" / "big"; }

  // 3145728 bytes, 48 times the rate of 65536 that the tests set for a slow transfer, so the
  // transfer is still under way when the quit comes.
  static constexpr size_t kLarge = size_t{3} << 20;
  static constexpr size_t kZeros = size_t{64} << 20;
  Desktop desktop;
  tools::FakeService service{tools::FakeServiceOptions{.threads = 32}};
};

TEST_P(Quit, EndsTheProgramAtOnceWithZeroAndTheNextStartResumes) {
  const QuitCase& c = GetParam();
  std::vector<std::string> env = program_env();
  std::string update_blob;
  // The faults are added only now, after SetUp's install, which therefore ran at full speed.
  switch (c.busy) {
    case Busy::download: {
      // An update whose one large file crawls in.
      auto update = service.publish({{"run.sh", "#!/bin/sh\nexit 0\n", true},
                                     {"data.bin", random_bytes(kLarge, 2)},
                                     {"zeros.bin", std::string(kZeros, '\0')}},
                                    {.game = "big", .version = "2.0", .exe = "run.sh"});
      ASSERT_TRUE(update);
      // Blobs are named by their SHA-256, so the hash of data.bin leads to its partial file and to
      // its requests in the log.
      for (const auto& file : update->files) {
        if (file.path == "data.bin") update_blob = file.sha256;
      }
      ASSERT_TRUE(update->blobs.contains(update_blob));
      service.add_fault("/v1/blobs/", {.rate = 64 << 10});
      break;
    }
    case Busy::verify: {
      // One damaged file, whose repair crawls in.
      const auto damaged = install() / "versions" / "1.0" / "data.bin";
      std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(1000);
      // Inverting all bits gives a different byte whatever was there, for example 0x0f becomes
      // 0xf0, and the file keeps its size. Reading moved the position on, hence the second seek.
      const char byte = static_cast<char>(~file.get());
      file.seekp(1000);
      file.put(byte);
      file.close();
      // Checked after the close, so that a failed last write is noticed too.
      ASSERT_TRUE(file);
      service.add_fault("/v1/blobs/", {.rate = 64 << 10});
      // Tells the page to call verify by itself. The page would print "page: invoked verify" after
      // it, which the check after the quit looks for.
      env.push_back(R"(KORVANE_PROBE_INVOKE=[["verify",{"game":"big"}]])");
      break;
    }
    case Busy::stalled_catalog:
      // Longer than the 30 s the test waits for the end, so a quit that waited for this answer
      // could not pass.
      service.add_fault("/v1/catalog", {.stall = 120s});
      break;
  }
  std::unique_ptr<TrayHost> host;
  if (c.tray) {
    host = std::make_unique<TrayHost>(desktop.bus_address());
    ASSERT_TRUE(host->owned());
  }
  auto program = desktop.start_program(env);
  ASSERT_TRUE(program->wait_line("page: queue ")) << testing::PrintToString(program->lines());
  ASSERT_TRUE(eventually([&] { return desktop.window_viewable(); }));
  // update_blob is set in the download case only, and only that case uses this path.
  const auto partial = install() / "downloads" / (update_blob + ".part");
  switch (c.busy) {
    case Busy::download:
      // Some of the update's bytes have arrived.
      ASSERT_TRUE(eventually([&] {
        // The file may not exist yet. The error_code form reports that instead of throwing, and
        // the test looks again.
        std::error_code ignored;
        const auto size = std::filesystem::file_size(partial, ignored);
        return !ignored && size > 0;
      }, 60s)) << testing::PrintToString(program->lines());
      break;
    case Busy::verify:
      ASSERT_TRUE(program->wait_line(R"(page: core {"event":"progress","game":"big")", 60s))
          << testing::PrintToString(program->lines());
      break;
    case Busy::stalled_catalog:
      ASSERT_TRUE(eventually([&] {
        // A status of 0 is taken as a request that has arrived and has no answer yet, which is the
        // state the quit has to meet.
        auto asked = service.requests("/v1/catalog");
        return !asked.empty() && asked.back().status == 0;
      }));
      break;
  }
  if (c.tray) {
    // Waits for the icon before the clock starts, so that a slow registration is not measured as
    // part of the quit.
    ASSERT_TRUE(host->item());
  }

  const auto asked = Clock::now();
  if (c.tray) {
    // The program may end before its menu answers the click.
    host->choose("Quit");
  } else {
    ASSERT_TRUE(desktop.request_close());
  }
  std::optional<Clock::time_point> hidden;
  std::optional<int> code;
  // Each turn looks at the window and then at the process. The short wait_exit sets the pace, so
  // the printed times are exact to some tens of milliseconds.
  while (!code && Clock::now() - asked < 30s) {
    if (!hidden && !desktop.window_viewable()) hidden = Clock::now();
    code = program->wait_exit(10ms);
  }
  const auto ended = Clock::now();
  auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count());
  };
  // A window still seen at the last look went with the process.
  if (code && !hidden) hidden = ended;
  std::printf("quit (%s): window gone after %s ms, process ended after %s ms\n", c.name,
              hidden ? std::to_string(ms(*hidden)).c_str() : "(never)",
              code ? std::to_string(ms(ended)).c_str() : "(not within 30 s)");
  // An empty `code` differs from 0 as well, so a program that never ended fails here too.
  ASSERT_EQ(code, 0) << "still running 30 s after the quit";
  // Generous: the figure that counts is the one printed.
  EXPECT_LT(ended - asked, 10s);
  EXPECT_FALSE(program->wait_line("page: invoked verify", 0ms)) << "the verify was awaited";

  // The other two cases leave no partial file to resume from.
  if (c.busy != Busy::download) return;
  // The cancelled download left what an interrupted one leaves: the partial
  // blob and the staging record; the next start takes the update up again
  // from there.
  ASSERT_TRUE(std::filesystem::exists(partial));
  // Read before the next start adds to the file, as the resumed request must begin at exactly this
  // byte.
  const uintmax_t kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(std::filesystem::exists(install() / "staging.json"));
  service.clear_faults();
  // Empties the log, so the requests counted at the end all come from the next start. The rate
  // limit is lifted so that it can finish within its 60 s.
  service.clear_log();
  app::testing::Harness again({}, harness_env());
  ASSERT_TRUE(again.wait_for([](const app::testing::Json& j) {
    return j.value("event", "") == "core" && j["payload"]["event"] == "installed";
  }, 60s)) << "the update did not resume";
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
  // Fewer bytes fetched than the blob holds, in one request after the kept ones.
  const auto resumed = service.requests("/v1/blobs/" + update_blob);
  // One request for the rest and no second one from the start. With 131072 bytes kept it asks for
  // "bytes=131072-" and is served 3014656 bytes, fewer than the whole 3145728.
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].range(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_LT(resumed[0].bytes_served, kLarge);
}

// Both ways to quit against each of the three kinds of work, each as a test with a fresh desktop
// and service.
INSTANTIATE_TEST_SUITE_P(
    DuringWork, Quit,
    ::testing::Values(QuitCase{"tray, download", true, Busy::download},
                      QuitCase{"close, download", false, Busy::download},
                      QuitCase{"tray, verify", true, Busy::verify},
                      QuitCase{"close, verify", false, Busy::verify},
                      QuitCase{"tray, stalled catalog", true, Busy::stalled_catalog},
                      QuitCase{"close, stalled catalog", false, Busy::stalled_catalog}),
    [](const ::testing::TestParamInfo<QuitCase>& info) {
      // GoogleTest allows only letters, digits and underscores here, so "tray, stalled catalog"
      // becomes "traystalledcatalog". The names have to stay different once commas and spaces are
      // gone.
      std::string name = info.param.name;
      std::erase_if(name, [](char ch) { return ch == ',' || ch == ' '; });
      return name;
    });

}  // namespace
}  // namespace korvane
