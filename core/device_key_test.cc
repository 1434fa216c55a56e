/*
 * Exercises loading, creating and replacing the device key file in a scratch folder, and the
 * forming of the device name. It also defines rename and fsync for the whole test program: both
 * pass each call on, and while the recording flag is set they append to one shared list in call
 * order. The flush test clears that list, sets the flag around a single key replacement, then
 * searches the list for the folder's flush after the final rename. The other tests leave the flag
 * off and check file content, modes and error kinds.
 */
#include "core/device_key.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "proto/base64.h"

// The renames and flushes of this process while a test records them, in
// their order; each call is passed on to the real one.
namespace {
// One recorded call. The flush flag tells which fields count: the target path for a rename, device
// and inode for a flush.
struct DiskCall {
  bool flush = false;
  std::string renamed_to;       // for a rename
  dev_t device = 0;             // for a flush: the file flushed
  ino_t inode = 0;
};
std::atomic<bool> recording{false};
std::mutex calls_mutex;
std::vector<DiskCall> disk_calls;

template <class F>
F real_call(const char* name) {
  // RTLD_NEXT looks past this program's own definition to the next one, so the wrappers below
  // reach the C library and do not call themselves.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto real = real_call<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  // A failed rename changed nothing on disk, so it is left out of the record.
  if (recording && result == 0) {
    std::lock_guard lock(calls_mutex);
    disk_calls.push_back(DiskCall{.flush = false, .renamed_to = to, .device = 0, .inode = 0});
  }
  return result;
}

extern "C" int fsync(int fd) {
  static const auto real = real_call<int (*)(int)>("fsync");
  // A descriptor number can be reused once closed, so the file is identified by device and inode,
  // which a test can compare with its own stat of the folder.
  struct stat info {};
  if (recording && ::fstat(fd, &info) == 0) {
    std::lock_guard lock(calls_mutex);
    disk_calls.push_back(
        DiskCall{.flush = true, .renamed_to = {}, .device = info.st_dev, .inode = info.st_ino});
  }
  return real(fd);
}

namespace korvane {
namespace {
namespace fs = std::filesystem;

class DeviceKeyFile : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // Members initialise in declaration order, and each path is built from the one above it. Neither
  // config nor korvane exists at first, so a first load has to make both levels.
  ScratchDir scratch_;
  const fs::path data_ = scratch_ / "config" / "korvane";
  const fs::path key_path_ = data_ / "device.key";
  const std::string seed_text_ = base64_encode(std::vector<uint8_t>(32, 0x5A));
};

TEST_F(DeviceKeyFile, FirstLoadMakesAPrivateKeyFileAndLaterLoadsReadIt) {
  const auto made = load_device_key(key_path_);
  ASSERT_TRUE(made) << made.error().display();
  const std::string text = read_file_text(key_path_);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, and the
  // line feed makes 44.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(base64_decode(text.substr(0, 43)).value_or(std::vector<uint8_t>{}).size(), 32u);
  EXPECT_EQ(mode_of(key_path_), 0600u);
  EXPECT_EQ(mode_of(data_), 0700u);
  // A single entry shows that the atomic write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);

  const auto again = load_device_key(key_path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_text(), made->public_key_text());
  EXPECT_EQ(read_file_text(key_path_), text);
}

TEST_F(DeviceKeyFile, AcceptsHandWrittenWhiteSpace) {
  fs::create_directories(data_);
  const DeviceKey expected = *load_device_key(scratch_ / "reference.key");
  const std::string seed = read_file_text(scratch_ / "reference.key").substr(0, 43);
  // The last text ends in a no-break space, two bytes in UTF-8, so trimming has to know more than
  // ASCII white space.
  for (const std::string& text : {seed, seed + "\r\n", "  " + seed + "  \n\n", "\t" + seed + "\xC2\xA0"}) {
    write_file_text(key_path_, text);
    const auto key = load_device_key(key_path_);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->public_key_text(), expected.public_key_text());
    EXPECT_EQ(read_file_text(key_path_), text);  // reading never rewrites
  }
}

TEST_F(DeviceKeyFile, RefusesOtherContentAndKeepsTheFile) {
  fs::create_directories(data_);
  // Each text is valid UTF-8, so it gets past that check and fails on decoding or on length. 31
  // and 33 bytes decode well but are not 32. The texts starting with + or / keep the right length
  // of 43 and fail only because base64url uses - and _ instead.
  const std::string refused[] = {
      "",
      "\n",
      base64_encode(std::vector<uint8_t>(31, 1)),
      base64_encode(std::vector<uint8_t>(33, 1)),
      seed_text_ + "=",
      "+" + seed_text_.substr(1),
      "/" + seed_text_.substr(1),
      seed_text_.substr(0, 20) + " " + seed_text_.substr(20),
      "{\"seed\": 1}",
  };
  for (const auto& text : refused) {
    write_file_text(key_path_, text);
    const auto key = load_device_key(key_path_);
    ASSERT_FALSE(key) << text;
    const auto* bad = key.error().as<CoreError::BadFile>();
    ASSERT_NE(bad, nullptr) << text;
    EXPECT_EQ(bad->path, key_path_);
    EXPECT_EQ(key.error().display(), key_path_.string() + ": not a device key");
    EXPECT_EQ(read_file_text(key_path_), text);
  }
}

TEST_F(DeviceKeyFile, UnreadableFilesAreIoErrors) {
  fs::create_directories(data_);
  // The byte FF cannot occur in UTF-8, and that check comes before decoding, hence Io and not
  // BadFile.
  write_file_text(key_path_, "\xFF\xFE" + seed_text_);
  auto key = load_device_key(key_path_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is<CoreError::Io>()) << key.error().display();

  fs::remove(key_path_);
  // On Linux a folder opens read-only without error; it is the read that then fails.
  fs::create_directory(key_path_);  // a folder where the file should be
  key = load_device_key(key_path_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is<CoreError::Io>()) << key.error().display();
  EXPECT_TRUE(fs::is_directory(key_path_));
}

TEST_F(DeviceKeyFile, FailedFirstWriteIsReturned) {
  fs::create_directories(scratch_ / "config");
  write_file_text(data_, "a file where the data folder belongs");
  const auto key = load_device_key(key_path_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is<CoreError::Io>());
}

TEST_F(DeviceKeyFile, ReplacementGoesThroughNewFile) {
  const DeviceKey old_key = *load_device_key(key_path_);
  const fs::path fresh = data_ / "device.key.new";
  write_file_text(fresh, "stale leftover of an interrupted replacement");
  const DeviceKey new_key = DeviceKey::generate();
  ASSERT_TRUE(write_device_key(key_path_, new_key));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(mode_of(key_path_), 0600u);
  EXPECT_EQ(read_file_text(key_path_), base64_encode(new_key.seed()) + "\n");
  EXPECT_EQ(load_device_key(key_path_)->public_key_text(), new_key.public_key_text());
  EXPECT_NE(new_key.public_key_text(), old_key.public_key_text());
}

TEST_F(DeviceKeyFile, TheReplacingRenameIsFlushedToTheDisk) {
  ASSERT_TRUE(load_device_key(key_path_));
  struct stat folder {};
  ASSERT_EQ(::stat(data_.c_str(), &folder), 0);
  disk_calls.clear();
  recording = true;
  // The result is kept and asserted only after recording is off, since a failed ASSERT returns at
  // once and would leave the flag set for later tests.
  const auto written = write_device_key(key_path_, DeviceKey::generate());
  recording = false;
  ASSERT_TRUE(written);
  // The folder is flushed after the rename onto device.key, not only after
  // the one that made device.key.new.
  const auto replaced = std::find_if(disk_calls.begin(), disk_calls.end(), [&](const DiskCall& call) {
    return call.renamed_to == key_path_.string();
  });
  ASSERT_NE(replaced, disk_calls.end());
  EXPECT_TRUE(std::any_of(replaced, disk_calls.end(), [&](const DiskCall& call) {
    return call.flush && call.device == folder.st_dev && call.inode == folder.st_ino;
  }));
}

TEST_F(DeviceKeyFile, FailedRenameKeepsTheOldKeyAndLeavesTheNewFile) {
  fs::create_directories(key_path_ / "blocker");  // rename over a non-empty folder fails
  const DeviceKey new_key = DeviceKey::generate();
  const auto result = write_device_key(key_path_, new_key);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_TRUE(fs::is_directory(key_path_ / "blocker"));
  // The new key was already written whole when the rename failed; the next replacement removes
  // this leftover before writing its own.
  EXPECT_EQ(read_file_text(data_ / "device.key.new"), base64_encode(new_key.seed()) + "\n");
}

TEST(DeviceName, UsesTheTrimmedHostOrDesktop) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  const Case cases[] = {
      {"studio", "studio (Linux)"},
      {"  box\n", "box (Linux)"},
      {"\xC2\xA0 ", "Desktop (Linux)"},
      {"", "Desktop (Linux)"},
      {std::nullopt, "Desktop (Linux)"},
      {"bad\xFFname", "Desktop (Linux)"},
      {"caf\xC3\xA9", "caf\xC3\xA9 (Linux)"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_for(c.host), c.name);
  // The real host name varies by machine, so only the suffix can be checked.
  EXPECT_TRUE(device_name().ends_with(" (Linux)"));
}

}  // namespace
}  // namespace korvane
