/*
 * Replaces real files in a scratch folder and checks both outcomes: after a success the target
 * holds the new content, after a failure it holds what was there before. Several tests end by
 * listing the folder, because a temporary file left behind is a failure that the target's content
 * would not show. The writes go through write_atomically, which hands its bytes to
 * write_atomically_with as a single piece, so the streaming path is exercised too. One test lowers
 * a process-wide limit and one runs a second thread; both undo or join that before they compare
 * results.
 */
#include "proto/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {
namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:

  // Every name in `folder`, so that a leftover temporary shows.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    // The iterator also lists names starting with a dot, which the temporary files have. Its order
    // is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir scratch_;
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // reads scratch_.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(AtomicFile, CreatesMissingFoldersAndReplacesContent) {
  const fs::path target = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_atomically(target, std::string_view("first")));
  EXPECT_EQ(read_file_text(target), "first");
  ASSERT_TRUE(write_atomically(target, std::string_view("second, longer")));
  EXPECT_EQ(read_file_text(target), "second, longer");
  // With no bytes write_all makes no write call, yet the empty temporary file is still renamed, so
  // the target becomes empty instead of keeping its old text.
  ASSERT_TRUE(write_atomically(target, std::string_view("")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, SecretsGetTheirMode) {
  const fs::path target = dir_ / "device.key";
  ASSERT_TRUE(write_atomically(target, std::string_view("old")));  // a wider mode before
  const uint8_t secret[] = {1, 2, 3};
  // The mode belongs to the newly created file that the rename puts in place, so the 0644
  // requested by the first write does not carry over to the secret.
  ASSERT_TRUE(write_atomically(target, secret, 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file_text(target), std::string("\1\2\3"));
}

TEST_F(AtomicFile, TemporaryNamesFollowTheTemplate) {
  // Six random bytes encode to exactly eight base64url characters, 6 * 4 / 3 = 8, which is the {8}
  // here.
  const std::regex form(R"(\.settings\.json\.[A-Za-z0-9_-]{8}\.tmp)");
  const fs::path first = temporary_path(dir_ / "settings.json");
  const fs::path second = temporary_path(dir_ / "settings.json");
  EXPECT_TRUE(std::regex_match(first.filename().string(), form)) << first;
  EXPECT_EQ(first.parent_path(), dir_);
  EXPECT_NE(first, second);
  // A name that is not valid UTF-8 shows its bad bytes as U+FFFD.
  const std::string odd = temporary_path(dir_ / "x\xFFy").filename().string();
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // random part open.
  EXPECT_EQ(odd.rfind(".x\xEF\xBF\xBDy.", 0), 0u) << odd;
}

// A plain file cannot be renamed over a folder, so the failure comes at the last step, when the
// temporary file is already written and has to be unlinked again.
TEST_F(AtomicFile, FolderInTheWayFailsCleanly) {
  const fs::path target = dir_ / "taken";
  fs::create_directory(target);
  fs::create_directory(target / "inside");
  const auto result = write_atomically(target, std::string_view("x"));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_NE(result.error().as<CoreError::Io>()->code, 0);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"taken"});
}

// create_directories fails because "plain" is no folder, and the function returns before it opens
// a temporary file.
TEST_F(AtomicFile, ParentThatIsAFileFailsBeforeAnythingIsMade) {
  write_file_text(dir_ / "plain", "keep");
  const auto result = write_atomically(dir_ / "plain" / "sub" / "f", std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_EQ(read_file_text(dir_ / "plain"), "keep");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"plain"});
}

// A write that fails half way (here: the file size limit) must leave the old
// content and no temporary file.
TEST_F(AtomicFile, FailedWriteKeepsOldContent) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_atomically(target, std::string_view("old content")));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, write returns EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the saved value can be restored
  // without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write of the 1048576 bytes can stop short at 4096; write_all then resumes, and the
  // next call fails with EFBIG. The limit is restored before the checks, since a failing ASSERT
  // leaves the test at once.
  const auto result = write_atomically(target, std::string(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_EQ(result.error().as<CoreError::Io>()->code, EFBIG);
  EXPECT_EQ(read_file_text(target), "old content");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state.json"});
}

// A reader racing 200 rewrites sees one whole version each time: a file of
// one letter, whose length is that letter's own.
TEST_F(AtomicFile, ReadersSeeWholeOldOrWholeNew) {
  const fs::path target = dir_ / "shared.json";
  // Neighbouring versions differ in letter and length: 0 is 1000 times 'a', 1 is 4000 times 'b',
  // 25 is 76000 times 'z', and 26 starts over at 'a'.
  auto version = [](int i) {
    const char letter = static_cast<char>('a' + i % 26);
    return std::string(static_cast<size_t>(1000 + 3000 * (letter - 'a')), letter);
  };
  ASSERT_TRUE(write_atomically(target, version(0)));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string bad;
  std::thread reader([&] {
    // The second condition keeps the reader going until it has read at least once, even if the 200
    // rewrites finish before the thread gets to run.
    while (!done.load() || reads.load() == 0) {
      const std::string content = read_file_text(target);
      ++reads;
      // The first letter tells the expected length, so 'b' content cut to 1000 bytes fails against
      // 4000, and a mix of two versions fails the search for another letter.
      const bool whole = !content.empty() &&
                         content.size() == static_cast<size_t>(1000 + 3000 * (content[0] - 'a')) &&
                         content.find_first_not_of(content[0]) == std::string::npos;
      if (!whole) {
        bad = content.substr(0, 40);
        return;
      }
    }
  });
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(write_atomically(target, version(i)));
  done = true;
  // The join must precede the use of `bad`, a plain string that the reader thread writes without a
  // lock.
  reader.join();
  EXPECT_EQ(bad, "") << "a partial file was read";
  EXPECT_EQ(read_file_text(target), version(200));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace korvane
