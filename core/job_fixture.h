// Test support for the install job, verify and uninstall: a launcher signed
// in to a FakeService whose catalog it holds, builds published on that
// service, waiting for a queued job to end, and snapshots of an install
// folder to show that a failure changed nothing. Header-only; one fixture
// per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/install_dir.h"
#include "core/launcher_fixture.h"
#include "platform/scratch_dir.h"
#include "proto/hash.h"
#include "proto/json_file.h"

namespace korvane::testing {

// One entry of an install folder as a test compares it.
struct FolderEntry {
  char kind = '?';      // 'f' file, 'd' folder, 'l' link
  std::string content;  // a file's bytes, a link's target
  mode_t mode = 0;

  bool operator==(const FolderEntry&) const = default;
};
using FolderSnapshot = std::map<std::string, FolderEntry>;

// Every entry below `root`, links not followed.
inline FolderSnapshot snapshot(const std::filesystem::path& root) {
  FolderSnapshot entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    FolderEntry entry;
    entry.mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = 'l';
      entry.content = std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = 'd';
    } else {
      entry.kind = 'f';
      entry.content = read_file_text(path);
    }
    entries[path.lexically_relative(root).string()] = entry;
  }
  return entries;
}

// Files of a build named f0, f1, ... with distinct contents of `size` bytes;
// the first is the launch program.
inline std::vector<tools::BuildFile> numbered_files(int count, size_t size = 2000,
                                                    const std::string& salt = "") {
  std::vector<tools::BuildFile> files;
  for (int i = 0; i < count; ++i) {
    std::string content;
    while (content.size() < size) content += "file " + std::to_string(i) + salt + ";";
    content.resize(size);
    files.push_back({"f" + std::to_string(i), content, i == 0});
  }
  return files;
}

class JobTest : public LauncherTest {
 protected:
  // Publishes a build on the service and makes it the catalog's.
  tools::PublishedBuild put_build(const std::string& game, const std::string& version,
                                  std::vector<tools::BuildFile> files,
                                  const std::string& platform = "linux-x86_64") {
    tools::PublishOptions options;
    options.game = game;
    options.version = version;
    options.platform = platform;
    options.exe = files.front().path;
    options.notes = "notes of " + version;
    auto build = service.publish(std::move(files), options);
    EXPECT_TRUE(build) << (build ? "" : build.error().display());
    return build ? *build : tools::PublishedBuild{};
  }

  // Opens the launcher signed in, holding the service's catalog.
  void start() {
    register_device();
    cache_service_catalog();
    open();
  }

  // Opens the launcher again, now with the service's current catalog.
  // Automatic updates are turned off first: otherwise the opening itself
  // queues every installed game the new catalog is ahead of, and that job
  // races with what the test sets up and asks for next.
  void reopen() {
    events.reset();
    launcher.reset();
    const auto file = data_file(data(), "settings.json");
    auto stored = read_json_file<Settings>(file);
    Settings settings = stored && *stored ? **stored : Settings{};
    settings.auto_update = false;
    ASSERT_TRUE(write_json_file(file, settings));
    cache_service_catalog();
    open();
  }

  void cache_service_catalog() {
    std::filesystem::create_directories(data() / "cache");
    write_file_text(data() / "cache" / "catalog.json",
                    "{\"etag\":null,\"catalog\":" + service.catalog_body() + "}");
  }

  // Queues the game and collects the events up to the end of its job: the
  // `queue` of the install request, then the job's, which comes last.
  std::vector<LauncherEvent> install_and_wait(const std::string& game) {
    auto queued = launcher->install(game);
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().display());
    return events_through_queue(2);
  }

  // The events received until the `count`-th `queue` event.
  std::vector<LauncherEvent> events_through_queue(int count) {
    std::vector<LauncherEvent> received;
    CancelToken never;
    const auto deadline = Clock::now() + 20s;
    while (count > 0 && Clock::now() < deadline) {
      auto event = events->receive_for(100ms, never);
      if (!event) continue;
      if (event->is<LauncherEvent::Queue>()) --count;
      received.push_back(std::move(*event));
    }
    EXPECT_EQ(count, 0) << "the job did not end";
    return received;
  }

  // The tags of events, with runs of `progress` written once.
  static std::vector<std::string> tags_folded(const std::vector<LauncherEvent>& received) {
    std::vector<std::string> tags;
    for (const auto& event : received) {
      const std::string tag = event_tag(event);
      if (tag == "progress" && !tags.empty() && tags.back() == "progress") continue;
      tags.push_back(tag);
    }
    return tags;
  }

  // The blob ids the service was asked for, in order.
  std::vector<std::string> blob_requests() const {
    std::vector<std::string> ids;
    for (const auto& request : service.requests("/v1/blobs/", "GET")) {
      ids.push_back(request.path.substr(request.path.rfind('/') + 1));
    }
    return ids;
  }

  // Every file of the build is in the installed version folder with its
  // content and mode.
  void expect_installed(const std::filesystem::path& folder, const tools::PublishedBuild& build) {
    const auto version = version_dir(folder, build.version);
    for (const auto& file : build.files) {
      const auto path = version / file.path;
      EXPECT_EQ(sha256_hex(read_file_text(path)), file.sha256) << file.path;
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0) << file.path;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << file.path;
      EXPECT_EQ(info.st_mode & 0777, file.exec ? 0755u : 0644u) << file.path;
    }
  }

  std::filesystem::path folder(const std::string& game) const { return library() / game; }
};

}  // namespace korvane::testing
