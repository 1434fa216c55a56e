/*
 * Checks the defaults, the path joins, the key splitting and the environment overrides of the
 * configuration. Tests that depend on the system folders use a fixture that points the folder
 * variables at fixed paths, so the expected results can be written out in full. The overrides are
 * fed through in-memory lookups, which keeps real KORVANE_ settings of the machine out of the
 * results.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Sets the folder variables for one test and puts the old values back.
class FolderEnv : public ::testing::Test {
 protected:
  // HOME is saved but not changed here, because a test may unset it. A variable that was not set
  // gets no entry in saved_, which is how TearDown knows to remove it again.
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) {
      const char* value = getenv(name);
      if (value) saved_[name] = value;
    }
    setenv("XDG_CONFIG_HOME", "/roam", 1);
    setenv("XDG_DATA_HOME", "/local", 1);
  }
  void TearDown() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        // Without this, a value set for one test would stay in the process and reach the tests
        // that run after it.
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(FolderEnv, FreshConfigurationHasTheDefaults) {
  auto config = LauncherConfig::create("https://svc.test", {"k1", "k2"});
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->service, "https://svc.test");
  EXPECT_EQ(config->publish_keys, (std::vector<std::string>{"k1", "k2"}));
  // The two roots differ, so mixing up the roaming and the local folder would show in this line or
  // the next.
  EXPECT_EQ(config->data_dir, "/roam/korvane");
  EXPECT_EQ(config->library_dir, "/local/korvane/library");
  EXPECT_EQ(config->blob_retry.delay, 2s);
  EXPECT_EQ(config->blob_retry.retries, 3u);
  EXPECT_EQ(config->retry_delay, 5s);
  EXPECT_EQ(config->retry_max_delay, 300s);
  EXPECT_EQ(config->catalog_interval, 600s);
  EXPECT_EQ(config->session_renewal, 1800s);
  EXPECT_EQ(config->heartbeat, 60s);
  EXPECT_EQ(config->exit_poll, 2s);
  EXPECT_EQ(config->disk_space, nullptr);
  // Holds only for builds without _WIN32, where this_platform has this value.
  EXPECT_EQ(config->platform, "linux-x86_64");
}

TEST_F(FolderEnv, MissingFolderFailsEvenWithACustomDataFolder) {
  // The XDG rules ignore a relative path, and with HOME gone there is nothing to fall back on, so
  // no local folder is found. The roaming folder still resolves to /roam, so create gets past its
  // first check and fails at the library folder, before the custom folder is looked up.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  unsetenv("HOME");
  auto config = config_from_env([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KORVANE_DATA_DIR") return "/custom";
    return std::nullopt;
  });
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is<CoreError::Io>());
  EXPECT_EQ(config.error().display(), "this system has no data folder");
  EXPECT_FALSE(default_library_dir());

  // The opposite case: the local folder is back and the roaming one is gone, with HOME still
  // unset, so create stops at its first check. The empty service and key list play no part, since
  // create does not judge them.
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", "/local", 1);
  auto no_roaming = LauncherConfig::create("", {});
  ASSERT_FALSE(no_roaming);
  EXPECT_EQ(no_roaming.error().display(), "this system has no data folder");
}

TEST(DataFolder, PathsOnlyJoin) {
  std::filesystem::path data = "/d";
  EXPECT_EQ(data_file(data, "installs.json"), "/d/installs.json");
  EXPECT_EQ(cache_file(data, "catalog.json"), "/d/cache/catalog.json");
  EXPECT_EQ(picture_file(data, "abc"), "/d/cache/pictures/abc.png");
}

TEST(PublishKeys, SplitAtCommasSpacesAndLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // In the first case the separators sit at 0, 1, 7, 8 and 15 of 16 characters. Only the pieces 2
  // to 7 and 9 to 15 have any length; the final pass starts at 16 and finds an empty piece.
  const Case cases[] = {
      {", first,,second\n", {"first", "second"}},
      {"", {}},
      {" , \n", {}},
      {"one", {"one"}},
      {"a\tb\r\nc", {"a\tb\r", "c"}},  // tabs and carriage returns stay
  };
  for (const auto& c : cases) EXPECT_EQ(split_publish_keys(c.text), c.keys) << c.text;
}

TEST_F(FolderEnv, EnvironmentReplacesTheBuiltIns) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so each new assignment to env below changes what the same lookup
  // answers.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  auto plain = config_from_env(lookup);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->service, builtin_service_url);
  EXPECT_EQ(plain->publish_keys, std::vector<std::string>{std::string(builtin_publish_key)});
  EXPECT_EQ(plain->data_dir, "/roam/korvane");

  env = {{"KORVANE_SERVICE", "http://127.0.0.1:9/"},
         {"KORVANE_PUBLISH_KEYS", "x y"},
         {"KORVANE_DATA_DIR", "/tmp/k"}};
  auto custom = config_from_env(lookup);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->service, "http://127.0.0.1:9/");
  EXPECT_EQ(custom->publish_keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(custom->data_dir, "/tmp/k/data");
  EXPECT_EQ(custom->library_dir, "/tmp/k/library");

  // The two empty values take different paths: the folder is tested for emptiness, the key list
  // only for presence.
  env = {{"KORVANE_DATA_DIR", ""}, {"KORVANE_PUBLISH_KEYS", ""}};
  auto empty = config_from_env(lookup);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data_dir, "/roam/korvane") << "an empty data folder counts as unset";
  EXPECT_TRUE(empty->publish_keys.empty()) << "a set but empty key list trusts no key";
}

// Works on the real process environment under a name of its own, and runs without the fixture, so
// it must remove the variable itself. The bytes 0xff and 0xfe never occur in valid UTF-8.
TEST(ProcessEnv, TextThatIsNotUtf8CountsAsUnset) {
  setenv("KORVANE_CONFIG_TEST_VALUE", "\xff\xfe", 1);
  EXPECT_EQ(process_env("KORVANE_CONFIG_TEST_VALUE"), std::nullopt);
  setenv("KORVANE_CONFIG_TEST_VALUE", "fine", 1);
  EXPECT_EQ(process_env("KORVANE_CONFIG_TEST_VALUE"), "fine");
  unsetenv("KORVANE_CONFIG_TEST_VALUE");
  EXPECT_EQ(process_env("KORVANE_CONFIG_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace korvane
