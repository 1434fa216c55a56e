/*
 * Runs the folder lookups against a controlled environment. A guard object changes a variable when
 * constructed and restores it when destroyed, so each table row starts from the variables the
 * process had before. The table gives both XDG variables the same value, and the second test gives
 * them different states to show that each lookup reads its own.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvane {
namespace {

// Sets or clears one environment variable for the life of the object and
// puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change below, because setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a bare pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderCase {
  const char* label;
  // None clears the variable, while "" sets it to an empty string; both must lead to the HOME
  // fallback.
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::filesystem::path> want_roaming;
  std::optional<std::filesystem::path> want_local;
};

TEST(KnownFolders, FollowsXdgRules) {
  const FolderCase cases[] = {
      {"xdg set", "/x/cfg", "/home/u", "/x/cfg", "/x/cfg"},
      {"xdg unset", std::nullopt, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"xdg empty", "", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"xdg relative", "rel/cfg", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"home relative", std::nullopt, "home/u", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"home empty", "", "", std::nullopt, std::nullopt},
      {"xdg without home", "/x/cfg", std::nullopt, "/x/cfg", "/x/cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(roaming_app_data(), c.want_roaming);
    EXPECT_EQ(local_app_data(), c.want_local);
  }
}

TEST(KnownFolders, ReadsEachVariableOnItsOwn) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(roaming_app_data(), std::filesystem::path("/cfg"));
  EXPECT_EQ(local_app_data(), std::filesystem::path("/home/u/.local/share"));
}

}  // namespace
}  // namespace korvane
