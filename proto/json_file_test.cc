#include "proto/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/scratch_dir.h"
#include "proto/records.h"

namespace korvane {
namespace {

TEST(JsonFile, WritesPrettyWithOneFinalLineFeedAndReadsBack) {
  ScratchDir dir;
  const auto path = dir / "nested" / "settings.json";
  ASSERT_TRUE(write_json_file(path, Settings{}));
  EXPECT_EQ(read_file_text(path),
            "{\n  \"library\": null,\n  \"auto_update\": true,\n  \"close_to_tray\": true,\n  \"autostart\": false\n}\n");
  Settings changed;
  changed.library = dir / "lib";
  changed.autostart = true;
  ASSERT_TRUE(write_json_file(path, changed));
  EXPECT_EQ(read_json_file<Settings>(path).value(), changed);

  ASSERT_TRUE(write_json_file(dir / "installs.json", Installs{}));
  EXPECT_EQ(read_file_text(dir / "installs.json"), "{}\n");
}

// A record holding a long text (a large build's manifest) is written to the
// file piece by piece and read back without copies of the whole: the file
// must be exactly what the in-memory writer gives, whatever falls on a
// piece's edge (escapes, multi-byte characters, runs without escapes).
TEST(JsonFile, ALongTextIsWrittenInPiecesExactlyAsWhole) {
  ScratchDir dir;
  for (const size_t run : {size_t{1}, size_t{7}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    std::string text;
    while (text.size() < 300000) {
      text.append(run, 'a');
      text += "\"q\" \\ \n\t\x01 \xc3\xa9";
    }
    Staged record{"1.0", SignedManifest{text, "sig", "notes \"x\"", 7}, false};
    const auto path = dir / "staging.json";
    ASSERT_TRUE(write_json_file(path, record));
    EXPECT_EQ(read_file_text(path), json::to_pretty_json(record) + "\n") << run;
    EXPECT_EQ(read_json_file<Staged>(path).value(), record) << run;
  }
}

TEST(JsonFile, SecretFilesGetTheirMode) {
  ScratchDir dir;
  const auto path = dir / "sessions" / "g.json";
  ASSERT_TRUE(write_json_file(path, SessionFile{}, 0600));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(JsonFile, MissingFileOrFolderReadsAsNone) {
  ScratchDir dir;
  EXPECT_FALSE(read_json_file<Settings>(dir / "settings.json").value());
  EXPECT_FALSE(read_json_file<Settings>(dir / "no" / "such" / "settings.json").value());
}

TEST(JsonFile, FolderIsAnIoError) {
  ScratchDir dir;
  const auto result = read_json_file<Settings>(dir.path());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_EQ(result.error().as<CoreError::Io>()->code, EISDIR);
}

TEST(JsonFile, BadContentIsBadFileWithThePathAndTheReadersText) {
  ScratchDir dir;
  const auto path = dir / "settings.json";
  const struct {
    std::string_view content;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\"autostart\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
  };
  for (const auto& c : cases) {
    write_file_text(path, c.content);
    const auto result = read_json_file<Settings>(path);
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().display(), path.string() + ": " + std::string(c.message));
  }
}

// What may stand in a file's place: a link to a device that never ends, a
// named pipe with no writer, a sparse file of gigabytes. Each is answered at
// once, without reading more than the limit.
TEST(JsonFile, DevicesPipesAndOversizedFilesAreRefusedWithoutWaiting) {
  ScratchDir dir;
  const auto path = dir / "state.json";
  std::filesystem::create_symlink("/dev/zero", path);
  const auto endless = read_json_file<Settings>(path);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().as<CoreError::Io>()->code, EFBIG);

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto pipe = read_json_file<Settings>(path);
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().is<CoreError::BadFile>());

  std::filesystem::remove(path);
  write_file_text(path, "{}");
  std::filesystem::resize_file(path, 8ull << 30);
  const auto sparse = read_json_file<Settings>(path);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().as<CoreError::Io>()->code, EFBIG);

  std::filesystem::resize_file(path, kMaxFileBytes);
  const auto at_limit = read_json_file<Settings>(path);
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().is<CoreError::BadFile>());  // read whole: NUL bytes after the object
}

TEST(JsonFile, UnwritableValueLeavesTheFileAsItWas) {
  ScratchDir dir;
  const auto path = dir / "installs.json";
  write_file_text(path, "{\"a\":\"/x\"}\n");
  const Installs bad{{"a", std::string("/lib\xff")}};
  const auto result = write_json_file(path, bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file_text(path), "{\"a\":\"/x\"}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace korvane
