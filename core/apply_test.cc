/*
 * Runs apply_staged on an install built in a scratch folder and checks what is left on disk and in
 * state.json. The Apply fixture writes an installed version and a staged one, and tests then alter
 * that layout with links, mismatched records or missing files. FaultyFiles stands between
 * apply_staged and the real file operations so that one numbered call fails or kills the process.
 * ApplyAfterAFault uses it for one call number after another, until a run meets no fault, and a
 * second apply_staged with the real operations must then finish the job.
 */
#include "core/apply.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "core/install_dir.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A manifest text that validates: one program file with the given content.
std::string manifest_text(const std::string& game, const std::string& version,
                          const std::string& content) {
  return "{\"format\":1,\"game\":\"" + game + "\",\"version\":\"" + version +
         "\",\"platform\":\"linux-x86_64\",\"launch\":{\"exe\":\"bin/game\",\"args\":[]},"
         "\"files\":[{\"path\":\"bin/game\",\"size\":" +
         std::to_string(content.size()) + ",\"sha256\":\"" + sha256_hex(content) +
         "\",\"exec\":true}],\"published_at\":1700000000}";
}

// The content is "game " plus the version, the same text that install_old and stage write to
// bin/game, so the file on disk tells which version it belongs to.
SignedManifest build_of(const std::string& game, const std::string& version) {
  return SignedManifest{manifest_text(game, version, "game " + version), "signature", "notes", 1700000000};
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file_text(path, text);
}

class Apply : public ::testing::Test {
 protected:
  // Two levels below the scratch folder, so that even a version such as "../../victim" leads to a
  // place inside it.
  fs::path install() const { return dir / "library/game"; }

  void install_old(const std::string& version, int64_t playtime, std::optional<int64_t> last) {
    GameState state;
    state.game = "game";
    state.version = version;
    state.build = build_of("game", version);
    state.installed_at = 10;
    state.playtime = playtime;
    state.last_played = last;
    // Set so that a test can see it dropped: apply_staged builds a new GameState and carries over
    // only playtime and last_played.
    state.running = Running{42, 1, 2, 3};
    ASSERT_TRUE(write_game_state(install(), state));
    put(version_dir(install(), version) / "bin/game", "game " + version);
  }

  // The record and the files are both written even when `complete` is false, so that flag alone
  // makes apply_staged hold back.
  void stage(const std::string& version, bool complete, const std::string& game = "game") {
    ASSERT_TRUE(write_staged(install(), Staged{version, build_of(game, version), complete}));
    put(staging_dir(install(), version) / "bin/game", "game " + version);
    put(install() / "downloads/left.part", "partial");
  }

  // state.json names a version whose folder holds that version's files.
  void expect_consistent() const {
    // An install with no state.json passes, since nothing names a version yet. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    const auto state = read_game_state(install());
    ASSERT_TRUE(state) << state.error().display();
    if (!*state) return;
    EXPECT_EQ(read_file_text(version_dir(install(), (*state)->version) / "bin/game"),
              "game " + (*state)->version);
  }

  std::vector<std::string> versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install() / "versions")) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no fixed order, so they are sorted before being compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir;
};

TEST_F(Apply, AnUpdateKeepsThePlayRecordAndRemovesEverythingElse) {
  install_old("1.0", 3600, 1600000000);
  put(install() / "versions/unrelated/file", "x");
  put(install() / "versions/plain-file", "x");
  stage("2.0-RC1", true);
  const auto applied = apply_staged(install(), 1234);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, "2.0-RC1");
  // Taken by value: the result that read_game_state returns is gone after this statement, and a
  // reference into it would dangle.
  const GameState state = *read_game_state(install()).value();
  EXPECT_EQ(state.game, "game");
  EXPECT_EQ(state.version, "2.0-RC1");
  EXPECT_EQ(state.build, build_of("game", "2.0-RC1"));
  EXPECT_EQ(state.installed_at, 1234);
  EXPECT_EQ(state.playtime, 3600);
  EXPECT_EQ(state.last_played, 1600000000);
  EXPECT_EQ(state.running, std::nullopt);
  // The folder name is not the plain version: version_dir turns "RC" into "^r^c". The unrelated
  // folder goes although it is no version, while the plain file stays, because remove_dir does not
  // take it and its failure would be ignored in this last clean-up.
  EXPECT_EQ(versions(), (std::vector<std::string>{"2.0-^r^c1", "plain-file"}));
  EXPECT_FALSE(fs::exists(install() / "staging.json"));
  EXPECT_FALSE(fs::exists(install() / "staging"));
  EXPECT_FALSE(fs::exists(install() / "downloads"));
  expect_consistent();
}

// Covers a link directly in versions/ and one deeper inside the old version's folder. Removal must
// delete the links themselves and leave the files behind them alone.
TEST_F(Apply, ALinkPlantedInVersionsIsRemovedAsALink) {
  ScratchDir outside;
  put(outside / "precious/file", "keep");
  install_old("1.0", 0, std::nullopt);
  fs::create_directory_symlink(outside / "precious", install() / "versions/planted");
  fs::create_directory_symlink(outside / "precious", version_dir(install(), "1.0") / "data");
  stage("2.0", true);
  ASSERT_TRUE(apply_staged(install(), 1));
  EXPECT_EQ(versions(), std::vector<std::string>{"2.0"});
  EXPECT_EQ(read_file_text(outside / "precious/file"), "keep");
}

// A link in place of the versions or staging folder itself would take the
// rename and the clean-up of other versions outside the install.
TEST_F(Apply, ALinkInPlaceOfAnInstallFolderIsRefused) {
  for (const std::string planted : {"versions", "staging", "staging/2.0"}) {
    ScratchDir outside;
    put(outside / "precious/file", "keep");
    // Each round needs a fresh install, as the last one left a link in it. With no earlier
    // state.json, the check at the end of the round also shows that nothing was recorded.
    fs::remove_all(install());
    stage("2.0", true);
    fs::remove_all(install() / planted);
    fs::create_directory_symlink(outside.path(), install() / planted);
    const auto applied = apply_staged(install(), 1);
    ASSERT_FALSE(applied) << planted;
    EXPECT_EQ(applied.error().as<CoreError::Io>()->code, ELOOP) << planted;
    EXPECT_EQ(read_file_text(outside / "precious/file"), "keep");
    // The outside folder held only "precious", so a second entry would mean that the rename had
    // gone through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 1) << planted;
    EXPECT_FALSE(read_game_state(install()).value().has_value());
  }
}

TEST_F(Apply, AFirstInstallStartsThePlayRecordAndTakesTheManifestsGame) {
  // A reserved id lives in a folder with "_": the record still names the game.
  stage("1.0", true, "aux");
  const auto applied = apply_staged(install(), 99);
  ASSERT_TRUE(applied) << applied.error().display();
  const GameState state = *read_game_state(install()).value();
  EXPECT_EQ(state.game, "aux");
  EXPECT_EQ(state.playtime, 0);
  EXPECT_EQ(state.last_played, std::nullopt);
}

// Covers two early returns: first no staging.json at all, then a record that is not complete. The
// second must also keep the partial staging, so that its files are still there afterwards.
TEST_F(Apply, NothingToApplyChangesNothing) {
  EXPECT_EQ(apply_staged(install(), 1).value(), std::nullopt);
  install_old("1.0", 5, std::nullopt);
  stage("2.0", false);
  EXPECT_EQ(apply_staged(install(), 1).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(staging_dir(install(), "2.0") / "bin/game"));
  EXPECT_TRUE(fs::exists(install() / "staging.json"));
  EXPECT_EQ(read_game_state(install()).value()->version, "1.0");
}

TEST_F(Apply, VanishedStagedFilesAreClearedAndTheOldVersionStays) {
  install_old("1.0", 5, std::nullopt);
  stage("2.0", true);
  fs::remove_all(install() / "staging");
  EXPECT_EQ(apply_staged(install(), 1).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(install() / "staging.json"));
  EXPECT_FALSE(fs::exists(install() / "downloads"));
  EXPECT_EQ(read_game_state(install()).value()->version, "1.0");
  expect_consistent();
}

// The old folder has to go before the rename, because a directory cannot be renamed onto one that
// is not empty.
TEST_F(Apply, AnOldFolderOfTheSameVersionIsReplaced) {
  install_old("1.0", 5, std::nullopt);
  put(version_dir(install(), "2.0") / "stale", "old");
  stage("2.0", true);
  ASSERT_TRUE(apply_staged(install(), 1));
  EXPECT_FALSE(fs::exists(version_dir(install(), "2.0") / "stale"));
  expect_consistent();
}

// Two kinds of bad record: a manifest that does not parse inside a readable staging.json, then a
// staging.json that is cut short. Both fail before the first call on the port.
TEST_F(Apply, BadStagingIsAnErrorBeforeAnythingChanges) {
  install_old("1.0", 5, std::nullopt);
  stage("2.0", true);
  ASSERT_TRUE(write_staged(install(), Staged{"2.0", SignedManifest{"not a manifest", "", "", 0}, true}));
  const auto refused = apply_staged(install(), 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::BadFile>());
  EXPECT_TRUE(fs::exists(staging_dir(install(), "2.0")));
  put(install() / "staging.json", "{");
  EXPECT_FALSE(apply_staged(install(), 1));
  EXPECT_EQ(read_game_state(install()).value()->version, "1.0");
}

TEST_F(Apply, AStagedVersionOtherThanItsManifestsNamesNoFolder) {
  install_old("1.0", 5, std::nullopt);
  put(dir / "library/victim/file", "keep");
  stage("2.0", true);
  // "../../victim" would make both the staging and the version folder
  // <library>/victim, which the switch-over would first remove.
  for (const char* version : {"3.0", "../../victim"}) {
    // The manifest says 2.0 in both rounds, so the comparison fails before any path is built from
    // the record's version.
    ASSERT_TRUE(write_staged(install(), Staged{version, build_of("game", "2.0"), true}));
    const auto refused = apply_staged(install(), 1);
    ASSERT_FALSE(refused) << version;
    const auto* bad = refused.error().as<CoreError::BadFile>();
    ASSERT_NE(bad, nullptr) << refused.error().display();
    EXPECT_EQ(bad->path, install() / "staging.json");
  }
  EXPECT_EQ(read_file_text(dir / "library/victim/file"), "keep");
  EXPECT_TRUE(fs::exists(staging_dir(install(), "2.0") / "bin/game"));
  EXPECT_EQ(read_game_state(install()).value()->version, "1.0");
}

// Counts the port's calls and fails (or stops) at one of them.
class FaultyFiles : public FilePort {
 public:
  // `fail_at` counts from 0 over all five operations together, in the order apply_staged calls
  // them.
  FaultyFiles(int fail_at, std::function<void()> fault) : fail_at_(fail_at), fault_(std::move(fault)) {}
  Status remove_file(const fs::path& p) override { return step() ? FilePort::remove_file(p) : failed(); }
  Status remove_dir(const fs::path& p) override { return step() ? FilePort::remove_dir(p) : failed(); }
  Status create_dirs(const fs::path& p) override { return step() ? FilePort::create_dirs(p) : failed(); }
  Status rename_durably(const fs::path& a, const fs::path& b) override {
    return step() ? FilePort::rename_durably(a, b) : failed();
  }
  Status write_game_state(const fs::path& i, const GameState& s) override {
    return step() ? FilePort::write_game_state(i, s) : failed();
  }
  int calls() const { return calls_; }

 private:
  // The fault comes instead of the operation, never halfway through it. Only the call numbered
  // fail_at_ is hit; later ones work again, which lets the clean-up after a failed removal carry
  // on.
  bool step() {
    if (calls_++ != fail_at_) return true;
    fault_();
    return false;
  }
  static Status failed() { return fail(CoreError::os(EIO)); }
  int fail_at_;
  std::function<void()> fault_;
  int calls_ = 0;
};

class ApplyAfterAFault : public Apply {
 protected:
  void SetUp() override {
    install_old("1.0", 3600, 1600000000);
    // A second old version, so that the last clean-up makes two removals and a fault can fall
    // between them.
    put(install() / "versions/0.9/bin/game", "game 0.9");
    stage("2.0", true);
  }
  // The second call finishes the switch-over. A first call that got past the
  // write of state.json has nothing left to apply: what it could not remove
  // is a leftover that the next update's clean-up takes.
  void expect_finished_by_a_second_call() {
    expect_consistent();
    // Must be read before the second call, after which state.json names 2.0 in either case.
    const bool state_written = read_game_state(install()).value()->version == "2.0";
    const auto applied = apply_staged(install(), 2000);
    ASSERT_TRUE(applied) << applied.error().display();
    expect_consistent();
    const GameState state = *read_game_state(install()).value();
    EXPECT_EQ(state.version, "2.0");
    EXPECT_EQ(state.playtime, 3600);
    EXPECT_EQ(state.last_played, 1600000000);
    EXPECT_FALSE(fs::exists(install() / "staging.json"));
    if (applied->has_value()) {
      EXPECT_EQ(**applied, "2.0");
      EXPECT_EQ(versions(), std::vector<std::string>{"2.0"});
      EXPECT_FALSE(fs::exists(install() / "staging"));
    } else {
      // No answer means staging.json was already gone, and here it is removed only after
      // state.json has been written.
      EXPECT_TRUE(state_written);
    }
  }
};

TEST_F(ApplyAfterAFault, AFailureAtEveryStepIsFinishedByTheNextCall) {
  for (int step = 0;; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    // The first round writes the same files again over those of the automatic SetUp; later rounds
    // need it because the install was removed.
    SetUp();
    FaultyFiles files(step, [] {});
    const auto first = apply_staged(install(), 1000, files);
    // A failure up to the write of state.json is the answer; after it only
    // leftovers remain and the version is answered.
    const bool state_written = read_game_state(install()).value()->version == "2.0";
    EXPECT_EQ(first.has_value(), state_written);
    if (first) {
      EXPECT_EQ(*first, std::optional<std::string>("2.0"));
    }
    expect_finished_by_a_second_call();
    // A run without a fault makes nine calls, numbered 0 to 8: four up to the write of state.json,
    // three to clear the staging, two for versions 1.0 and 0.9. So step 8 still fails one, and at
    // step 9 the test 9 <= 9 ends the loop.
    if (files.calls() <= step) break;  // no call failed: every step was covered
    fs::remove_all(install());
  }
}

TEST_F(ApplyAfterAFault, AProcessKilledAtEveryStepIsFinishedByTheNextCall) {
  for (int step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    SetUp();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither continues the loop nor runs the destructors of
    // the fixture it shares with the parent.
    if (child == 0) {
      FaultyFiles files(step, [] { ::raise(SIGKILL); });
      (void)apply_staged(install(), 1000, files);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expect_finished_by_a_second_call();
    // A normal exit means the child made fewer calls than the step number, so no kill was reached.
    if (WIFEXITED(status)) break;  // ran to its end: every step was covered
    EXPECT_TRUE(WIFSIGNALED(status));
    fs::remove_all(install());
  }
}

}  // namespace
}  // namespace korvane
