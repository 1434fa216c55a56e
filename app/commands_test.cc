// The desktop application's logic through the command harness, against the
// fake service: what the page sends, what it gets back, what the window
// shell is asked to do, and what lands on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands.h"
#include "app/harness_fixture.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "tools/fake_service.h"

namespace korvane::app {
namespace {

using testing::Harness;
using testing::Json;
using namespace std::chrono_literals;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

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
    for (auto& [name, value] : extra) vars[name] = value;
    auto harness = std::make_unique<Harness>(args, vars);
    EXPECT_TRUE(harness->started());
    return harness;
  }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path autostart() const {
    return dir / "config" / "autostart" / "dev.tavrik.korvane.desktop";
  }

  // Publishes a one-file game and waits until the catalog holds it.
  void publish(const std::string& game, std::string content = "#!/bin/sh\nexit 0\n") {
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
    h.reply(h.command("refresh_catalog"));
    auto answer = h.reply(h.command("install", {{"game", game}}));
    ASSERT_TRUE(answer && answer->contains("ok")) << answer->dump();
    ASSERT_TRUE(h.wait_for([&](const Json& j) {
      return j.value("event", "") == "core" && j["payload"]["event"] == "installed" &&
             j["payload"]["game"] == game;
    }, 60s));
  }

  tools::FakeService service;
  ScratchDir dir;
};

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
  auto unavailable = h->reply(h->command("install", {{"game", "nope"}}));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ((*unavailable)["error"],
            (Json{{"code", "unavailable"}, {"message", "nope is not available for this computer"}}));
  h->close_input();
  EXPECT_EQ(h->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "installs.json"));
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));
}

TEST_F(CommandsTest, EveryCommandTakesAnyArgumentsWithoutCrashingOrWriting) {
  auto h = start();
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
  EXPECT_TRUE(!std::filesystem::exists(data() / "settings.json") ||
              read_file_text(data() / "settings.json").find("\"library\": null") != std::string::npos);
}

TEST_F(CommandsTest, AFailedStartAnswersOnlyWhatNeedsNoLauncher) {
  std::filesystem::create_directories(data());
  write_file_text(data() / "settings.json", "{\"auto_update\": tru");
  const std::string picture = service.set_picture(service.add_profile("alice"), tools::make_png(64, 64, 1, 2, 3));
  auto h = start({"--minimized"}, {});
  auto startup = h->reply(h->command("startup_error"));
  ASSERT_TRUE(startup);
  EXPECT_EQ((*startup)["ok"]["code"], "bad_file");
  EXPECT_NE((*startup)["ok"]["message"].get<std::string>().find("settings.json"), std::string::npos);
  EXPECT_EQ(h->reply(h->command("startup_error"))->at("ok"), (*startup)["ok"]);
  for (auto name : command_names()) {
    if (name == "startup_error" || name == "update_status" || name == "check_update" ||
        name == "restart_to_update") {
      continue;
    }
    EXPECT_TRUE(is_rejected(h->reply(h->command(std::string(name))))) << name;
  }
  auto status = h->reply(h->command("update_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["state"], "off");
  auto image = h->reply(h->krvn("picture%2F" + picture));
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["status"], 404);
  EXPECT_EQ((*image)["size"], 0);
  h->send(R"({"window":"focus"})");
  h->send(R"({"window":"close"})");
  EXPECT_EQ(h->wait_exit(), 0);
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
  write_file_text(std::filesystem::path(folder) / "run.sh", "damaged");
  service.add_fault("/v1/blobs/", {.rate = 8 << 20});
  const int large = h->command("verify", {{"game", "large"}});
  const int small = h->command("verify", {{"game", "small"}});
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
  write_file_text(folder / "state.json", "{\"game\": ");
  auto all = h->reply(h->command("statuses"));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["error"]["code"], "bad_file") << all->dump();
  EXPECT_FALSE(all->contains("ok"));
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

  const std::string before = read_file_text(data() / "settings.json");
  std::filesystem::remove_all(dir / "config" / "autostart");
  write_file_text(dir / "config" / "autostart", "a file where the folder belongs");
  auto failed = h->reply(h->command("set_settings", {{"settings", {{"autostart", true}, {"auto_update", false}}}}));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], "app");
  EXPECT_EQ(read_file_text(data() / "settings.json"), before);
  auto settings = h->reply(h->command("settings"));
  EXPECT_EQ((*settings)["ok"]["autostart"], false);
  EXPECT_EQ((*settings)["ok"]["auto_update"], true);
}

TEST_F(CommandsTest, ThePictureSchemeServesFromTheCachesAndRefusesEverythingElse) {
  const std::string png = tools::make_png(64, 64, 9, 9, 9);
  const std::string picture = service.set_picture(service.add_profile("alice"), png);
  const std::string asset = service.put_asset(std::string("RIFF\x10\0\0\0WEBPVP8 extra", 20), "png");
  auto h = start();
  sign_up(*h);
  std::string upper = picture;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  service.clear_log();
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
  EXPECT_EQ((*served)["sha256"], picture);
  auto webp = h->reply(h->krvn("asset/" + asset + "?v=1"));
  EXPECT_EQ((*webp)["status"], 200);
  EXPECT_EQ((*webp)["content_type"], "image/webp");

  service.stop();
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 200);
  EXPECT_EQ(h->reply(h->krvn("asset%2F" + asset))->at("status"), 200);
}

TEST_F(CommandsTest, ADimmedCoverIsServedGreyedAsWebPAndOnlyForAPictureThatDecodes) {
  const std::string cover = service.put_asset(tools::make_png(30, 45, 200, 60, 40), "png");
  const std::string broken = service.put_asset(std::string("RIFF\x10\0\0\0WEBPVP8 extra", 20), "webp");
  auto h = start();
  sign_up(*h);
  auto dimmed = h->reply(h->krvn("dim%2F" + cover));
  ASSERT_TRUE(dimmed);
  EXPECT_EQ((*dimmed)["status"], 200);
  EXPECT_EQ((*dimmed)["content_type"], "image/webp");
  EXPECT_EQ((*dimmed)["cache_control"], "max-age=31536000, immutable");
  // The cover itself stays as it came.
  EXPECT_EQ(h->reply(h->krvn("asset%2F" + cover))->at("content_type"), "image/png");
  for (const std::string& path : {"dim%2F" + broken, "dim%2F" + std::string(64, 'e') + ".png", "dim%2F" + cover + "x",
                                  std::string("dim%2F")}) {
    auto reply = h->reply(h->krvn(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], 404) << path;
    EXPECT_EQ((*reply)["size"], 0) << path;
  }
}

TEST_F(CommandsTest, AFetchedPictureThatDoesNotMatchItsNameIsNotKept) {
  const std::string picture = service.set_picture(service.add_profile("alice"), tools::make_png(64, 64, 1, 1, 1));
  service.add_fault("/v1/pictures/", {.corrupt_at = 20, .times = 1});
  auto h = start();
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 404);
  EXPECT_FALSE(std::filesystem::exists(data() / "cache" / "pictures" / (picture + ".png")));
  EXPECT_EQ(h->reply(h->krvn("picture%2F" + picture))->at("status"), 200);
}

TEST_F(CommandsTest, AnUpdaterKeyOfSpacesTurnsSelfUpdateOff) {
  auto h = start({}, {{"KORVANE_UPDATER_KEY", "   "}});
  auto status = h->reply(h->command("update_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"], (Json{{"state", "off"}, {"reason", "this build of Korvane has no updater key"}}));
  auto check = h->reply(h->command("check_update"));
  EXPECT_EQ((*check)["ok"], (*status)["ok"]);
}

struct ShowCase {
  std::vector<std::string> args;
  bool marker;
  bool shown;
};

TEST_F(CommandsTest, TheShowRule) {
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
    EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
  }
}

TEST_F(CommandsTest, TheCloseRule) {
  struct CloseCase {
    bool tray;
    bool close_to_tray;
    bool hides;
  };
  for (const auto& c : std::vector<CloseCase>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    std::vector<std::string> args;
    if (c.tray) args.push_back("--with-tray");
    auto h = start(args);
    h->reply(h->command("set_settings", {{"settings", {{"close_to_tray", c.close_to_tray}}}}));
    h->send(R"({"window":"close"})");
    if (c.hides) {
      EXPECT_TRUE(h->wait_for([](const Json& j) { return j.value("shell", "") == "hide"; }));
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
