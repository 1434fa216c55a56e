// korvane_install_host: opens a launcher on given folders against a given
// service and installs (or verifies) one game through the queue, the job
// and the switch-over, as the desktop program would. The crash campaign
// kills it at random moments; the install bench runs it in a process of its
// own so that its memory is measured alone.
//
//   korvane_install_host --data DIR --library DIR --service URL --key KEY
//                        --game ID [--verify] [--result FILE] [--timeout-s N]
//
// Exit codes: 0 done, 1 bad arguments or the launcher did not open, 2 the
// job or the verify failed, 3 disk full, 4 time-out. --result gets one line
// "seconds=<s> rss_kib=<peak resident KiB> repaired=<n>" on success.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "core/download.h"
#include "core/launcher.h"

namespace {

using namespace std::chrono_literals;
using korvane::LauncherEvent;

// VmHWM of this process, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

class NoProgress final : public korvane::ProgressSink {
 public:
  void progress(uint64_t, uint64_t) override {}
};

int fail_with(int code, const std::string& text) {
  std::fprintf(stderr, "korvane_install_host: %s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--verify") {
      args["verify"] = "1";
    } else if (name.starts_with("--") && i + 1 < argc) {
      args[std::string(name.substr(2))] = argv[++i];
    } else {
      return fail_with(1, fmt::format("unknown argument {}", name));
    }
  }
  for (const char* needed : {"data", "library", "service", "key", "game"}) {
    if (!args.contains(needed)) return fail_with(1, fmt::format("--{} is missing", needed));
  }
  const std::string game = args["game"];
  const auto timeout = std::chrono::seconds(args.contains("timeout-s") ? std::atoi(args["timeout-s"].c_str()) : 600);

  korvane::LauncherConfig config;
  config.service = args["service"];
  config.publish_keys = {args["key"]};
  config.data_dir = args["data"];
  config.library_dir = args["library"];
  config.blob_retry.delay = 20ms;
  config.retry_delay = 20ms;
  config.retry_max_delay = 500ms;
  config.catalog_interval = 1h;
  auto opened = korvane::Launcher::open(config);
  if (!opened) return fail_with(1, opened.error().display());
  const auto launcher = std::move(*opened);
  auto events = launcher->subscribe();

  const auto start = std::chrono::steady_clock::now();
  uint64_t repaired = 0;
  if (args.contains("verify")) {
    NoProgress sink;
    auto verified = launcher->verify(game, sink);
    if (!verified) return fail_with(2, verified.error().display());
    repaired = *verified;
  } else {
    if (auto queued = launcher->install(game); !queued) return fail_with(2, queued.error().display());
    const korvane::CancelToken never;
    const auto deadline = start + timeout;
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return fail_with(4, "the install did not end in time");
      auto event = events.receive_for(100ms, never);
      if (event) {
        if (const auto* failed = event->as<LauncherEvent::Failed>(); failed && failed->game == game) {
          return fail_with(2, failed->error);
        }
        if (const auto* full = event->as<LauncherEvent::DiskFull>(); full && full->game == game) {
          return fail_with(3, full->message);
        }
      }
      // The job has ended once the game left the queue (it stays queued
      // while the service is unreachable: the worker tries again).
      const auto queue = launcher->queue();
      if (std::find(queue.begin(), queue.end(), game) == queue.end()) break;
    }
    auto status = launcher->status(game);
    if (!status) return fail_with(2, status.error().display());
    if (!status->installed || status->installed->version != status->latest) {
      return fail_with(2, "the job ended without installing the latest build");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (args.contains("result")) {
    std::ofstream(args["result"]) << fmt::format("seconds={:.6f} rss_kib={} repaired={}\n", seconds,
                                                 peak_rss_kib(), repaired);
  }
  return 0;
}
