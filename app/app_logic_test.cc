// The application's pieces one by one: error codes, the picture scheme's
// routing and content types, the event forwarder's lag rule, the update
// source and the moves of a check and an install, the login item's text.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "app/autostart.h"
#include "app/command_error.h"
#include "app/headless_shell.h"
#include "app/images.h"
#include "app/refresh.h"
#include "app/updates.h"
#include "platform/scratch_dir.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

// Pins the code and the text of each listed error, since the page receives nothing else about a
// failure. Of the three OS errors, ENOSPC and EDQUOT must both become disk_full while EACCES stays
// io.
TEST(CommandErrorTest, CodesAndMessages) {
  struct Case {
    CoreError error;
    std::string code;
    std::string message;
  };
  // The two Service rows show that the service's own code passes through untouched: an empty one
  // stays empty, and the text then ends in "()".
  const std::vector<Case> cases = {
      {CoreError::os(ENOSPC), "disk_full", CoreError::os(ENOSPC).display()},
      {CoreError::os(EDQUOT), "disk_full", CoreError::os(EDQUOT).display()},
      {CoreError::os(EACCES), "io", CoreError::os(EACCES).display()},
      {CoreError::DiskFull{120, 80}, "disk_full", "not enough disk space: 120 bytes needed, 80 free"},
      {CoreError::Service{500, "", "oops"}, "", "oops ()"},
      {CoreError::Service{409, "username_taken", "taken"}, "username_taken", "taken (username_taken)"},
      {CoreError::GameRunning{"demo"}, "running", "demo is running"},
      {CoreError::BadFile{"/x/state.json", "bad"}, "bad_file", "/x/state.json: bad"},
      {CoreError::Offline{"t"}, "offline", "cannot reach the Korvane service: t"},
      {CoreError::Cancelled{}, "cancelled", "stopped"},
      {CoreError::NotInstalled{"demo"}, "not_installed", "demo is not installed"},
      {CoreError::Unavailable{"demo"}, "unavailable", "demo is not available for this computer"},
      {CoreError::Busy{"demo"}, "busy", "demo is busy: its files are being checked or removed"},
      {CoreError::Damaged{"demo"}, "damaged", "demo is damaged; verify its files"},
      {CoreError::BadName{"x"}, "bad_name", "\"x\" is not an image name"},
      {CoreError::Unverified{"demo", "1.1"}, "unverified", "this update of demo (1.1) could not be verified"},
  };
  for (const auto& c : cases) {
    const CommandError made = command_error(c.error);
    EXPECT_EQ(made.code, c.code) << c.message;
    EXPECT_EQ(made.message, c.message);
  }
  EXPECT_EQ(json::to_json(CommandError{"a", "b"}), R"({"code":"a","message":"b"})");
}

TEST(ImagesTest, Routes) {
  const std::string hex(64, 'a');
  struct Case {
    std::string path;
    std::optional<images::ImageRoute> route;
  };
  using K = images::ImageRoute::Kind;
  // The rows fix the grammar of a path. A separator is '/' or its percent escape in either letter
  // case, while the kind is case-sensitive. A width runs from 1 to 2048 in plain digits, so 0,
  // 2049, 0192, -1 and 1e3 give no route. What follows is the name, taken as it stands: it may be
  // empty, hold a slash, or keep an escape that does not decode, such as "%zz".
  const std::vector<Case> cases = {
      {"/asset%2F" + hex + ".png", images::ImageRoute{K::asset, hex + ".png"}},
      {"/asset/" + hex + ".png", images::ImageRoute{K::asset, hex + ".png"}},
      {"/picture%2f" + hex, images::ImageRoute{K::picture, hex}},
      {"/picture/a/b", images::ImageRoute{K::picture, "a/b"}},
      {"/cover%2F192%2F" + hex + ".webp", images::ImageRoute{K::cover, hex + ".webp", 192}},
      {"/dim/2048/" + hex + ".png", images::ImageRoute{K::dimmed_cover, hex + ".png", 2048}},
      {"/dim/1/a/b", images::ImageRoute{K::dimmed_cover, "a/b", 1}},
      {"/cover/7/", images::ImageRoute{K::cover, "", 7}},
      {"/Dim/192/" + hex + ".webp", std::nullopt},
      {"/dim/" + hex + ".webp", std::nullopt},
      {"/cover/0/" + hex + ".webp", std::nullopt},
      {"/cover/0192/" + hex + ".webp", std::nullopt},
      {"/cover/2049/" + hex + ".webp", std::nullopt},
      {"/cover/99999/" + hex + ".webp", std::nullopt},
      {"/cover/-1/" + hex + ".webp", std::nullopt},
      {"/cover/1e3/" + hex + ".webp", std::nullopt},
      {"/cover//" + hex + ".webp", std::nullopt},
      {"/cover/192", std::nullopt},
      {"/asset/", images::ImageRoute{K::asset, ""}},
      {"/asset", std::nullopt},
      {"/picture", std::nullopt},
      {"/Picture/" + hex, std::nullopt},
      {"picture/" + hex, std::nullopt},
      {"/%FF/x", std::nullopt},
      {"/picture%2F%zz", images::ImageRoute{K::picture, "%zz"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(images::route(c.path), c.route) << c.path;
}

TEST(ImagesTest, ContentTypeByTheFirstBytes) {
  // An explicit length is given where it matters: the RIFF header holds zero bytes at which a
  // plain literal would end, and the 7-byte row cuts the PNG signature one byte short. WebP needs
  // 12 bytes, four of them a size that is not looked at, so "RIFF1234WEB" with 11 falls back to
  // the general type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), "application/octet-stream"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", "application/octet-stream"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {"RIFF1234WEB", "application/octet-stream"},
      {"RIFF", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(images::content_type(bytes), type);
}

// Every line the headless shell was asked to write.
struct Lines {
  std::mutex mutex;
  // Written under the mutex by the sink. Tests read it without the lock only when no other thread
  // is writing, for example after joining the forwarder.
  std::vector<std::string> all;
  // The returned closure keeps `this`, so a Lines must outlive the shell that was given its sink.
  HeadlessShell::LineSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      all.push_back(line);
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return all.size();
  }
};

// 300 events are sent before anything reads them, and the receiver keeps the newest 256. The
// oldest 300 - 256 = 44 are lost, so the forwarded values of `done` run from 44 to 299 without a
// gap.
TEST(ForwardTest, ALaggingForwarderGetsTheNewest256InOrder) {
  ScratchDir dir;
  auto config = LauncherConfig::create("http://127.0.0.1:9", {});
  ASSERT_TRUE(config);
  config->data_dir = dir / "data";
  config->library_dir = dir / "library";
  config->catalog_interval = std::chrono::hours(1);
  auto launcher = Launcher::open(*config);
  ASSERT_TRUE(launcher);
  // Subscribed before the first emit, so that all 300 events pass through this receiver and
  // overrun it.
  auto events = (*launcher)->subscribe();
  for (uint64_t i = 0; i < 300; ++i) (*launcher)->emit(LauncherEvent::Progress{"demo", i, 300});
  Lines lines;
  HeadlessShell shell(false, lines.sink());
  CancelToken token;
  std::thread forwarder([&] { forward_core_events(shell, std::move(events), token); });
  // Waits at most 500 times 10 ms, about 5 seconds, for the expected lines. The extra 50 ms after
  // the loop give a surplus line time to arrive, which the size check would then catch.
  for (int i = 0; i < 500 && lines.size() < 256; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  token.cancel();
  // After the join nothing else writes, so the lines can be read below without the lock.
  forwarder.join();
  ASSERT_EQ(lines.all.size(), 256u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(lines.all[i], R"({"event":"core","payload":{"event":"progress","game":"demo","done":)" +
                                std::to_string(44 + i) + R"(,"total":300}})");
  }
}

TEST(UpdateSourceTest, TheRulesInTheirOrder) {
  ScratchDir dir;
  const auto folder = dir.path();
  EXPECT_EQ(updates::endpoint(std::nullopt, "https://s", folder).off_reason,
            "this build of Korvane has no updater key");
  // Key and folder are both absent here and the key's reason wins, which shows that the key is
  // looked at first.
  EXPECT_EQ(updates::endpoint(std::string(""), "https://s", std::nullopt).off_reason,
            "this build of Korvane has no updater key");
  EXPECT_EQ(updates::endpoint(std::string("k"), "https://s", std::nullopt).off_reason,
            "Korvane cannot tell where it is installed");
  EXPECT_EQ(updates::endpoint(std::string("k"), "https://s", dir / "missing").off_reason,
            "Korvane cannot update itself in " + (dir / "missing").string() +
                ": move it to a folder you can write to");

  // A file already standing under the probe's name, which carries the process id, makes endpoint
  // refuse the folder. The file is expected to be gone afterwards, so the same call with the same
  // folder succeeds just below.
  const auto probe = folder / (".korvane-update-check-" + std::to_string(::getpid()));
  write_file_text(probe, "");
  EXPECT_FALSE(updates::endpoint(std::string("k"), "https://s", folder).endpoint);
  EXPECT_FALSE(std::filesystem::exists(probe));

  auto plain = updates::endpoint(std::string("k"), "https://s.example/base", folder);
  ASSERT_TRUE(plain.endpoint);
  EXPECT_NE(plain.endpoint->find("/base/v1/launcher/update/"), std::string::npos) << *plain.endpoint;
  // Slashes at the end of the service address make no difference: the whole UpdateSource compares
  // equal to the plain one.
  EXPECT_EQ(updates::endpoint(std::string("k"), "https://s.example/base///", folder), plain);
  // The probes that succeeded must not leave a file in the install folder either.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Reached with a good key and a writable folder, so only the address can be at fault; the reason
  // quotes it as given, slashes included.
  EXPECT_EQ(updates::endpoint(std::string("k"), "no url//", folder).off_reason,
            "the service no url// is not a URL");
}

// A scripted updater: what the endpoint offers, the chunks of the download,
// whether the install fails; it counts the checks.
class ScriptedUpdater : public update::Updater {
 public:
  std::optional<update::Release> offer;
  std::vector<uint64_t> chunks;
  std::optional<uint64_t> total;
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Runs inside download before the first chunk, which lets a test call back into the updates
  // while a download is under way.
  std::function<void()> during_download;
  int checks = 0;
  std::optional<bool> relaunched;

  // Counts the call even when there is no offer; an empty offer means that no newer release
  // exists.
  update::Outcome<std::optional<update::Release>> check(const update::CheckSettings&) override {
    ++checks;
    return offer;
  }
  // The chunks are reported before a scripted error is returned, so a failing download can still
  // show progress. The bytes returned are unrelated to the chunk sizes: progress follows the
  // numbers given to on_chunk.
  update::Outcome<std::vector<uint8_t>> download(const update::Release&,
                                                 const update::ChunkSink& on_chunk) override {
    if (during_download) during_download();
    for (auto c : chunks) on_chunk(c, total);
    if (download_error) return std::unexpected(*download_error);
    return std::vector<uint8_t>{1, 2, 3};
  }
  update::Outcome<void> install(const update::Release&, std::span<const uint8_t>, bool relaunch) override {
    // Recorded before the scripted failure is returned, so a test can also see the flag of an
    // install that failed.
    relaunched = relaunch;
    if (install_error) return std::unexpected(*install_error);
    return {};
  }
};

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    auto script = std::make_unique<ScriptedUpdater>();
    // The shell takes ownership of the script below; this plain pointer stays valid for as long as
    // the shell lives.
    updater = script.get();
    shell = std::make_unique<HeadlessShell>(false, lines.sink(), std::move(script));
  }
  // Builds updates that are switched on with an endpoint, or off with a reason. The scratch folder
  // is their data folder, which is where the show-on-start marker turns up.
  Updates make(bool on = true) {
    return Updates(on ? UpdateSource{"https://s/v1/launcher/update/{{target}}", {}}
                      : UpdateSource{std::nullopt, "reason"},
                   dir.path());
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Cuts the payload out of a line. `"payload":` is 10 characters long, so the payload starts 10
    // after the match, and taking 11 off the remaining length also drops the line's closing brace.
    // In {"event":"core","payload":{}} the match is at 16 and the length 29, which leaves 2
    // characters: {}.
    for (const auto& l : lines.all) out.push_back(l.substr(l.find("\"payload\":") + 10, l.size() - l.find("\"payload\":") - 11));
    return out;
  }
  ScratchDir dir;
  Lines lines;
  ScriptedUpdater* updater;
  // Declared after `lines`, so it is destroyed first and its sink never points at lines that are
  // gone.
  std::unique_ptr<HeadlessShell> shell;
};

TEST_F(UpdatesTest, ADownloadReportsByItsStep) {
  struct Case {
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> total;
    std::vector<std::string> progress;  // the progress statuses between the first and `ready`
  };
  // With a total of 50 every chunk is reported. With a million, the sums 5000 and 19999 pass in
  // silence while 10000 and 20000, whole hundredths of the total, are sent. Without a total the
  // reports come at 1 MiB and 2 MiB but not at half a MiB, and a download of 1000 bytes goes from
  // its first status straight to ready.
  const std::vector<Case> cases = {
      {{10, 20, 20}, 50,
       {R"({"state":"downloading","version":"0.2.0","done":10,"total":50})",
        R"({"state":"downloading","version":"0.2.0","done":30,"total":50})",
        R"({"state":"downloading","version":"0.2.0","done":50,"total":50})"}},
      {{5000, 5000, 9999, 1}, 1'000'000,
       {R"({"state":"downloading","version":"0.2.0","done":10000,"total":1000000})",
        R"({"state":"downloading","version":"0.2.0","done":20000,"total":1000000})"}},
      {{1 << 19, 1 << 19, 1 << 20}, std::nullopt,
       {R"({"state":"downloading","version":"0.2.0","done":1048576,"total":null})",
        R"({"state":"downloading","version":"0.2.0","done":2097152,"total":null})"}},
      {{1000}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the lines of the previous case have to go before the events
    // are compared.
    lines.all.clear();
    Updates updates = make();
    updater->offer = update::Release{"0.2.0", std::nullopt, "https://s/f", "sig"};
    updater->chunks = c.chunks;
    updater->total = c.total;
    EXPECT_EQ(updates::check(*shell, updates), (UpdateStatus::Ready{"0.2.0", ""}));
    // The first downloading status is sent before any chunk has arrived, so its total is null even
    // in the cases where the total is known later.
    std::vector<std::string> expected = {R"({"state":"checking"})",
                                         R"({"state":"downloading","version":"0.2.0","done":0,"total":null})"};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back(R"({"state":"ready","version":"0.2.0","notes":""})");
    EXPECT_EQ(events(), expected);
  }
}

TEST_F(UpdatesTest, OneCheckAtATimeAndNoneWhileAnUpdateWaits) {
  Updates updates = make();
  updater->offer = update::Release{"0.2.0", "notes", "https://s/f", "sig"};
  UpdateStatus during;
  // A check made from inside a running one must return the current status at once: nothing done
  // yet, total unknown, and no second call to the updater.
  updater->during_download = [&] { during = updates::check(*shell, updates); };
  updates::check(*shell, updates);
  EXPECT_EQ(during, (UpdateStatus::Downloading{"0.2.0", 0, std::nullopt}));
  EXPECT_EQ(updater->checks, 1);
  // Once an update is ready, another check returns that status without asking the updater and
  // without sending an event to the page.
  const size_t sent = lines.size();
  EXPECT_EQ(updates::check(*shell, updates), (UpdateStatus::Ready{"0.2.0", "notes"}));
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(lines.size(), sent);

  Updates off = make(false);
  EXPECT_EQ(updates::check(*shell, off), UpdateStatus::Off{"reason"});
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(UpdatesTest, InstallForARestartAndOnExit) {
  Updates updates = make();
  // With nothing downloaded, install reports false, which is not an error, and leaves no marker.
  EXPECT_EQ(updates::install(*shell, updates, false), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "show-on-start"));

  updater->offer = update::Release{"0.2.0", std::nullopt, "https://s/f", "sig"};
  updates::check(*shell, updates);
  updater->install_error = "disk on fire";
  // A failed install returns the updater's text behind a fixed prefix, keeps the same text as the
  // status, and leaves no show-on-start marker although a relaunch was asked for.
  auto failed = updates::install(*shell, updates, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the update could not be installed: disk on fire");
  EXPECT_EQ(updates.status(), UpdateStatus::Failed{"the update could not be installed: disk on fire"});
  EXPECT_FALSE(std::filesystem::exists(dir / "show-on-start"));
  EXPECT_EQ(updater->relaunched, true);
  EXPECT_EQ(updates::install(*shell, updates, false), false);  // the failed one is not kept

  updater->install_error.reset();
  // The failure does not block later checks: this one reaches the updater again and fetches a new
  // copy to install.
  updates::check(*shell, updates);
  EXPECT_EQ(updater->checks, 2);
  EXPECT_EQ(updates::install(*shell, updates, false), true);
  EXPECT_TRUE(std::filesystem::exists(dir / "show-on-start"));
  // Removed by hand so that the last expectation can tell whether the install on exit writes a
  // marker of its own.
  std::filesystem::remove(dir / "show-on-start");
  updates::check(*shell, updates);
  // On exit the program is not started again, so the updater gets relaunch = false and no marker
  // is needed.
  EXPECT_EQ(updates::install(*shell, updates, true), true);
  EXPECT_EQ(updater->relaunched, false);
  EXPECT_FALSE(std::filesystem::exists(dir / "show-on-start"));
}

TEST_F(UpdatesTest, FailuresEndAsFailedWithTheUpdatersText) {
  Updates updates = make();
  updater->offer = update::Release{"0.2.0", std::nullopt, "https://s/f", "sig"};
  updater->download_error = "the signature does not verify";
  EXPECT_EQ(updates::check(*shell, updates), UpdateStatus::Failed{"the signature does not verify"});
  // A download that failed leaves nothing to install.
  EXPECT_EQ(updates::install(*shell, updates, false), false);
  // With the offer withdrawn the next check ends as current, so an earlier failure does not stick.
  updater->offer.reset();
  EXPECT_EQ(updates::check(*shell, updates), UpdateStatus::Current{});
}

TEST(AutostartTest, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  // The expected texts show both layers of escaping. One backslash becomes two by quoting and four
  // as a string value, and a quote mark ends up behind two backslashes. A percent sign is doubled
  // but does not call for quotes, and an empty argument becomes a bare pair of quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/korvane/korvane", "/opt/korvane/korvane"},
      {"/home/a b/korvane", R"("/home/a b/korvane")"},
      {"/x/100%/k", "/x/100%%/k"},
      {R"(/x/"q"/k)", R"("/x/\\"q\\"/k")"},
      {"/x/$HOME/k", R"("/x/\\$HOME/k")"},
      {"/x/back\\slash", R"("/x/back\\\\slash")"},
      {"/x/new\nline", R"("/x/new\nline")"},
      {"", R"("")"},
  };
  for (const auto& [arg, line] : cases) EXPECT_EQ(exec_argument(arg), line) << arg;
}

}  // namespace
}  // namespace korvane::app
