// The `statuses` command through the command harness (korvane-commands)
// against the transport alone. The harness runs on a data folder holding a
// cached catalog of 1,000 games, 10 of them installed with 20,000 files
// each, and answers `statuses` as the page asks for it; the floor is the
// harness's "pad" line, answered with as many bytes without any command
// behind it. Both are timed as round trips (request written, whole answer
// line read) per second, the best of several rounds a side, the rounds of
// the two sides taken in turn. The service is a port where nothing
// listens: the cached catalog stays what the launcher knows.
//
//   statuses_bench [catalog games] [installed games] [files each]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "core/install_dir.h"
#include "platform/closed_port.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/json_file.h"
#include "proto/manifest.h"
#include "proto/records.h"

extern char** environ;

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;

// Being noreturn, it lets callers use a result directly after the failed case has been handed
// here.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "statuses_bench: %s\n", why.c_str());
  std::exit(1);
}

void check(const Status& status, const std::string& what) {
  if (!status) give_up(what + ": " + status.error().display());
}

std::string game_id(size_t i) { return fmt::format("game-{:04}", i); }

// The manifest text of an installed build of `files` files.
std::string manifest_text(const std::string& game, size_t files) {
  Manifest manifest;
  manifest.format = 1;
  manifest.game = game;
  manifest.version = "1.0";
  manifest.launch.exe = "bin/run";
  manifest.published_at = 1700000000;
  // The executable counts as one of `files`, which is why the loop starts at 1; its size, 10, is
  // the length of the hashed script.
  manifest.files.push_back({"bin/run", 10, sha256_hex("#!/bin/sh\n"), true});
  for (size_t i = 1; i < files; ++i) {
    // For i = 1234 this gives data/034/file1234.bin with 2258 bytes. The game name goes into the
    // hashed text so that the installed games do not share digests.
    manifest.files.push_back({fmt::format("data/{:03}/file{}.bin", i % 100, i), 1024 + i,
                              sha256_hex(fmt::format("{} {}", game, i)), false});
  }
  if (auto valid = manifest.validate(); !valid) give_up("the generated manifest is not valid");
  auto text = json::write(manifest, false);
  if (!text) give_up("the manifest cannot be written");
  return *text;
}

// Writes only the launcher's records: the catalog, one state per installed game and the list of
// installs. The files named in the manifests are not created.
void lay_out(const fs::path& root, size_t catalog_games, size_t installed, size_t files) {
  const fs::path data = root / "data";
  const fs::path library = root / "library";
  CachedCatalog cached;
  cached.etag = "\"bench\"";
  for (size_t i = 0; i < catalog_games; ++i) {
    Game game;
    game.id = game_id(i);
    game.title = fmt::format("Game {}", i);
    game.description = "A game of the benchmark's catalog.";
    game.sort = static_cast<int64_t>(i);
    game.cover = game.banner = game.icon = sha256_hex(game.id) + ".webp";
    // This is the same version the installed states carry, and main counts it once per catalog
    // game in the first answer, so a change here must be made there too.
    game.builds[Platform::current()] = Build{"1.0", 1 << 20, "v1/builds/" + game.id + "/1.0"};
    cached.catalog.games.push_back(std::move(game));
  }
  check(write_json_file(data / "cache" / "catalog.json", cached), "cache/catalog.json");
  Installs installs;
  for (size_t i = 0; i < installed; ++i) {
    // Spreads the installed games evenly over the catalog: 10 of 1000 gives a step of 100, hence
    // game-0000, game-0100 up to game-0900. It needs installed <= catalog_games, which main
    // checks; a step of 0 would name the same game every time.
    const std::string game = game_id(i * (catalog_games / std::max<size_t>(installed, 1)));
    installs[game] = library;
    GameState state;
    state.game = game;
    state.version = "1.0";
    state.build = SignedManifest{manifest_text(game, files), "bench", "Notes of " + game, 1700000000};
    state.installed_at = 1700000100;
    state.playtime = 3600;
    state.last_played = 1700000200;
    check(write_game_state(install_dir(library, game), state), game + "/state.json");
  }
  check(write_json_file(data / "installs.json", installs), "installs.json");
}

// korvane-commands in a child process, spoken to in JSON lines.
class Harness {
 public:
  explicit Harness(const fs::path& root) {
    int in[2], out[2];
    // `in` feeds the child's stdin and `out` carries its stdout. Close-on-exec keeps the original
    // descriptors out of the child; if it inherited in[1], it would hold its own input open and
    // never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) give_up("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      // Inherited values are dropped before the new ones are added, so each name occurs once and
      // the caller's own folders and service do not leak into the run.
      if (name != "KORVANE_DATA_DIR" && name != "KORVANE_SERVICE" && name != "KORVANE_UPDATER_KEY" &&
          name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME") {
        env.emplace_back(entry);
      }
    }
    env.push_back("KORVANE_DATA_DIR=" + root.string());
    env.push_back(fmt::format("KORVANE_SERVICE=http://127.0.0.1:{}", closed_loopback_port()));
    env.push_back("KORVANE_UPDATER_KEY=");
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root / "share").string());
    std::vector<char*> envp;
    // The pointers refer to the strings inside `env`, so `env` must be complete before this loop
    // and stay untouched until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KORVANE_COMMANDS;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two stay open in the
    // new program.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      give_up("cannot start " + program);
    }
    // The parent then closes its copies of the child's ends. Keeping out[1] open would leave
    // next_line waiting forever after the harness had died, instead of reading end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // Closing the request pipe is what tells the harness to finish, and waitpid then blocks until it
  // has. The answer pipe stays open until after that, so a late write still has a reader.
  ~Harness() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  // Sends one request line and answers the reply line that carries `id`.
  std::string_view round_trip(const std::string& request, int id) {
    std::string text = request + "\n";
    // A pipe may take only part of a long request, so writing goes on from where the last call
    // stopped.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) give_up("the harness stopped reading");
      done += static_cast<size_t>(n);
    }
    // The comma after the number keeps id 1 from matching an answer to id 10. Lines with another
    // head are skipped, and the returned view is valid only until the next round trip.
    const std::string head = fmt::format("{{\"id\":{},", id);
    for (;;) {
      std::string_view line = next_line();
      if (line.starts_with(head)) return line;
    }
  }

 private:
  std::string_view next_line() {
    // The previous line is erased only now because its caller may still be looking at it. After
    // "ab\ncd" has yielded "ab", start_ is 3; this leaves "cd", which has not been searched yet,
    // so scanned_ returns to 0.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = 0;
    }
    for (;;) {
      const size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        start_ = end + 1;
        return std::string_view(buffer_).substr(0, end);
      }
      // Bytes already searched hold no newline, so the next search starts behind them; a long
      // answer arriving in many chunks is not rescanned from its beginning each time.
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) give_up("the harness ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  // Length of the line last handed out, newline included; 0 when there is nothing to erase.
  size_t start_ = 0;
  size_t scanned_ = 0;
};

// Counts matches that do not overlap, since each search resumes behind the last match.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::bench;
  auto count_at = [&](int i, size_t otherwise) -> size_t {
    if (argc <= i) return otherwise;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i], &end, 10);
    // Refuses an empty argument and trailing characters, such as "10k"; zero passes here and is
    // judged by the range check below.
    if (end == argv[i] || *end != '\0') give_up(std::string("not a count: ") + argv[i]);
    return static_cast<size_t>(value);
  };
  const size_t catalog_games = count_at(1, 1000);
  const size_t installed = count_at(2, 10);
  const size_t files = count_at(3, 20000);
  // Zero installed games is allowed, but zero files is not, because the manifest always holds
  // bin/run.
  if (catalog_games < 1 || installed > catalog_games || files < 1) {
    give_up("usage: statuses_bench [catalog games >= 1] [installed <= catalog] [files each >= 1]");
  }

  ScratchDir root;
  lay_out(root.path(), catalog_games, installed, files);
  // Declared after `root`, so the harness has ended before the scratch folder is destroyed.
  Harness harness(root.path());
  int id = 0;

  // The first answer shows the layout was read as meant, and gives the size
  // the floor answers.
  ++id;
  // Copied into a string because the view would not outlive the next request.
  const std::string first(harness.round_trip(fmt::format("{{\"id\":{},\"cmd\":\"statuses\"}}", id), id));
  const std::string head = fmt::format("{{\"id\":{},\"ok\":", id);
  if (!first.starts_with(head)) give_up("statuses failed: " + first.substr(0, 300));
  if (count(first, "\"installed\":{") != installed || count(first, "\"latest\":\"1.0\"") != catalog_games) {
    give_up("statuses does not list the laid-out games: " + first.substr(0, 300));
  }
  // Size of the value alone, without the head and the closing brace: a first line of 214 bytes
  // with a 13-byte head gives 200, and the pad requests then ask for 198.
  const size_t answer_bytes = first.size() - head.size() - 1;

  auto rate = [&](bool ours) {
    constexpr double kRoundSeconds = 0.5;
    size_t calls = 0;
    const double spent = seconds([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRoundSeconds);
      // The deadline is tested after each call, so a round makes at least one, and the last may
      // overrun. Dividing by the measured time rather than 0.5 accounts for that.
      do {
        // The counter is shared by both sides and never reset, so no answer can be taken for that
        // of an earlier request.
        ++id;
        const std::string request = ours ? fmt::format("{{\"id\":{},\"cmd\":\"statuses\"}}", id)
                                         : fmt::format("{{\"id\":{},\"pad\":{}}}", id, answer_bytes - 2);
        const std::string_view reply = harness.round_trip(request, id);
        if (reply.size() < answer_bytes) give_up("a short answer: " + std::string(reply.substr(0, 300)));
        ++calls;
      } while (std::chrono::steady_clock::now() < end);
    });
    return static_cast<double>(calls) / spent;
  };
  double ours = 0, peer = 0;
  for (int round = 0; round < 4; ++round) {
    // These are rates, so the best is the largest and 0 is the starting value, unlike benchmarks
    // that keep the shortest time.
    ours = std::max(ours, rate(true));
    peer = std::max(peer, rate(false));
  }
  print_line(fmt::format("statuses {} catalog + {} x {} installed", catalog_games, installed, files), ours, peer);
  return 0;
}
