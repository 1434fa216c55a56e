#include "core/engine.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/install_dir.h"
#include "platform/scratch_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

Manifest manifest_of(std::string version, std::vector<std::string> paths) {
  Manifest manifest;
  manifest.game = "game";
  manifest.version = std::move(version);
  // Size and hash are fillers here; the path checks read just the version and the paths.
  for (auto& path : paths) manifest.files.push_back(FileEntry{std::move(path), 1, std::string(64, 'a'), false});
  return manifest;
}

// An install folder whose own path is `length` units long.
fs::path install_of_length(size_t length) { return fs::path("/" + std::string(length - 1, 'i')); }

TEST(PathLengths, TheDownloadsProbeIsEightyUnitsLongerThanTheInstall) {
  const Manifest manifest = manifest_of("1", {"a"});
  // "/downloads/" is 11 units, the id 64 and ".part" 5, together 80. An install path of 179 thus
  // reaches exactly 259 and passes, and 180 gives 260.
  EXPECT_TRUE(check_path_lengths(install_of_length(179), manifest, kMaxPath));
  const auto refused = check_path_lengths(install_of_length(180), manifest, kMaxPath);
  ASSERT_FALSE(refused);
  const auto* too_long = refused.error().as<CoreError::PathTooLong>();
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->path, install_of_length(180) / "downloads" / (std::string(64, '0') + ".part"));
  EXPECT_EQ(too_long->limit, 259u);
  // Files are measured before the probe: a file too long as well is named.
  const std::string long_name(100, 'f');
  // Both the file and the probe are too long here, and the file must be the one reported.
  const auto file_first = check_path_lengths(install_of_length(180), manifest_of("1", {long_name}), kMaxPath);
  ASSERT_FALSE(file_first);
  EXPECT_EQ(file_first.error().as<CoreError::PathTooLong>()->path,
            version_dir(install_of_length(180), "1") / long_name);
  EXPECT_EQ(refused.error().display(),
            too_long->path.string() +
                " is longer than 259 characters; choose a library folder with a shorter path");
}

TEST(PathLengths, FilesAreMeasuredFirstInManifestOrderAndTheLimitItselfPasses) {
  const fs::path install = install_of_length(100);
  // <install>/versions/1/ is 100 + 12 units.
  const std::string fits(259 - 112, 'f');
  EXPECT_TRUE(check_path_lengths(install, manifest_of("1", {fits}), kMaxPath));
  const std::string over = fits + "x";
  // The third path is longer still, but the second is the first to break the limit and so the one
  // named.
  const auto refused = check_path_lengths(install, manifest_of("1", {"short", over, over + "y"}), kMaxPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as<CoreError::PathTooLong>()->path, version_dir(install, "1") / over);
  // Capital letters are measured escaped: "R" is two units.
  EXPECT_FALSE(check_path_lengths(install, manifest_of("R", {fits}), kMaxPath));
}

TEST(PathLengths, UnitsAreThoseOfUtf16) {
  struct Case {
    const char* text;
    uint64_t units;
  };
  // The invalid byte becomes one replacement character, so "a", it and "b" make 3. That literal is
  // split because "b" would otherwise be read as a further hex digit of the escape.
  for (const Case& c : {Case{"abc", 3}, Case{"\xc3\xa9", 1}, Case{"\xe2\x82\xac", 1},
                        Case{"\xf0\x9f\x8e\xae", 2}, Case{"a\xff" "b", 3}, Case{"", 0}}) {
    EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
  }
  const fs::path install = install_of_length(100);
  // Leaves room for two units: 112 + 145 + 2 is 259. Two accented letters fill it exactly although
  // they take four bytes, while a letter and a surrogate pair need three units and go over.
  const std::string fits(259 - 112 - 2, 'f');
  EXPECT_TRUE(check_path_lengths(install, manifest_of("1", {fits + "\xc3\xa9\xc3\xa9"}), kMaxPath));
  EXPECT_FALSE(check_path_lengths(install, manifest_of("1", {fits + "\xc3\xa9\xf0\x9f\x8e\xae"}), kMaxPath));
}

TEST(MissingBytes, CountsOnlyWhatIsAbsent) {
  ScratchDir dir;
  // Sizes with different digits make each sum tell which files were counted: 3010 is "a" and "c"
  // without "sub/b".
  std::vector<FileEntry> files{{"a", 10, "", false}, {"sub/b", 200, "", false}, {"c", 3000, "", false}};
  EXPECT_EQ(missing_bytes(files, dir / "absent"), 3210u);
  fs::create_directories(dir / "sub");
  write_file_text(dir / "sub/b", "wrong size is still present");
  EXPECT_EQ(missing_bytes(files, dir.path()), 3010u);
  write_file_text(dir / "a", "");
  write_file_text(dir / "c", "");
  EXPECT_EQ(missing_bytes(files, dir.path()), 0u);
}

TEST(InstalledVersion, ComparesExactly) {
  GameState state;
  state.version = "1.0";
  EXPECT_FALSE(is_installed_version(std::nullopt, "1.0"));
  EXPECT_TRUE(is_installed_version(state, "1.0"));
  EXPECT_FALSE(is_installed_version(state, "1.0.0"));
  state.version = "Beta";
  EXPECT_FALSE(is_installed_version(state, "beta"));
}

TEST(FreeSpace, AsksForATenthMore) {
  struct Case {
    uint64_t needed, free;
    bool passes;
    uint64_t required;
  };
  // For 9 the tenth rounds down to 0, so 9 free bytes are enough. For the largest value the
  // requirement stays at the maximum instead of wrapping, and an equal amount of free space
  // passes.
  for (const Case& c : {Case{1000, 1100, true, 0}, Case{1000, 1099, false, 1100}, Case{9, 9, true, 0},
                        Case{0, 0, true, 0}, Case{UINT64_MAX, UINT64_MAX, true, 0}}) {
    const auto checked = check_free_space(FixedDiskSpace(c.free), "/install", c.needed);
    EXPECT_EQ(checked.has_value(), c.passes) << c.needed << " " << c.free;
    if (!checked) {
      const auto* full = checked.error().as<CoreError::DiskFull>();
      ASSERT_NE(full, nullptr);
      EXPECT_EQ(full->needed, c.required);
      EXPECT_EQ(full->free, c.free);
    }
  }
  // A failed query must surface as its own system error, not as a full disk.
  const auto failed = check_free_space(FixedDiskSpace::failing(EIO), "/install", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().as<CoreError::Io>()->code, EIO);
}

TEST(EngineSettings, TheConfigurationsDiskSpaceIsUsedWhenGiven) {
  auto config = LauncherConfig::create("http://127.0.0.1:1", {"key"});
  ASSERT_TRUE(config);
  // The client may be null here because create only stores the pointer.
  const Engine system = Engine::create(*config, nullptr);
  EXPECT_NE(dynamic_cast<const SystemDiskSpace*>(system.disk_space.get()), nullptr);
  EXPECT_EQ(system.max_path, 259u);
  EXPECT_EQ(system.publish_keys, std::vector<std::string>{"key"});
  config->disk_space = std::make_shared<FixedDiskSpace>(5);
  const Engine fixed = Engine::create(*config, nullptr);
  // The same object, not a copy: the engine shares the query the configuration supplied.
  EXPECT_EQ(fixed.disk_space, config->disk_space);
  EXPECT_EQ(fixed.disk_space->available("/"), 5u);
}

}  // namespace
}  // namespace korvane
