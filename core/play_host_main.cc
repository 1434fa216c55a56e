// A launcher in a process of its own, for the tests of adoption after the
// launcher was killed: it opens the launcher on a data folder, starts one
// game with its output going to a file, and then waits to be killed.
//
//   korvane_play_host <data> <library> <service> <publisher key> <game> <output>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/launcher.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s data library service key game output\n", argv[0]);
    return 2;
  }
  // The game inherits both streams; the test reads them from the file.
  int out = ::open(argv[6], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) return 2;

  korvane::LauncherConfig config;
  config.data_dir = argv[1];
  config.library_dir = argv[2];
  config.service = argv[3];
  config.publish_keys = {argv[4]};
  config.catalog_interval = 1h;
  config.heartbeat = 50ms;
  config.exit_poll = 50ms;
  auto launcher = korvane::Launcher::open(config);
  if (!launcher) {
    std::fprintf(stderr, "%s\n", launcher.error().display().c_str());
    return 3;
  }
  if (auto played = (*launcher)->play(argv[5]); !played) {
    std::fprintf(stderr, "%s\n", played.error().display().c_str());
    return 4;
  }
  for (;;) ::pause();
}
