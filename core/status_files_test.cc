// What the status view keeps of install folders, against real files changed
// by real processes: after every kind of change the answer is the one a
// reader that keeps nothing gives, with the folders watched and without.
#include "core/status_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/install_dir.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/json.h"
#include "proto/manifest.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text of a state.json for `version` with this play time.
std::string state_text(const std::string& version, int64_t playtime = 30) {
  // The two listed files give an installed size of 3 + 4 = 7 bytes, which `read_files` takes from
  // the manifest and not from what lies on disk; neither file has to exist.
  Manifest manifest;
  manifest.format = 1;
  manifest.game = "alpha";
  manifest.version = version;
  manifest.launch.exe = "run";
  manifest.files = {{"run", 3, sha256_hex("abc"), true}, {"data/x", 4, sha256_hex("defg"), false}};
  GameState state;
  state.game = "alpha";
  state.version = version;
  // The manifest goes in as JSON text inside the JSON record, so `read_files` parses twice: first
  // the record, then this string.
  state.build = SignedManifest{*json::write(manifest, false), "signature", "notes of " + version, 1};
  state.installed_at = 100;
  state.playtime = playtime;
  return *json::write(state, true) + "\n";
}

// Only a record with `complete` true yields a `ready` version. The manifest inside may be a bare
// `{}`, since the status view takes just the version and the flag from staging.json.
std::string staged_text(const std::string& version, bool complete) {
  Staged staged{version, SignedManifest{"{}", "signature", "", 1}, complete};
  return *json::write(staged, true) + "\n";
}

// Runs a shell command in a process of its own: the change comes from
// another process, as a user's tool or a second launcher would make it.
void run(const std::string& script, const std::vector<std::string>& args = {}) {
  // With `-c`, the word after the script becomes `$0`; the "sh" fills that place so that `args`
  // start at `$1`.
  std::vector<std::string> argv{"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn({.program = "/bin/sh", .args = argv});
  // A failed ASSERT leaves only this helper, not the test that called it; the caller runs on with
  // the failure recorded.
  ASSERT_TRUE(child) << child.error().message();
  auto ended = child->wait();
  ASSERT_TRUE(ended && ended->code == 0) << script;
}

// The parameter is the `watch` argument of `StatusFiles`: true relies on folder events where the
// file system allows it, false stats the files at every call.
class StatusFilesTest : public ::testing::TestWithParam<bool> {
 public:
  fs::path library() const { return dir / "library"; }
  fs::path folder() const { return install_dir(library(), "alpha"); }
  // Outside the library, so preparing new contents here raises no event in the install folder;
  // only the change under test does.
  fs::path side(const std::string& name) const { return dir / name; }

  // The answer as text: the files' part of a status, or the error.
  static std::string shown(const Result<std::vector<std::shared_ptr<const InstallFiles>>>& files) {
    if (!files) return "error: " + files.error().display();
    // Only the two fields that come from files are set; the rest keep their defaults, so two texts
    // differ only if the files' part does.
    GameStatus status;
    status.installed = files->front()->installed;
    status.ready = files->front()->ready;
    return *json::write(status, false);
  }
  std::string read(StatusFiles& files) const {
    const StatusFiles::Request request{"alpha", library()};
    return shown(files.read({&request, 1}));
  }
  // What a reader that keeps nothing answers now.
  std::string read_afresh() const {
    StatusFiles fresh(false);
    return read(fresh);
  }

  ScratchDir dir;
};

INSTANTIATE_TEST_SUITE_P(WatchedAndNot, StatusFilesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "watched" : "stat"; });

// Each case reads once, lets the files change, and reads again with the same `StatusFiles`. The
// second answer must differ from the first and equal that of a reader starting with nothing kept.
TEST_P(StatusFilesTest, EveryChangeIsSeenAtTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const StatusFilesTest&)> before;
    std::function<void(const StatusFilesTest&)> change;
  };
  // Serves as the starting state of most cases and as the change itself in the last two.
  auto installed = [](const StatusFilesTest& t) {
    fs::create_directories(t.folder());
    write_file_text(t.folder() / "state.json", state_text("1.0"));
  };
  const Case cases[] = {
      {"state.json replaced by another process", installed,
       [](const StatusFilesTest& t) {
         write_file_text(t.side("new"), state_text("2.0"));
         // The rename puts a new inode under the old name, the usual way to replace a file whole.
         run("cat \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", {t.side("new"), t.folder() / "state.json"});
       }},
      {"state.json rewritten in place, same size, its times put back", installed,
       [](const StatusFilesTest& t) {
         // Play time 31 in place of the default 30 keeps the length, so size and inode stay as
         // they were. `touch -r` saves the modification time and puts it back, but cannot set the
         // change time, which moves on.
         write_file_text(t.side("new"), state_text("1.0", 31));
         run("touch -r \"$2\" \"$3\" && cat \"$1\" > \"$2\" && touch -r \"$3\" \"$2\"",
             {t.side("new"), t.folder() / "state.json", t.side("times")});
       }},
      {"a complete staging.json appears", installed,
       [](const StatusFilesTest& t) { write_file_text(t.folder() / "staging.json", staged_text("2.0", true)); }},
      {"staging.json goes",
       [&](const StatusFilesTest& t) {
         installed(t);
         write_file_text(t.folder() / "staging.json", staged_text("2.0", true));
       },
       [](const StatusFilesTest& t) { fs::remove(t.folder() / "staging.json"); }},
      {"state.json goes", installed, [](const StatusFilesTest& t) { fs::remove(t.folder() / "state.json"); }},
      {"the install folder is replaced", installed,
       [](const StatusFilesTest& t) {
         write_file_text(t.side("new"), state_text("3.0"));
         // Removing the directory ends its watch. `collect_events` sees IN_IGNORED and resets the
         // folder to unwatched, so the next call can watch the new directory at the same path.
         run("rm -rf \"$1\" && mkdir \"$1\" && cp \"$2\" \"$1/state.json\"", {t.folder(), t.side("new")});
       }},
      {"the library is moved away and another put in its place", installed,
       [](const StatusFilesTest& t) {
         write_file_text(t.side("new"), state_text("4.0"));
         // Moving the library raises no event on the install folder inside it, whose watch follows
         // the moved directory. The new device and inode that `check_library` finds at the
         // library's path give the change away.
         run("mv \"$1\" \"$1.old\" && mkdir -p \"$2\" && cp \"$3\" \"$2/state.json\"",
             {t.library(), t.folder(), t.side("new")});
       }},
      {"state.json is damaged", installed,
       [](const StatusFilesTest& t) { write_file_text(t.folder() / "state.json", "{\"game\": "); }},
      {"a damaged state.json is repaired",
       [](const StatusFilesTest& t) {
         fs::create_directories(t.folder());
         write_file_text(t.folder() / "state.json", "{\"game\": ");
       },
       installed},
      {"the folder of a first install appears", [](const StatusFilesTest&) {}, installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "library");
    // Left behind by the case that moves the library; were it still there, `mv` would move the
    // library into it instead of renaming.
    fs::remove_all(dir / "library.old");
    c.before(*this);
    StatusFiles files(GetParam());
    const std::string before = read(files);
    // A repeated read with no change between must agree, whether it is answered from memory or
    // from the files.
    ASSERT_EQ(read(files), before);
    c.change(*this);
    const std::string after = read(files);
    // Without this check, a change that had no effect would pass the comparison below.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, read_afresh());
  }
}

TEST_P(StatusFilesTest, SettledFilesAreTakenUnreadUntilTheyChange) {
  fs::create_directories(folder());
  write_file_text(folder() / "state.json", state_text("1.0"));
  // Until its last change lies far enough back, an unwatched file is read
  // at every call.
  struct stat info {};
  // The change time counts here, not the modification time, because `refresh` compares the former
  // with `kSettled`.
  ASSERT_EQ(::stat((folder() / "state.json").c_str(), &info), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
  while (std::chrono::system_clock::now() < changed + StatusFiles::kSettled + 10ms) {
    std::this_thread::sleep_for(50ms);
  }

  StatusFiles files(GetParam());
  const StatusFiles::Request request{"alpha", library()};
  auto first = files.read({&request, 1});
  auto second = files.read({&request, 1});
  ASSERT_TRUE(first && second);
  // Compares the pointers, not the contents: `read` hands out the same object while the summaries
  // are equal.
  EXPECT_EQ(first->front(), second->front()) << "nothing changed: the same answer";

  write_file_text(side("new"), state_text("1.0", 31));
  run("touch -r \"$2\" \"$3\" && cat \"$1\" > \"$2\" && touch -r \"$3\" \"$2\"",
      {side("new"), folder() / "state.json", side("times")});
  auto third = files.read({&request, 1});
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->front()->installed);
  // Size, inode and modification time are all as before, so unwatched, only the newer change time
  // makes `refresh` read the file again.
  EXPECT_EQ(third->front()->installed->playtime, 31);
}

TEST_P(StatusFilesTest, ARewriteWithTheSameBytesKeepsTheAnswer) {
  fs::create_directories(folder());
  write_file_text(folder() / "state.json", state_text("1.0"));
  StatusFiles files(GetParam());
  const StatusFiles::Request request{"alpha", library()};
  auto first = files.read({&request, 1});
  write_file_text(side("same"), state_text("1.0"));
  // The new inode forces a fresh read, but the digest matches, so the kept summary stands and
  // nothing is parsed again.
  run("cat \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", {side("same"), folder() / "state.json"});
  auto second = files.read({&request, 1});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->front(), second->front());
}

TEST_P(StatusFilesTest, TheFirstFolderThatCannotBeReadIsTheAnswer) {
  const std::vector<StatusFiles::Request> requests{{"alpha", library()}, {"beta", library()}, {"gamma", library()}};
  for (const auto& request : requests) fs::create_directories(install_dir(library(), request.game));
  write_file_text(install_dir(library(), "alpha") / "state.json", state_text("1.0"));
  // No state.json here: a missing file is no error, so reading goes on to this broken
  // staging.json.
  write_file_text(install_dir(library(), "beta") / "staging.json", "{");
  // Also unreadable as a record, but later in the request order. Reading every state.json before
  // any staging.json would wrongly report this one.
  write_file_text(install_dir(library(), "gamma") / "state.json", "[]");
  StatusFiles files(GetParam());
  // The second call shows that a failure is not kept as an answer: the folder stays marked
  // changed, is read again and gives the same error.
  for (int call = 0; call < 2; ++call) {
    auto all = files.read(requests);
    ASSERT_FALSE(all);
    ASSERT_TRUE(all.error().is<CoreError::BadFile>());
    EXPECT_EQ(all.error().as<CoreError::BadFile>()->path, install_dir(library(), "beta") / "staging.json");
  }
}

}  // namespace
}  // namespace korvane
