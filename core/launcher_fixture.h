// Test support for the launcher's own tests: a Launcher opened on a fresh
// data folder against a FakeService on loopback, with the tunables in
// milliseconds, a hand-laid catalog cache and install folders, and an event
// receiver with helpers to wait for events. Header-only; one fixture per
// test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_key.h"
#include "core/install_dir.h"
#include "core/launcher.h"
#include "platform/scratch_dir.h"
#include "tools/fake_service.h"
#include "tools/publish.h"

namespace korvane::testing {

using namespace std::chrono_literals;

// A JSON string of plain text (quotes and reverse solidi escaped).
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A catalog game as the cache file holds it: one build per platform given.
struct CatalogGame {
  std::string id;
  std::string version = "1.0";
  std::string platform = "linux-x86_64";
};

// The JSON of a CachedCatalog with these games.
inline std::string cached_catalog_json(const std::vector<CatalogGame>& games,
                                       std::optional<std::string> etag = std::nullopt) {
  std::string text = "{\"etag\":";
  text += etag ? "\"" + *etag + "\"" : "null";
  text += ",\"catalog\":{\"games\":[";
  for (size_t i = 0; i < games.size(); ++i) {
    const auto& g = games[i];
    if (i) text += ",";
    text += "{\"id\":" + json_string(g.id) +
            ",\"title\":\"T\",\"description\":\"D\",\"sort\":0,\"cover\":\"c\",\"banner\":\"b\","
            "\"icon\":\"i\",\"builds\":{\"" +
            g.platform + "\":{\"version\":" + json_string(g.version) +
            ",\"size\":7,\"manifest_url\":\"v1/builds/" + g.id + "\"}}}";
  }
  text += "]}}";
  return text;
}

// An event in the form the page receives it.
inline std::string event_json(const LauncherEvent& event) { return json::to_json(event); }

// The value of its "event" member.
inline std::string event_tag(const LauncherEvent& event) {
  const std::string text = event_json(event);
  constexpr std::string_view head = "{\"event\":\"";
  if (!text.starts_with(head)) return text;
  return text.substr(head.size(), text.find('"', head.size()) - head.size());
}

// A job that pauses the queue and ends cancelled: its game stays queued,
// and no further job starts, so the queue shows what was put there.
inline Status pausing_job(Launcher& launcher, const std::string&, const CancelToken&) {
  launcher.pause();
  return fail(CoreError::Cancelled{});
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(library());
  }

  void TearDown() override { close(); }

  // Stops any job (by pausing the queue) and waits until the launcher is
  // gone, so that no job runner or loop touches the test any more.
  void close() {
    if (!launcher) return;
    launcher->pause();
    std::weak_ptr<Launcher> weak = launcher;
    events.reset();
    launcher.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  }

  std::filesystem::path data() const { return scratch / "data"; }
  std::filesystem::path library() const { return scratch / "library"; }

  // The configuration used by open(); tests adjust it first.
  LauncherConfig& config() {
    if (!config_) {
      LauncherConfig c;
      c.service = service.base_url();
      c.publish_keys = {service.publisher_key().public_key_text()};
      c.data_dir = data();
      c.library_dir = library();
      c.retry_delay = 5ms;
      c.retry_max_delay = 300ms;
      c.catalog_interval = 1h;
      c.blob_retry.delay = 1ms;
      config_ = std::move(c);
    }
    return *config_;
  }

  // A catalog in cache/catalog.json before the launcher opens.
  void cache_catalog(const std::vector<CatalogGame>& games) {
    std::filesystem::create_directories(data() / "cache");
    write_file_text(data() / "cache" / "catalog.json", cached_catalog_json(games));
  }

  // A state.json for `game` at `version` in the default library, with a
  // manifest signed by the fake service's key.
  std::filesystem::path install_game(const std::string& game, const std::string& version,
                                     std::vector<tools::BuildFile> files = {{"game", "abc", true}}) {
    auto build = publish(game, version, std::move(files));
    auto folder = library() / game;
    std::filesystem::create_directories(folder);
    write_file_text(folder / "state.json",
                    "{\"game\":" + json_string(game) + ",\"version\":" + json_string(version) +
                        ",\"build\":" + build.signed_manifest_json() +
                        ",\"installed_at\":100,\"playtime\":30,\"last_played\":90,\"running\":null}\n");
    return folder;
  }

  // A staging.json (and the staged folder when complete) in `folder`.
  void stage(const std::filesystem::path& folder, const std::string& game,
             const std::string& version, bool complete) {
    auto build = publish(game, version, {{"game", "new", true}});
    write_file_text(folder / "staging.json",
                    "{\"version\":" + json_string(version) + ",\"build\":" +
                        build.signed_manifest_json() + ",\"complete\":" +
                        (complete ? "true" : "false") + "}\n");
    std::filesystem::create_directories(staging_dir(folder, version));
    write_file_text(staging_dir(folder, version) / "game", "new");
  }

  tools::PublishedBuild publish(const std::string& game, const std::string& version,
                                std::vector<tools::BuildFile> files) {
    tools::PublishOptions options;
    options.game = game;
    options.version = version;
    options.exe = files.front().path;
    options.notes = "notes of " + version;
    auto build = tools::publish_files(std::move(files), options, service.publisher_key());
    EXPECT_TRUE(build) << (build ? "" : build.error().display());
    return build ? *build : tools::PublishedBuild{};
  }

  // The installs.json written by hand (ids taken as they are).
  void write_installs(const std::vector<std::pair<std::string, std::filesystem::path>>& entries) {
    std::string text = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) text += ",";
      text += json_string(entries[i].first) + ":" + json_string(entries[i].second.string());
    }
    write_file_text(data() / "installs.json", text + "}\n");
  }

  // Opens the launcher and subscribes at once.
  void open() {
    auto opened = Launcher::open(config());
    ASSERT_TRUE(opened) << opened.error().display();
    launcher = std::move(*opened);
    events.emplace(launcher->subscribe());
  }

  // A device key in the data folder that the fake service knows, so the
  // launcher opened next can sign in.
  void register_device() {
    auto key = DeviceKey::generate();
    ASSERT_TRUE(write_device_key(data() / "device.key", key));
    auto uid = service.add_profile("tester");
    service.add_device(uid, key.public_key_text(), "test device");
  }

  // The tags of the events received within `wait` after the last one.
  std::vector<std::string> event_tags(std::chrono::milliseconds wait = 50ms) {
    std::vector<std::string> tags;
    CancelToken never;
    while (auto event = events->receive_for(wait, never)) tags.push_back(event_tag(*event));
    return tags;
  }

  // Waits (up to a generous limit) for an event with this tag; the tags
  // received before it are appended to `before`.
  std::optional<LauncherEvent> wait_for_event(std::string_view tag,
                                              std::vector<std::string>* before = nullptr) {
    CancelToken never;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto event = events->receive_for(100ms, never);
      if (!event) continue;
      if (event_tag(*event) == tag) return event;
      if (before) before->push_back(event_tag(*event));
    }
    ADD_FAILURE() << "no event " << tag;
    return std::nullopt;
  }

  // Waits until `done` holds (checked every millisecond, for up to 10 s).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ScratchDir scratch;
  tools::FakeService service;
  std::optional<LauncherConfig> config_;
  std::shared_ptr<Launcher> launcher;
  std::optional<Launcher::EventReceiver> events;
};

}  // namespace korvane::testing
