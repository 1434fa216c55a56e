// korvane-commands: the desktop application's logic behind a window shell
// that has no window, speaking JSON lines. It runs the real start-up (the
// same environment, the same setup) and answers, one line each:
//   in:  {"id":N,"cmd":"<name>","args":{...}}   a command of the page
//        {"id":N,"krvn":"<path as the page sends it>"}   a picture request
//        {"window":"focus"} / {"window":"close"}   window events
//        {"id":N,"pad":K}   answers {"id":N,"ok":"<K bytes>"} at once: the
//                          transport alone, for benchmarks of large answers
//   out: {"id":N,"ok":<answer>} / {"id":N,"error":{"code":..,"message":..}}
//        {"id":N,"rejected":"<text>"}   the shell's own refusal
//        {"id":N,"status":..,"content_type":..,"cache_control":..,"size":..,"sha256":..}
//        {"event":"core"|"update","payload":<json>}   events to the page
//        {"shell":"<operation>",...}   what the window shell was asked to do
// Options: --minimized (as the program), --with-tray (a tray exists),
// --update-period-ms N (the update loop's wait), --program-file PATH (runs
// as the portable build installed there: the self-updater replaces that
// file), --extra-ca FILE (an authority the HTTP clients trust). Tray events:
// {"tray":"open"}, {"tray":"quit"} (the menu) and {"tray":"click"}. At the end of input it
// waits for the answers still running and exits 0; after a quit, a restart
// or a close that ends the program, it cancels what still runs, as the
// program does, and exits with that code. A refused line
// is answered under its id when the id could be read. A bad option is a
// usage error (exit 2). Standard output carries the answers alone: what a
// started game prints goes to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/headless_shell.h"
#include "app/raw_json.h"
#include "app/context/context.h"
#include "app/updates.h"
#include "platform/package_marker.h"
#include "proto/hash.h"

using namespace korvane;
using namespace korvane::app;

namespace {

std::string json_text(std::string_view text) {
  json::Writer w(false);
  w.string(text);
  return std::move(w.out());
}

// The line in one piece, sized once: an answer may be hundreds of kilobytes.
std::string line_of(std::string_view id, std::string_view member, std::string_view value) {
  std::string line;
  line.reserve(id.size() + member.size() + value.size() + 12);
  line.append("{\"id\":").append(id).append(",\"").append(member).append("\":").append(value).append("}");
  return line;
}

std::string reply_line(const std::string& id, const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::ok:
      return line_of(id, "ok", reply.body);
    case CommandReply::Kind::error:
      return line_of(id, "error", reply.body);
    case CommandReply::Kind::rejected:
      return line_of(id, "rejected", json_text(reply.body));
  }
  return {};
}

std::string scheme_line(const std::string& id, const SchemeResponse& response) {
  return "{\"id\":" + id + ",\"status\":" + std::to_string(response.status) +
         ",\"content_type\":" + json_text(response.content_type) +
         ",\"cache_control\":" + json_text(response.cache_control) +
         ",\"size\":" + std::to_string(response.body.size()) +
         ",\"sha256\":" + json_text(sha256_hex(response.body)) + "}";
}

// A member's text as a plain string, or none.
std::optional<std::string> string_member(const RawMembers& members, const char* name) {
  auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  auto text = json::from_json<std::string>(found->second.text);
  if (!text) return std::nullopt;
  return *text;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "korvane-commands: %s\n"
               "usage: korvane-commands [--minimized] [--with-tray] [--update-period-ms N] "
               "[--program-file PATH] [--extra-ca FILE]\n",
               why.c_str());
  return 2;
}

// A whole number of milliseconds, 0 or more.
std::optional<Duration> milliseconds_of(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// The answers get a stream of their own, a copy of standard output taken
// before anything starts; standard output itself then goes to standard
// error, so that what a started game prints (it inherits the streams) never
// mixes with the answers.
FILE* take_answer_stream() {
  std::fflush(stdout);
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return ::fdopen(answers, "w");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool with_tray = false;
  std::optional<Duration> update_period;
  std::optional<std::filesystem::path> program_file;
  std::string extra_ca;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool takes_value = arg == "--update-period-ms" || arg == "--program-file" || arg == "--extra-ca";
    if (takes_value && i + 1 >= argc) return usage(arg + " needs a value");
    if (arg == "--with-tray") {
      with_tray = true;
    } else if (arg == "--update-period-ms") {
      update_period = milliseconds_of(argv[++i]);
      if (!update_period) return usage("--update-period-ms takes a whole number of milliseconds, not " +
                                       json_text(argv[i]));
    } else if (arg == "--program-file") {
      std::error_code error;
      program_file = std::filesystem::absolute(argv[++i], error);
      if (error || program_file->empty()) return usage("--program-file takes a path, not " + json_text(argv[i]));
    } else if (arg == "--extra-ca") {
      extra_ca = argv[++i];
    } else {
      args.push_back(std::move(arg));
    }
  }
  FILE* answers = take_answer_stream();
  if (!answers) {
    std::fprintf(stderr, "korvane-commands: cannot set up the answer stream: %s\n", std::strerror(errno));
    return 101;
  }

  // The program's own context: its version and its updater's rules.
  auto context = context::AppContext::create(context::EmbeddedAssets::built_in());
  if (!context) {
    std::fprintf(stderr, "korvane-commands: %s\n", context.error().c_str());
    return 101;
  }
  const auto own_file = platform::program_file();
  std::optional<std::filesystem::path> install_folder =
      platform::install_folder(platform::this_package_kind, own_file);
  if (program_file) install_folder = program_file->parent_path();
  Entry entry = read_entry(process_env, install_folder);
  auto updater = update::make_portable_updater(updates::portable_updater_config(
      *context, entry.updater_key.value_or(""),
      program_file ? *program_file : own_file.value_or("korvane"), extra_ca));
  HeadlessShell shell(with_tray, [answers](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), answers);
    std::fputc('\n', answers);
    std::fflush(answers);
  }, std::move(updater));
  App app(shell, std::move(entry), args);
  if (update_period) app.set_update_period(*update_period);
  app.set_extra_ca_file(extra_ca);
  app.setup();

  std::string line;
  while (!shell.exit_requested() && std::getline(std::cin, line)) {
    shell.run_main_work();
    auto members = json::from_json<RawMembers>(line);
    // A refused line is answered under its id whenever the id could be read.
    std::string id = "null";
    if (members) {
      if (auto found = members->find("id"); found != members->end()) id = found->second.text;
    }
    auto bad = [&](const std::string& why) {
      shell.write_line("{\"id\":" + id + ",\"rejected\":" + json_text(why) + "}");
    };
    if (!members) {
      bad(members.error().text());
      continue;
    }

    if (auto window = string_member(*members, "window")) {
      if (*window == "focus") {
        app.on_focus_gained();
      } else if (*window == "close") {
        if (!app.on_close_requested()) {
          shell.write_line("{\"shell\":\"close\"}");
          shell.quit(0);
        }
      } else {
        bad("unknown window event");
      }
    } else if (auto tray = string_member(*members, "tray")) {
      if (*tray == "click") {
        app.on_tray_left_click();
      } else {
        app.on_tray_menu(*tray);
      }
    } else if (auto name = string_member(*members, "cmd")) {
      std::string arguments = "{}";
      if (auto found = members->find("args"); found != members->end()) arguments = found->second.text;
      CommandRequest request{*name, arguments, [&shell, id](CommandReply reply) {
                               shell.write_line(reply_line(id, reply));
                             }};
      if (!app.invoke(std::move(request))) {
        shell.write_line(reply_line(id, CommandReply::refusal("command " + *name + " not found")));
      }
    } else if (auto pad = members->find("pad"); pad != members->end()) {
      auto size = json::from_json<uint64_t>(pad->second.text);
      if (!size || *size > (uint64_t{1} << 30)) {
        bad("pad takes a size up to 1 GiB");
        continue;
      }
      std::string text(*size + 2, 'x');
      text.front() = text.back() = '"';
      shell.write_line(line_of(id, "ok", text));
    } else if (auto path = string_member(*members, "krvn")) {
      std::string uri_path = "/" + path->substr(0, path->find('?'));
      app.scheme_request(uri_path, [&shell, id](SchemeResponse response) {
        shell.write_line(scheme_line(id, response));
      });
    } else {
      bad("expected a cmd, a krvn path or a window event");
    }
    shell.run_main_work();
  }
  if (auto code = shell.exit_requested()) {
    // As the program ends: what runs is cancelled, not awaited.
    app.on_exit();
    const bool quiet = app.wind_down(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    shell.run_main_work();
    if (!quiet) {
      std::fflush(nullptr);
      std::_Exit(*code);
    }
    return *code;
  }
  app.drain();
  shell.run_main_work();
  return 0;
}
