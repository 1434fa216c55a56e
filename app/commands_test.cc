// The desktop application's logic through the command harness, against the
// fake service: what the page sends, what it gets back, what the window
// shell is asked to do, and what lands on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/commands.h"
#include "app/harness_fixture.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "tools/fake_service.h"

namespace korvane::app {
namespace {

using testing::Harness;
using testing::Json;
using namespace std::chrono_literals;

// Runs the program through the harness against a fake service, with its files in a scratch
// directory. A test publishes content on the service, calls start() for a program whose
// environment points at both, sends commands and matches replies by id, then looks at the printed
// lines and the files left behind. Harnesses started in one test share the service and the
// directory, so a second start finds what the first one stored.
class CommandsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body. The service has to be up
  // before start() is called, because env() puts its address into the program's environment.
  void SetUp() override { ASSERT_TRUE(service.start()); }

  // Built afresh for each start. XDG_CONFIG_HOME lies inside the scratch directory, so a login
  // item written by a test lands where autostart() looks and not in the configuration of the
  // person running the tests.
  std::map<std::string, std::optional<std::string>> env() {
    return {{"KORVANE_DATA_DIR", dir.path().string()},
            {"KORVANE_SERVICE", service.base_url()},
            {"KORVANE_PUBLISH_KEYS", service.publisher_key().public_key_text()},
            {"KORVANE_UPDATER_KEY", std::nullopt},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"HOME", dir.path().string()}};
  }
  std::unique_ptr<Harness> start(std::vector<std::string> args = {},
                                 std::map<std::string, std::optional<std::string>> extra = {}) {
    auto vars = env();
    // Assignment through the subscript replaces a default of the same name, so a test can give
    // KORVANE_UPDATER_KEY a value where env() has none.
    for (auto& [name, value] : extra) vars[name] = value;
    auto harness = std::make_unique<Harness>(args, vars);
    // This has to hold for a start with bad options too, so it says nothing about whether the
    // program accepted its arguments. The check is non-fatal because the function returns a value,
    // which a fatal assertion does not allow.
    EXPECT_TRUE(harness->started());
    return harness;
  }
  // KORVANE_DATA_DIR names the parent of this folder: settings.json, installs.json and the cache
  // are looked for under data, while installed games are looked for under library beside it.
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path autostart() const {
    return dir / "config" / "autostart" / "dev.tavrik.korvane.desktop";
  }

  // Publishes a one-file game and waits until the catalog holds it.
  void publish(const std::string& game, std::string content = "#!/bin/sh\nexit 0\n") {
    // A fatal assertion leaves just this helper, not the test that called it; the same holds for
    // sign_up and install below.
    ASSERT_TRUE(service.publish({{"run.sh", std::move(content), true}},
                                {.game = game, .version = "1.0", .exe = "run.sh"}));
  }
  // Creates a profile for this device through the page's command.
  void sign_up(Harness& h) {
    auto profile = h.reply(h.command("register", {{"invite", service.add_invite()}, {"username", "player1"}}));
    ASSERT_TRUE(profile && profile->contains("ok")) << profile->dump();
  }
  // Installs through commands and waits for `installed`.
  void install(Harness& h, const std::string& game) {
    // The refresh comes first so that the launcher knows builds published since its last look at
    // the catalog. The ok answer to install merely accepts the request; the end of the work is
    // announced later by a core event.
    h.reply(h.command("refresh_catalog"));
    auto answer = h.reply(h.command("install", {{"game", game}}));
    ASSERT_TRUE(answer && answer->contains("ok")) << answer->dump();
    ASSERT_TRUE(h.wait_for([&](const Json& j) {
      // Answers and shell lines carry no event key, so value() yields the empty string for them
      // and the condition stops before it touches payload.
      return j.value("event", "") == "core" && j["payload"]["event"] == "installed" &&
             j["payload"]["game"] == game;
    }, 60s));
  }

  // Room for the requests a test stalls beside those it has answered.
  tools::FakeService service{tools::FakeServiceOptions{.threads = 64}};
  ScratchDir dir;
};

// The shell's own refusal arrives as a string under "rejected", apart from "error", which a
// command that did run answers. An absent reply counts as not rejected, so a timeout fails the
// expectation.
bool is_rejected(const std::optional<Json>& reply) {
  return reply && reply->contains("rejected") && (*reply)["rejected"].is_string();
}

TEST_F(CommandsTest, ArgumentsOfTheWrongShapeAreRefusedByTheShellAndChangeNothing) {
  publish("demo");
  auto h = start();
  h->reply(h->command("refresh_catalog"));
  struct Case {
    std::string name;
    std::string args;
  };
  // Names must match to the byte, so a capital letter or a trailing space is enough for a refusal.
  // Image elements must fit a byte, which puts 256 and -1 just outside the range. A key given
  // twice is refused, and so is an array of five values for the four settings.
  const std::vector<Case> refused = {
      {"install", R"({"game":5})"},
      {"install", R"({})"},
      {"install", R"([])"},
      {"install", R"("demo")"},
      {"install", R"({"game":null})"},
      {"Install", R"({"game":"demo"})"},
      {"install ", R"({"game":"demo"})"},
      {"signin", R"({})"},
      {"remove_device", R"({"id":1.5})"},
      {"remove_device", R"({"id":"1"})"},
      {"set_picture", R"({"image":[256]})"},
      {"set_picture", R"({"image":[-1]})"},
      {"set_picture", R"({"image":"AAAA"})"},
      {"check_username", R"({"name":"bob"})"},
      {"check_username", R"({"name":"bob","invite":3})"},
      {"set_settings", R"({"settings":{"autostart":true,"autostart":false}})"},
      {"set_settings", R"({"settings":[null,true,true,false,true]})"},
      {"set_settings", R"({"settings":{"library":5}})"},
      {"set_settings", R"({"settings":"x"})"},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(is_rejected(h->reply(h->command_raw(c.name, c.args)))) << c.name << " " << c.args;
  }
  // The counterpart to the refusals: with the right name and shape the request reaches the
  // command, and an unknown game comes back as an error with a code and a message.
  auto unavailable = h->reply(h->command("install", {{"game", "nope"}}));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ((*unavailable)["error"],
            (Json{{"code", "unavailable"}, {"message", "nope is not available for this computer"}}));
  // Closing the input ends the program with 0. The files are looked for after the exit, when no
  // late write can still appear.
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "installs.json"));
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));
}

TEST_F(CommandsTest, ALineTheHarnessCannotTakeIsRefusedUnderItsIdWhenItCanBeRead) {
  auto h = start();
  // The id is echoed as whatever JSON value it was, a string or an array included. It can be read
  // only when the whole line parses: the last case shows 33 in its text, but the object is cut
  // off, so the refusal carries null.
  const std::pair<std::string, Json> cases[] = {
      {R"({"id":30,"cmd":42})", 30},
      {R"({"id":"w","window":"nope"})", "w"},
      {R"({"id":[1,2],"krvn":7})", Json::array({1, 2})},
      {R"({"id":31})", 31},
      {R"({"id":32,"cmd":"install","args":5})", 32},
      {"not json", nullptr},
      {R"({"id":33,"cmd":)", nullptr},
  };
  size_t refusals = 0;
  for (const auto& [line, id] : cases) {
    SCOPED_TRACE(line);
    h->send(line);
    size_t seen = 0;
    // Two of the refusals carry a null id, so an id cannot tell them apart; the wait is for the
    // n-th rejected line instead. For the third case n is 3 and seen starts again at 0, which
    // relies on wait_for offering the lines from the first one on.
    auto refused = h->wait_for([&, n = ++refusals](const Json& j) { return j.contains("rejected") && ++seen == n; });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["id"], id) << refused->dump();
    EXPECT_TRUE((*refused)["rejected"].is_string());
  }
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(CommandsTest, ABadOptionIsAUsageError) {
  // The period has to be plain digits: a word, a sign, an exponent and an empty text all fail, as
  // does an option that ends the command line without its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--update-period-ms", "abc"}, {"--update-period-ms", "-5"}, {"--update-period-ms", "1e3"},
      {"--update-period-ms", ""},    {"--update-period-ms"},       {"--program-file"},
      {"--extra-ca"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto h = start(args);
    EXPECT_EQ(h->wait_exit(), 2);
    EXPECT_TRUE(h->all_lines().empty());
  }
  // Options are judged before anything is written, so even the data folder has not been created
  // after all these starts.
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(CommandsTest, WhatAStartedGamePrintsNeverReachesTheAnswers) {
  // The script prints one line that is no JSON and one that looks like an answer with id 999. Were
  // the game's output to mix with the program's, the first would show up as a discarded parse and
  // the second as an answer nobody asked for.
  publish("talky", "#!/bin/sh\necho 'the game speaks'\necho '{\"id\":999,\"ok\":\"forged\"}'\n");
  auto h = start();
  sign_up(*h);
  install(*h, "talky");
  auto played = h->reply(h->command("play", {{"game", "talky"}}));
  ASSERT_TRUE(played);
  EXPECT_EQ((*played)["ok"], nullptr) << played->dump();
  // Waiting for the exit event makes sure the script has finished its printing before the lines
  // are examined.
  ASSERT_TRUE(h->wait_for([](const Json& j) {
    return j.value("event", "") == "core" && j["payload"]["event"] == "exited";
  }));
  h->close_input();
  for (const auto& line : h->all_lines()) {
    EXPECT_FALSE(line.is_discarded());
    EXPECT_FALSE(line.contains("id") && line["id"] == 999) << line.dump();
  }
}

TEST_F(CommandsTest, EveryCommandTakesAnyArgumentsWithoutCrashingOrWriting) {
  auto h = start();
  // These values mix wrong top-level types with objects whose fields have wrong types. The last
  // one also holds fields some commands accept, such as an empty settings object, so ok is as good
  // an answer here as error or rejected; what counts is that an answer comes.
  const std::vector<std::string> values = {
      "null", "5", "\"x\"", "[]", "{}", "[1,2,3,4,5]", R"({"game":{}})", R"({"game":"../x"})",
      R"({"code":[],"name":null,"invite":{},"username":1,"image":[1,2],"id":-0,"settings":{}})"};
  for (auto name : command_names()) {
    if (name == "restart_to_update") continue;  // nothing pending: answered below
    for (const auto& v : values) {
      auto reply = h->reply(h->command_raw(std::string(name), v));
      ASSERT_TRUE(reply) << name << " " << v;
      EXPECT_TRUE(reply->contains("ok") || reply->contains("error") || reply->contains("rejected"))
          << reply->dump();
    }
  }
  auto restart = h->reply(h->command("restart_to_update"));
  ASSERT_TRUE(restart);
  EXPECT_EQ((*restart)["ok"], nullptr);
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "installs.json"));
  // The empty settings object is a valid request to set_settings, so the file may exist by now. If
  // it does, it must hold the default library, null, and nothing taken from the odd values.
  EXPECT_TRUE(!std::filesystem::exists(data() / "settings.json") ||
              read_file_text(data() / "settings.json").find("\"library\": null") != std::string::npos);
}

TEST_F(CommandsTest, AFailedStartAnswersOnlyWhatNeedsNoLauncher) {
  std::filesystem::create_directories(data());
  // The text breaks off inside the word true, so settings.json does not parse and the launcher
  // cannot be built.
  write_file_text(data() / "settings.json", "{\"auto_update\": tru");
  const std::string picture = service.set_picture(service.add_profile("alice"), tools::make_png(64, 64, 1, 2, 3));
  auto h = start({"--minimized"}, {});
  auto startup = h->reply(h->command("startup_error"));
  ASSERT_TRUE(startup);
  EXPECT_EQ((*startup)["ok"]["code"], "bad_file");
  EXPECT_NE((*startup)["ok"]["message"].get<std::string>().find("settings.json"), std::string::npos);
  // Asking again gives the same error: the command reads the stored failure and does not use it
  // up.
  EXPECT_EQ(h->reply(h->command("startup_error"))->at("ok"), (*startup)["ok"]);
  for (auto name : command_names()) {
    // These four commands work without the launcher, so they are left out of the refusals expected
    // below.
    if (name == "startup_error" || name == "update_status" || name == "check_update" ||
        name == "restart_to_update") {
      continue;
    }
    EXPECT_TRUE(is_rejected(h->reply(h->command(std::string(name))))) << name;
  }
  auto status = h->reply(h->command("update_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["state"], "off");
  // The picture exists on the service, yet without a launcher the scheme answers 404 with an empty
  // body.
  auto image = h->reply(h->krvn("picture%2F" + picture));
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["status"], 404);
  EXPECT_EQ((*image)["size"], 0);
  // The program was started without a tray, so closing the window ends it, which the exit code
  // below confirms.
  h->send(R"({"window":"focus"})");
  h->send(R"({"window":"close"})");
  EXPECT_EQ(h->wait_exit(), 0);
  // After a failed start the window must be shown in spite of --minimized, since otherwise nobody
  // would see the error. There are no launcher events, the login item is left alone and the window
  // is never hidden.
  bool shown = false;
  for (const auto& line : h->all_lines()) {
    EXPECT_NE(line.value("event", ""), "core") << line.dump();
    EXPECT_NE(line.value("shell", ""), "login_item") << line.dump();
    EXPECT_NE(line.value("shell", ""), "hide") << line.dump();
    if (line.value("shell", "") == "tray") {
      EXPECT_FALSE(line["built"].get<bool>());
    }
    shown = shown || line.value("shell", "") == "show";
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(std::filesystem::exists(autostart()));
}

TEST_F(CommandsTest, AsynchronousCommandsAnswerInTheOrderTheyEnd) {
  publish("large", std::string(4 << 20, 'L'));
  publish("small");
  auto h = start();
  sign_up(*h);
  install(*h, "large");
  install(*h, "small");
  // The large game's repair downloads its blob slowly; the small one has
  // nothing to repair.
  auto status = h->reply(h->command("statuses"));
  ASSERT_TRUE(status);
  const std::string folder = (*status)["ok"]["large"]["installed"]["folder"];
  // Overwriting the installed script gives verify one file to repair. The slow-down is added after
  // both installs, so it affects the repair download and not the set-up.
  write_file_text(std::filesystem::path(folder) / "run.sh", "damaged");
  service.add_fault("/v1/blobs/", {.rate = 8 << 20});
  const int large = h->command("verify", {{"game", "large"}});
  const int small = h->command("verify", {{"game", "small"}});
  // Takes whichever of the two answers arrives first. The large game was asked for first, so
  // seeing the small one here proves that answers follow completion and not the order of the
  // requests. Its 0 means nothing was repaired; the large game later answers 1.
  auto first = h->wait_for([&](const Json& j) { return j.contains("id") && (j["id"] == large || j["id"] == small); });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], small);
  EXPECT_EQ((*first)["ok"], 0);
  auto repaired = h->reply(large, 60s);
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["ok"], 1);
  EXPECT_TRUE(h->wait_for([](const Json& j) {
    return j.value("event", "") == "core" && j["payload"]["event"] == "progress" && j["payload"]["game"] == "large";
  }));
}

TEST_F(CommandsTest, CommandsAnswerWhilePicturesWaitForAStalledService) {
  // Well above picture_threads: with 32 requests running at the service, 168 of the 200 are left
  // waiting in the picture pool.
  constexpr int kPictures = 200;
  const std::string painter = service.add_profile("painter");
  std::vector<std::string> pictures;
  for (int i = 0; i < kPictures; ++i) {
    // The counter goes into the picture so that the contents differ; up to 199 it fits the low
    // byte, and the shifted value stays 0.
    pictures.push_back(service.set_picture(
        painter, tools::make_png(4, 4, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7)));
  }
  const std::string invite = service.add_invite();
  auto h = start();
  const int stall = service.add_fault("/v1/pictures/", {.stall = 300s});
  std::set<int> asked;
  for (const auto& id : pictures) asked.insert(h->krvn("picture%2F" + id));
  // The service holds all the program sends at once; the rest wait in it.
  for (int i = 0; i < 20000 && service.count("/v1/pictures/") < AppState::picture_threads; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // At this point the picture pool is full, which is the state the two commands below must not be
  // held up by. The loop before gives up after 20000 rounds of one millisecond, so a program that
  // sends too few requests fails here and does not hang.
  ASSERT_GE(service.count("/v1/pictures/"), AppState::picture_threads);

  const auto sent = std::chrono::steady_clock::now();
  auto code = h->reply(h->command("check_code", {{"code", invite}}));
  const auto code_answered = std::chrono::steady_clock::now();
  auto queue = h->reply(h->command("queue"));
  const auto queue_answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(code && queue) << "a command waited behind the pictures";
  EXPECT_EQ((*code)["ok"], (Json{{"kind", "invite"}, {"usable", true}}));
  EXPECT_EQ((*queue)["ok"], (Json{{"games", Json::array()}, {"paused", false}}));
  // Both answered while every picture still waited for the service.
  for (const auto& line : h->lines()) {
    // A picture answered this early would mean the stall was not in force, and the quick command
    // answers would prove nothing.
    EXPECT_FALSE(line.contains("id") && line["id"].is_number() && asked.contains(line["id"].get<int>()))
        << line.dump();
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("with %d pictures stalled: check_code answered after %.1f ms, queue after %.1f ms more\n",
              kPictures, ms(code_answered - sent), ms(queue_answered - code_answered));

  // The fault goes before the stalls are released. In the other order, pictures still waiting in
  // the pool could reach the service while the fault stands and stall in their turn.
  service.remove_fault(stall);
  service.release_stalls();
  for (int id : asked) {
    auto picture = h->reply(id, 60s);
    ASSERT_TRUE(picture) << "picture request " << id << " got no answer";
    EXPECT_EQ((*picture)["status"], 200);
  }
  // Exactly one request for each picture: neither the stall nor the wait in the pool led to a
  // second fetch.
  EXPECT_EQ(service.count("/v1/pictures/"), static_cast<size_t>(kPictures));
}

TEST_F(CommandsTest, AQuitCancelsWhatRunsAndTheNextStartResumesTheDownload) {
  std::string large(2 << 20, '\0');
  uint64_t seed = 7;
  // The top byte of a 64-bit generator with a fixed seed gives the same bytes on each run and data
  // that hardly compresses, so the download stays long enough to be interrupted. Unsigned overflow
  // wraps by definition.
  for (auto& byte : large) byte = static_cast<char>((seed = seed * 6364136223846793005u + 1442695040888963407u) >> 56);
  auto build = service.publish({{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", large}},
                               {.game = "large", .version = "1.0", .exe = "run.sh"});
  ASSERT_TRUE(build);
  // The order of the files in the build is not assumed, so the hash of data.bin is picked by path.
  const std::string blob = build->files[0].path == "data.bin" ? build->files[0].sha256 : build->files[1].sha256;
  const std::string picture = service.set_picture(service.add_profile("painter"), tools::make_png(4, 4, 1, 2, 3));
  auto h = start({"--with-tray"});
  sign_up(*h);
  h->reply(h->command("refresh_catalog"));
  service.add_fault("/v1/blobs/", {.rate = 64 << 10});
  ASSERT_TRUE(h->reply(h->command("install", {{"game", "large"}})));
  const auto partial = dir / "library" / "large" / "downloads" / (blob + ".part");
  // With an error code, file_size does not throw while the file is absent but returns the largest
  // value of its type. That is above 0 as well, so the error has to be tested along with the size.
  auto received = [&] {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(partial, ignored);
    return !ignored && size > 0;
  };
  for (int i = 0; i < 20000 && !received(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(received());
  // A stalled catalog request, a stalled code check and a stalled picture
  // besides the download.
  service.add_fault("/v1/catalog", {.stall = 300s});
  service.add_fault("/v1/codes/", {.stall = 300s});
  service.add_fault("/v1/pictures/", {.stall = 300s});
  // The replies to these three requests are not awaited, since they are meant to hang. The stalls
  // are added this late because the install needed a working catalog first.
  h->command("refresh_catalog");
  h->command("check_code", {{"code", service.add_invite()}});
  h->krvn("picture%2F" + picture);
  // Four requests in flight are the download, the catalog, the code check and the picture.
  for (int i = 0; i < 20000 && service.in_flight() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(service.in_flight(), 4);

  const auto asked = std::chrono::steady_clock::now();
  h->send(R"({"tray":"quit"})");
  // The stalls last 300 s, so an exit within 30 s shows that the requests were cancelled and not
  // waited for.
  EXPECT_EQ(h->wait_exit(30s), 0) << "still running 30 s after the quit";
  std::printf("quit with a download and three stalled requests: ended after %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());

  ASSERT_TRUE(std::filesystem::exists(partial));
  // Read after the exit, when the program can no longer add to the file; the next start must
  // continue from exactly this length.
  const uintmax_t kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  // Faults and stalls are lifted so that the second run can finish, and the log is emptied so that
  // the requests counted below belong to that run alone.
  service.clear_faults();
  service.release_stalls();
  service.clear_log();
  auto again = start();
  // There is no second sign_up: the profile stored by the first run is still in the shared
  // directory.
  install(*again, "large");
  const auto resumed = service.requests("/v1/blobs/" + blob);
  // One request must complete the file. If 65536 bytes were kept, its range reads bytes=65536- and
  // the service sends less than the whole blob. The comparison of data.bin at the end covers both
  // the old part and the new one.
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].range(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_LT(resumed[0].bytes_served, build->blobs.at(blob).size());
  EXPECT_EQ(read_file_text(dir / "library" / "large" / "versions" / "1.0" / "data.bin"), large);
}

TEST_F(CommandsTest, StatusesListEveryGameOnceInByteOrderAndOpenFolderTakesOnlyInstalledIds) {
  publish("beta");
  publish("alpha");
  auto h = start();
  sign_up(*h);
  install(*h, "beta");
  auto all = h->reply(h->command("statuses"));
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (auto it = (*all)["ok"].begin(); it != (*all)["ok"].end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ((*all)["ok"]["alpha"]["installed"], nullptr);
  EXPECT_EQ((*all)["ok"]["beta"]["installed"]["version"], "1.0");

  // One id that looks like a path, one known but not installed, and one absolute path: all get the
  // same error, and the count below shows that none of them led the shell to open a folder.
  for (std::string game : {"../x", "alpha", "/tmp"}) {
    auto reply = h->reply(h->command("open_folder", {{"game", game}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], (Json{{"code", "not_installed"}, {"message", game + " is not installed"}}));
  }
  auto opened = h->reply(h->command("open_folder", {{"game", "beta"}}));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["ok"], nullptr);
  h->close_input();
  int opens = 0;
  for (const auto& line : h->all_lines()) {
    if (line.value("shell", "") == "open_folder") {
      ++opens;
      EXPECT_EQ(line["path"], (*all)["ok"]["beta"]["installed"]["folder"]);
    }
  }
  EXPECT_EQ(opens, 1);
}

TEST_F(CommandsTest, StatusesFailWholeWhenOneGameCannotBeRead) {
  publish("alpha");
  publish("beta");
  auto h = start();
  sign_up(*h);
  install(*h, "beta");
  const auto folder = std::filesystem::path(dir / "library" / "beta");
  // The file breaks off after its first key. The game alpha is still readable, but the answer must
  // be the error alone and not a shorter list, which would pass for a complete one.
  write_file_text(folder / "state.json", "{\"game\": ");
  auto all = h->reply(h->command("statuses"));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["error"]["code"], "bad_file") << all->dump();
  EXPECT_FALSE(all->contains("ok"));
}

TEST_F(CommandsTest, StatusesFollowASwitchOverAnotherProcessARepairAndAnUninstall) {
  publish("alpha");
  publish("beta");
  auto h = start();
  sign_up(*h);
  install(*h, "alpha");
  auto statuses = [](Harness& harness) {
    auto reply = harness.reply(harness.command("statuses"));
    return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
  };
  const Json first = statuses(*h);
  ASSERT_EQ(first["alpha"]["installed"]["version"], "1.0");
  EXPECT_EQ(first["beta"]["installed"], nullptr);

  // A switch-over to the next build.
  ASSERT_TRUE(service.publish({{"run.sh", "#!/bin/sh\nexit 1\n", true}},
                              {.game = "alpha", .version = "2.0", .exe = "run.sh", .notes = "second"}));
  h->reply(h->command("refresh_catalog"));
  auto queued = h->reply(h->command("install", {{"game", "alpha"}}));
  ASSERT_TRUE(queued && queued->contains("ok"));
  // Checks the version too, because the event for 1.0 has already been printed by the first
  // install and would otherwise satisfy the wait.
  ASSERT_TRUE(h->wait_for([](const Json& j) {
    return j.value("event", "") == "core" && j["payload"]["event"] == "installed" && j["payload"]["version"] == "2.0";
  }, 60s));
  const Json switched = statuses(*h);
  EXPECT_EQ(switched["alpha"]["installed"]["version"], "2.0");
  EXPECT_EQ(switched["alpha"]["installed"]["notes"], "second");
  // The new version lives in a folder of its own, so the path must change with the switch-over.
  EXPECT_NE(switched["alpha"]["installed"]["folder"], first["alpha"]["installed"]["folder"]);

  // state.json written into in place by another process, its size kept.
  const std::filesystem::path state = dir / "library" / "alpha" / "state.json";
  std::string text = read_file_text(state);
  const auto at = text.find("\"playtime\": 0,");
  ASSERT_NE(at, std::string::npos) << text;
  // The search text and its replacement are both 14 characters long, so the file keeps its size
  // and a launcher that compared sizes alone would miss the change.
  text.replace(at, 14, "\"playtime\": 7,");
  write_file_text(dir / "played.json", text);
  // The shell's redirection truncates and refills the existing file and does not put a new one in
  // its place. The word sh fills $0, which makes the two paths $1 and $2.
  auto writer = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "cat \"$1\" > \"$2\"", "sh",
                                                                      (dir / "played.json").string(), state.string()}});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->wait());
  const Json played = statuses(*h);
  EXPECT_EQ(played["alpha"]["installed"]["playtime"], 7);

  // A damaged state.json fails the list; put right, it is listed again.
  write_file_text(state, "{\"game\": ");
  auto damaged = h->reply(h->command("statuses"));
  ASSERT_TRUE(damaged);
  EXPECT_EQ((*damaged)["error"]["code"], "bad_file");
  write_file_text(state, text);
  EXPECT_EQ(statuses(*h), played);

  // A repair writes no state file: the list stays what a launcher that
  // remembers nothing answers.
  write_file_text(std::filesystem::path(std::string(played["alpha"]["installed"]["folder"])) / "run.sh", "damaged");
  auto repaired = h->reply(h->command("verify", {{"game", "alpha"}}), 60s);
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["ok"], 1);
  const Json after_repair = statuses(*h);
  EXPECT_EQ(after_repair, played);
  h->close_input();
  // The first program must have ended before the next line, because the new one is started before
  // the old harness is released and both use the same directory. The fresh start remembers
  // nothing, so its list comes from disk.
  ASSERT_EQ(h->wait_exit(), 0);
  h = start();
  EXPECT_EQ(statuses(*h), after_repair);

  // An uninstall.
  auto removed = h->reply(h->command("uninstall", {{"game", "alpha"}}), 60s);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["ok"], nullptr);
  const Json uninstalled = statuses(*h);
  EXPECT_EQ(uninstalled["alpha"]["installed"], nullptr);
  // The game stays in the list after the uninstall: the catalog still offers it, so latest remains
  // while installed turns null.
  EXPECT_EQ(uninstalled["alpha"]["latest"], "2.0");
}

TEST_F(CommandsTest, TheLoginItemFollowsAutostartAndAFailedChangeKeepsTheSettings) {
  auto h = start();
  auto on = h->reply(h->command("set_settings", {{"settings", {{"autostart", true}}}}));
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["ok"], nullptr);
  ASSERT_TRUE(std::filesystem::exists(autostart()));
  EXPECT_NE(read_file_text(autostart()).find(" --minimized\n"), std::string::npos);
  auto off = h->reply(h->command("set_settings", {{"settings", {{"autostart", false}}}}));
  EXPECT_EQ((*off)["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(autostart()));

  // Settings are saved at this point, with autostart off. A plain file then takes the place of the
  // autostart folder, so creating the login item must fail.
  const std::string before = read_file_text(data() / "settings.json");
  std::filesystem::remove_all(dir / "config" / "autostart");
  write_file_text(dir / "config" / "autostart", "a file where the folder belongs");
  // Two settings change in one request. The login item is handled before settings.json is written,
  // so its failure must also keep auto_update at its old value.
  auto failed = h->reply(h->command("set_settings", {{"settings", {{"autostart", true}, {"auto_update", false}}}}));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], "app");
  EXPECT_EQ(read_file_text(data() / "settings.json"), before);
  auto settings = h->reply(h->command("settings"));
  EXPECT_EQ((*settings)["ok"]["autostart"], false);
  EXPECT_EQ((*settings)["ok"]["auto_update"], true);
}

TEST_F(CommandsTest, ALibraryThatIsNoAbsolutePathIsRefusedAndNothingChanges) {
  auto h = start();
  // An empty settings object saves the defaults, which gives the refusals below a file to be
  // compared with.
  ASSERT_EQ((*h->reply(h->command("set_settings", {{"settings", Json::object()}})))["ok"], nullptr);
  const std::string before = read_file_text(data() / "settings.json");
  // The first text is pasted into the request as JSON, quotes included. In the third case the JSON
  // parser turns the escape into a real NUL; that path is absolute, so it is refused for the NUL
  // alone, which the message prints as \0.
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", R"(the library folder must be an absolute path, not "")"},
      {R"("games")", R"(the library folder must be an absolute path, not "games")"},
      {R"("/tmp/x\u0000/../etc")", R"(the library folder "/tmp/x\0/../etc" holds a NUL character)"},
  };
  for (const auto& [library, message] : cases) {
    SCOPED_TRACE(library);
    // Turning the login item on in the same request: it is not touched.
    auto refused = h->reply(h->command_raw(
        "set_settings", R"({"settings":{"library":)" + library + R"(,"autostart":true,"auto_update":false}})"));
    ASSERT_TRUE(refused) << ::testing::PrintToString(h->lines());
    EXPECT_EQ((*refused)["error"], (Json{{"code", "io"}, {"message", message}})) << refused->dump();
    EXPECT_EQ(read_file_text(data() / "settings.json"), before);
    EXPECT_FALSE(std::filesystem::exists(autostart()));
    auto settings = h->reply(h->command("settings"));
    EXPECT_EQ((*settings)["ok"], (Json{{"library", nullptr}, {"auto_update", true}, {"close_to_tray", true},
                                       {"autostart", false}}));
  }
  // The counterpart: an absolute path is accepted, though the test has not created that folder.
  auto taken = h->reply(h->command("set_settings", {{"settings", {{"library", (dir / "games").string()}}}}));
  EXPECT_EQ((*taken)["ok"], nullptr);
}

TEST_F(CommandsTest, ThePictureSchemeServesFromTheCachesAndRefusesEverythingElse) {
  const std::string png = tools::make_png(64, 64, 9, 9, 9);
  const std::string picture = service.set_picture(service.add_profile("alice"), png);
  // The length is given because the text holds NUL bytes, and a plain conversion would stop after
  // five characters. The bytes begin like a WebP file although the asset is named png, which
  // matters for the content type below.
  const std::string asset = service.put_asset(std::string("RIFF\x10\0\0\0WEBPVP8 extra", 20), "png");
  auto h = start();
  sign_up(*h);
  std::string upper = picture;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  service.clear_log();
  // Each path misses the accepted form in one way: a hash in capitals, a foreign or capitalised
  // ending, a capitalised kind, no name, an empty name, or an extra part after it.
  for (std::string path : std::vector<std::string>{"picture%2F" + upper, "asset%2F" + asset.substr(0, 64) + ".jpeg",
                           "asset%2F" + asset.substr(0, 64) + ".PNG", "Picture%2F" + picture,
                           "picture", "asset%2F", "picture%2F" + picture + "%2Fx"}) {
    auto reply = h->reply(h->krvn(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], 404) << path;
    EXPECT_EQ((*reply)["size"], 0) << path;
  }
  // None of them reached the service (the start-up refresh may still be
  // talking to it about other things).
  EXPECT_EQ(service.count("/v1/pictures/") + service.count("/v1/assets/"), 0u);

  auto served = h->reply(h->krvn("picture%2F" + picture));
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["status"], 200);
  EXPECT_EQ((*served)["content_type"], "image/png");
  EXPECT_EQ((*served)["cache_control"], "max-age=31536000, immutable");
  // A picture's id is the SHA-256 of its bytes, so the hash of the body must equal the name asked
  // for. That also makes the long, immutable caching above hold: other bytes would have another
  // name.
  EXPECT_EQ((*served)["sha256"], picture);
  // A plain slash works like the escaped one and the query is ignored. The type follows the bytes,
  // hence image/webp for a name that ends in png.
  auto webp = h->reply(h->krvn("asset/" + asset + "?v=1"));
  EXPECT_EQ((*webp)["status"], 200);
  EXPECT_EQ((*webp)["content_type"], "image/webp");

  // With the service gone, these answers can come only from what the two earlier requests left in
  // the caches.
  service.stop();
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 200);
  EXPECT_EQ(h->reply(h->krvn("asset%2F" + asset))->at("status"), 200);
}

TEST_F(CommandsTest, ATileCoverIsServedPlainOrDimmedAndOnlyForAPictureThatDecodes) {
  const std::string cover = service.put_asset(tools::make_png(30, 45, 200, 60, 40), "png");
  const std::string broken = service.put_asset(std::string("RIFF\x10\0\0\0WEBPVP8 extra", 20), "webp");
  auto h = start();
  sign_up(*h);
  // Both kinds, both ways of writing the slash and two different numbers are accepted.
  for (const std::string& path : {"dim%2F24%2F" + cover, "cover%2F24%2F" + cover, "cover/2048/" + cover}) {
    auto made = h->reply(h->krvn(path));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["status"], 200) << path;
    // Opaque: a JPEG.
    EXPECT_EQ((*made)["content_type"], "image/jpeg") << path;
    EXPECT_EQ((*made)["cache_control"], "max-age=31536000, immutable") << path;
  }
  // The cover itself stays as it came.
  EXPECT_EQ(h->reply(h->krvn("asset%2F" + cover))->at("content_type"), "image/png");
  // In turn: bytes that do not decode, a hash the service does not hold, an extra character after
  // the name, no number, the number 0, and no name. The first is a header without a picture; the
  // asset scheme serves such bytes as they are, but a cover has to be drawn from them.
  for (const std::string& path : {"dim%2F24%2F" + broken, "cover%2F24%2F" + std::string(64, 'e') + ".png",
                                  "dim%2F24%2F" + cover + "x", "dim%2F" + cover, "cover%2F0%2F" + cover,
                                  std::string("dim%2F24%2F")}) {
    auto reply = h->reply(h->krvn(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], 404) << path;
    EXPECT_EQ((*reply)["size"], 0) << path;
  }
}

TEST_F(CommandsTest, AFetchedPictureThatDoesNotMatchItsNameIsNotKept) {
  const std::string picture = service.set_picture(service.add_profile("alice"), tools::make_png(64, 64, 1, 1, 1));
  // Only the first response is damaged. The hash check must turn it into a 404 and leave no cache
  // file, and the second request must then fetch the picture again and succeed, so the failure is
  // not remembered either.
  service.add_fault("/v1/pictures/", {.corrupt_at = 20, .times = 1});
  auto h = start();
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 404);
  EXPECT_FALSE(std::filesystem::exists(data() / "cache" / "pictures" / (picture + ".png")));
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 200);
}

TEST_F(CommandsTest, AnUpdaterKeyOfSpacesTurnsSelfUpdateOff) {
  // A key made of spaces counts as no key. check_update then answers the same off state as
  // update_status and not an error.
  auto h = start({}, {{"KORVANE_UPDATER_KEY", "   "}});
  auto status = h->reply(h->command("update_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"], (Json{{"state", "off"}, {"reason", "this build of Korvane has no updater key"}}));
  auto check = h->reply(h->command("check_update"));
  EXPECT_EQ((*check)["ok"], (*status)["ok"]);
}

// One start of the program: its arguments, whether the show-on-start file exists beforehand, and
// whether the window must be shown.
struct ShowCase {
  std::vector<std::string> args;
  bool marker;
  bool shown;
};

TEST_F(CommandsTest, TheShowRule) {
  // The window stays hidden only when --minimized is given exactly, a tray was built and no marker
  // exists. Dropping the tray, dropping the flag, adding the marker or writing --minimized=1 each
  // brings it back.
  const std::vector<ShowCase> cases = {
      {{"--minimized", "--with-tray"}, false, false},
      {{"--minimized"}, false, true},
      {{"--with-tray"}, false, true},
      {{"x", "--minimized", "--with-tray"}, true, true},
      {{"--minimized=1", "--with-tray"}, false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(data());
    if (c.marker) write_file_text(data() / "show-on-start", "");
    auto h = start(c.args);
    h->close_input();
    bool shown = false;
    for (const auto& line : h->all_lines()) shown = shown || line.value("shell", "") == "show";
    EXPECT_EQ(shown, c.shown) << c.args.size() << " " << c.marker;
    // The marker works for one start. The cases share a data folder, so one left behind would make
    // the next case show its window for the wrong reason.
    EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
  }
}

TEST_F(CommandsTest, TheCloseRule) {
  struct CloseCase {
    bool tray;
    bool close_to_tray;
    bool hides;
  };
  // Closing hides the window when there is a tray and close_to_tray is on; without either one the
  // program ends. The setting is sent in each round because settings.json survives from the round
  // before.
  for (const auto& c : std::vector<CloseCase>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    std::vector<std::string> args;
    if (c.tray) args.push_back("--with-tray");
    auto h = start(args);
    h->reply(h->command("set_settings", {{"settings", {{"close_to_tray", c.close_to_tray}}}}));
    h->send(R"({"window":"close"})");
    if (c.hides) {
      EXPECT_TRUE(h->wait_for([](const Json& j) { return j.value("shell", "") == "hide"; }));
      // A hidden window leaves the program running, so closing the input is what ends it here.
      // That way of ending prints no quit line, which is why quit is expected to be the opposite
      // of hides.
      h->close_input();
    }
    EXPECT_EQ(h->wait_exit(), 0);
    bool quit = false;
    for (const auto& line : h->all_lines()) quit = quit || line.value("shell", "") == "quit";
    EXPECT_EQ(quit, !c.hides) << c.tray << c.close_to_tray;
  }
}

}  // namespace
}  // namespace korvane::app
