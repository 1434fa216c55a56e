// Test support for play sessions, on top of the launcher's fixture: a
// signed-in device, the sample game of the demo catalog published as a build
// and laid out as an installed game (its files in the version folder,
// state.json and installs.json as an install job leaves them), the play
// tunables in milliseconds, and helpers to wait for events and files.
// Header-only; one fixture per test, used from the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_key.h"
#include "core/install_dir.h"
#include "core/launcher.h"
#include "core/launcher_fixture.h"
#include "platform/scratch_dir.h"
#include "proto/json_file.h"
#include "proto/records.h"
#include "tools/demo_catalog.h"
#include "tools/fake_service.h"

namespace korvane::testing {

using namespace std::chrono_literals;

inline constexpr const char* kSampleGame = "sample";
inline constexpr const char* kSampleVersion = "1.0.0";

// Points this process's standard output and error at a file while it
// exists, so that a game spawned meanwhile writes there (a spawned program
// inherits them). The sample game's own `sleep` outlives a script that a
// test ends alone and must not hold the test runner's streams open.
class OutputToFile {
 public:
  explicit OutputToFile(const std::filesystem::path& file) {
    ::fflush(stdout);
    ::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~OutputToFile() {
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

class PlayTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    config().session_renewal = 1h;
    config().heartbeat = 50ms;
    config().exit_poll = 50ms;
    register_device();
    uid = service.profile_by_username("tester")->uid;
  }

  std::filesystem::path folder() const { return install_dir(library(), kSampleGame); }
  std::filesystem::path version_folder() const { return version_dir(folder(), kSampleVersion); }
  std::filesystem::path session_path() const { return data() / "sessions" / "sample.json"; }

  // Publishes the sample game (the demo catalog's script: prints its
  // arguments, working folder and $KORVANE_SESSION, then sleeps
  // `wait_seconds`) and installs it as an install job would have.
  void install_sample(int wait_seconds = 30,
                      std::vector<std::string> args = {"--level", "two words"}) {
    tools::PublishOptions options;
    options.game = kSampleGame;
    options.version = kSampleVersion;
    options.exe = "bin/run.sh";
    options.args = std::move(args);
    options.notes = "first";
    std::vector<tools::BuildFile> files = {
        {"bin/run.sh", tools::demo_script("Sample", wait_seconds, 0), true}, {"data.txt", "d", false}};
    auto build = service.publish(files, options);
    ASSERT_TRUE(build) << build.error().display();
    for (const auto& file : files) {
      auto target = version_folder() / file.path;
      std::filesystem::create_directories(target.parent_path());
      write_file_text(target, file.content);
      ::chmod(target.c_str(), file.exec ? 0755 : 0644);
    }
    GameState state;
    state.game = kSampleGame;
    state.version = kSampleVersion;
    state.build = SignedManifest{build->manifest, build->signature, build->notes, build->published_at};
    state.installed_at = 100;
    state.playtime = 30;
    ASSERT_TRUE(write_game_state(folder(), state));
    Installs installs;
    installs[kSampleGame] = library();
    ASSERT_TRUE(write_json_file(data() / "installs.json", installs));
  }

  // Publishes `version` of the sample game and leaves it completely staged
  // in the install folder, as an install job that finished while the game
  // ran leaves it.
  void stage_sample(const std::string& version, const std::string& title) {
    tools::PublishOptions options;
    options.game = kSampleGame;
    options.version = version;
    options.exe = "bin/run.sh";
    const std::string script = tools::demo_script(title, 30, 0);
    auto build = service.publish({{"bin/run.sh", script, true}}, options);
    ASSERT_TRUE(build) << build.error().display();
    const auto program = staging_dir(folder(), version) / "bin" / "run.sh";
    std::filesystem::create_directories(program.parent_path());
    write_file_text(program, script);
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(write_staged(
        folder(), Staged{version,
                         SignedManifest{build->manifest, build->signature, build->notes,
                                        build->published_at},
                         true}));
  }

  GameState game_state() {
    auto state = read_game_state(folder());
    EXPECT_TRUE(state && *state);
    return state && *state ? **state : GameState{};
  }

  // The next event of this kind; the tags received before it go to `before`.
  template <class E>
  std::optional<E> wait_for(std::vector<std::string>* before = nullptr) {
    auto event = wait_for_event(E::json_tag, before);
    if (!event || !event->template as<E>()) return std::nullopt;
    return *event->template as<E>();
  }

  // The text of a file once it holds `needle`.
  static std::string wait_for_text(const std::filesystem::path& file, std::string_view needle) {
    std::string text;
    eventually([&] {
      text = read_file_text(file);
      return text.find(needle) != std::string::npos;
    });
    return text;
  }

  std::string uid;
};

}  // namespace korvane::testing
