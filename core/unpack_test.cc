/*
 * Runs blob unpacking against real files in scratch folders and checks the returned status, the
 * bytes on disk and what is left behind. The helpers build zstd streams from predictable text. The
 * Unpack fixture feeds them to unpack_blob as a partial file, and Targets goes on to place the
 * result at several destinations under a root. A damaged stream has to come back as a hash
 * mismatch, while a missing file or a full disk keeps its own error. The last tests exercise file
 * hashing, verified copies and work folder creation on their own, chiefly with symbolic links in
 * the way.
 */
#include "core/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include "platform/scratch_dir.h"
#include "proto/hash.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Each call yields one complete zstd frame, so joining two results gives a valid stream of two
// frames. The buffer starts at ZSTD_compressBound, the worst case for that input size, and is then
// cut to the bytes really written.
std::string compress(std::string_view content, int level = 3) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file_text(path, bytes);
}

// The text depends on nothing but the size, so a test can build the same content twice. A shorter
// pattern is also a prefix of a longer one, which the "other content" case relies on. The
// generator wraps at 32 bits, and its upper half picks the letter because the low bits of such a
// generator repeat after short periods.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  uint32_t x = 12345;
  for (auto& c : text) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return text;
}

// Follows links, and answers 0 when the file cannot be examined, so a missing file fails the mode
// comparisons instead of stopping the test.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own ScratchDir.
// The partial and the temporary file share the downloads folder, which does not exist until
// write_all creates it.
class Unpack : public ::testing::Test {
 protected:
  fs::path partial() const { return dir / "downloads/blob.part"; }
  fs::path temporary() const { return dir / "downloads/blob.tmp"; }
  ScratchDir dir;
};

TEST_F(Unpack, ContentThatMatchesItsSizeAndDigestIsAccepted) {
  // Past the size from which a helper thread hashes and writes.
  const std::string big = pattern((size_t{5} << 20) + 17);
  struct Case {
    const char* name;
    std::string content;
    std::string partial;
  };
  // The large content is 5 MiB and 17 bytes, so it does not end on a round buffer boundary. Its
  // two-frame form breaks after 1000 bytes, which means the reader has to go on past the end of
  // the first frame. Empty content is still a real frame, unlike the file of no bytes that the
  // next test expects to be refused.
  const Case cases[] = {
      {"one frame", "hello world", compress("hello world")},
      {"many buffers", big, compress(big, 19)},
      {"two frames", big, compress(std::string_view(big).substr(0, 1000)) +
                              compress(std::string_view(big).substr(1000))},
      {"empty content", "", compress("")},
  };
  for (const Case& c : cases) {
    // The temporary file of the previous case is still in place here, so unpack_blob must also
    // cope with one that already exists, even when the new content is shorter.
    write_all(partial(), c.partial);
    const auto unpacked = unpack_blob(partial(), temporary(), sha256_hex(c.content), c.content.size());
    ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error().display();
    EXPECT_EQ(read_file_text(temporary()), c.content) << c.name;
  }
}

TEST_F(Unpack, EveryFaultOfTheContentIsAHashMismatch) {
  const std::string content = pattern(600000);
  const std::string id = sha256_hex(content);
  const std::string packed = compress(content);
  struct Case {
    const char* name;
    std::string partial;
    uint64_t size;
  };
  // The cases separate the two checks. With the announced size one too big, the digest is right
  // and the size alone is wrong. The "other content" case drops the first byte of 600001, leaving
  // 600000 bytes that are shifted by one, so the size fits and the digest alone can tell.
  const Case cases[] = {
      {"cut inside a frame", packed.substr(0, packed.size() / 2), content.size()},
      {"one byte longer", compress(content + "x"), content.size()},
      {"one byte shorter", compress(content.substr(1)), content.size()},
      {"announced size too big", packed, content.size() + 1},
      {"other content", compress(pattern(600001).substr(1)), content.size()},
      {"not zstd", content, content.size()},
      {"empty file", "", 0},
      {"garbage after a frame", packed + "garbage", content.size()},
  };
  for (const Case& c : cases) {
    write_all(partial(), c.partial);
    // For the file of no bytes both the size 0 and the digest of nothing would match. What must
    // make it fail is that it contains no frame at all.
    const std::string expected_id = c.size == 0 ? sha256_hex("") : id;
    const auto unpacked = unpack_blob(partial(), temporary(), expected_id, c.size);
    ASSERT_FALSE(unpacked) << c.name;
    ASSERT_TRUE(unpacked.error().is<CoreError::HashMismatch>()) << c.name << ": "
                                                               << unpacked.error().display();
    EXPECT_EQ(unpacked.error().display(), "the download of " + expected_id + " is damaged");
  }
}

// At 6 MiB the content is above the size at which a helper thread takes part, so the fault turns
// up while that thread may still have work. One stream simply ends in the middle of its frame; the
// other carries on with three wrong bytes.
TEST_F(Unpack, ALargeBlobThatBreaksOffMidwayIsAHashMismatch) {
  const std::string content = pattern(size_t{6} << 20);
  const std::string packed = compress(content);
  for (const std::string& cut : {packed.substr(0, packed.size() / 2), packed.substr(0, packed.size() / 2) + "xyz"}) {
    write_all(partial(), cut);
    const auto unpacked = unpack_blob(partial(), temporary(), sha256_hex(content), content.size());
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().is<CoreError::HashMismatch>()) << unpacked.error().display();
  }
}

TEST_F(Unpack, AMissingPartialFileIsAnIoError) {
  // Nothing has been written yet, so even the downloads folder is absent. The system's own error
  // code has to survive in the result and must not turn into a damaged download.
  const auto unpacked = unpack_blob(partial(), temporary(), sha256_hex("x"), 1);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().as<CoreError::Io>()->code, ENOENT);
}

TEST(UnpackOnAFullDisk, TheWriteErrorStaysADiskFull) {
  // The filesystem holds 256 KiB, less than either content of 1 MiB or 9 MiB. The compressed input
  // lies in a separate scratch folder, so running out of space can only hit the output.
  SmallFilesystem small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Small and large blobs take different paths to the disk.
  for (const size_t size : {size_t{1} << 20, size_t{9} << 20}) {
    const std::string content = pattern(size);
    ScratchDir elsewhere;
    write_all(elsewhere / "blob.part", compress(content));
    const auto unpacked = unpack_blob(elsewhere / "blob.part", small / "blob.tmp",
                                      sha256_hex(content), content.size());
    ASSERT_FALSE(unpacked) << size;
    EXPECT_TRUE(unpacked.error().is_disk_full()) << unpacked.error().display();
  }
}

class Targets : public Unpack {
 protected:
  // Has a side effect: it writes the compressed content over the shared partial file, so a blob
  // must be unpacked before the next call. The id is the digest of the content before compression,
  // and the size is counted the same way.
  BlobFetch blob_of(const std::string& content, std::vector<BlobTarget> targets) {
    write_all(partial(), compress(content));
    return BlobFetch{sha256_hex(content), content.size(), std::move(targets)};
  }
  fs::path root() const { return dir / "staging/1.0"; }
};

TEST_F(Targets, EveryTargetGetsTheContentAndThePartialGoesLast) {
  write_all(root() / "old.txt", "old content");
  // One target needs two new folders and the other replaces an existing file. The flag beside each
  // path decides the mode checked below: 0755 when true, 0644 when false.
  const auto blob = blob_of("shared", {{root() / "bin/deep/tool", true}, {root() / "old.txt", false}});
  ASSERT_TRUE(unpack_to_targets(dir / "downloads", partial(), blob, root()));
  EXPECT_EQ(read_file_text(root() / "bin/deep/tool"), "shared");
  EXPECT_EQ(read_file_text(root() / "old.txt"), "shared");
  EXPECT_EQ(mode_of(root() / "bin/deep/tool"), 0755u);
  EXPECT_EQ(mode_of(root() / "old.txt"), 0644u);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(dir / ("downloads/" + blob.id + ".tmp")));
}

TEST_F(Targets, ADamagedBlobPlacesNothingAndKeepsThePartial) {
  // The content is one byte short of the size, or one byte past it.
  for (const int64_t delta : {1, -1}) {
    BlobFetch blob = blob_of("content", {{root() / "file", false}});
    // The content has 7 bytes, so the announced size becomes 8 and then 6 while the digest stays
    // correct. The size is unsigned; adding -1 wraps round to the wanted 6.
    blob.size += delta;
    const auto unpacked = unpack_to_targets(dir / "downloads", partial(), blob, root());
    ASSERT_FALSE(unpacked) << delta;
    EXPECT_TRUE(unpacked.error().is<CoreError::HashMismatch>()) << delta;
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(root() / "file"));
    EXPECT_FALSE(fs::exists(dir / ("downloads/" + blob.id + ".tmp")));
  }
}

TEST_F(Targets, PlantedLinksAreNeverWrittenThrough) {
  ScratchDir outside;
  write_all(outside / "victim", "precious");
  fs::create_directories(root());
  // The link leads to a real folder that already holds a file named victim, so writing through it
  // would succeed and show up as changed text.
  fs::create_directory_symlink(outside.path(), root() / "data");
  // Through a linked folder: refused, nothing written outside.
  const auto through = blob_of("evil", {{root() / "data/victim", false}});
  const auto refused = unpack_to_targets(dir / "downloads", partial(), through, root());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::Io>());
  EXPECT_EQ(read_file_text(outside / "victim"), "precious");
  // A link in place of the file itself is replaced, not written through.
  fs::create_symlink(outside / "victim", root() / "file");
  const auto onto = blob_of("fresh", {{root() / "file", false}});
  ASSERT_TRUE(unpack_to_targets(dir / "downloads", partial(), onto, root()));
  EXPECT_FALSE(fs::is_symlink(root() / "file"));
  EXPECT_EQ(read_file_text(root() / "file"), "fresh");
  EXPECT_EQ(read_file_text(outside / "victim"), "precious");
  // A target outside the root is refused outright.
  const auto outer = blob_of("evil", {{dir / "elsewhere", false}});
  EXPECT_FALSE(unpack_to_targets(dir / "downloads", partial(), outer, root()));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(Targets, AMissingPartialAfterTheLastTargetIsAnError) {
  // With no targets there is nothing to place, yet the absent partial file must still be reported
  // and not pass as success.
  const auto blob = blob_of("content", {});
  fs::remove(partial());
  EXPECT_FALSE(unpack_to_targets(dir / "downloads", partial(), blob, root()));
}

// A blob held in memory is judged and placed exactly as the same bytes in a
// partial file: every stream, good or bad, gets the same answer and the same
// files by either route.
TEST_F(Targets, FromMemoryEveryStreamGetsTheAnswerItGetsFromAFile) {
  const std::string content = pattern(90000);
  const std::string packed = compress(content);
  struct Case {
    const char* name;
    std::string stream;
    uint64_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"one frame", packed, content.size(), true},
      {"two frames", compress(content.substr(0, 1000)) + compress(content.substr(1000)), content.size(), true},
      {"as large as memory holds", compress(pattern(kInMemoryBlobLimit)), kInMemoryBlobLimit, true},
      {"cut inside a frame", packed.substr(0, packed.size() / 2), content.size(), false},
      {"one byte longer", compress(content + "x"), content.size(), false},
      {"one byte shorter", compress(content.substr(1)), content.size(), false},
      {"announced size too big", packed, content.size() + 1, false},
      {"not zstd", content, content.size(), false},
      {"nothing at all", "", 0, false},
      {"garbage after a frame", packed + "garbage", content.size(), false},
      {"a few bytes after a frame", packed + "xy", content.size(), false},
  };
  ScratchDir outside;
  write_all(outside / "victim", "precious");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest must belong to the content that the case announces, so it is chosen by size: the
    // pattern at the memory limit, nothing for 0, and the 90000 bytes for the rest. A new case
    // with content of its own needs a branch here too.
    std::string digest_of = c.size == kInMemoryBlobLimit ? pattern(kInMemoryBlobLimit) : content;
    if (c.size == 0) digest_of.clear();
    // Both arrays are indexed by the loop's bool: 0 is the route through the file, 1 the route
    // through memory.
    std::map<std::string, std::string> placed[2];
    bool ok[2] = {};
    for (const bool memory : {false, true}) {
      // Both routes must start from the same tree or their results could not be compared. Removing
      // the tree deletes the link itself and leaves the victim it points to.
      fs::remove_all(root());
      // A file where the blob goes (replaced), a link in a target's place
      // (replaced, not written through), and a fresh folder.
      write_all(root() / "old.txt", "old content");
      fs::create_symlink(outside / "victim", root() / "linked");
      const BlobFetch blob{sha256_hex(digest_of), c.size,
                           {{root() / "old.txt", false}, {root() / "linked", true}, {root() / "new/dir/file", false}}};
      // Written for the memory route as well, which takes its bytes from the case and not from
      // here. Writing it also creates the downloads folder that PlacementFolders opens.
      write_all(partial(), c.stream);
      Status result;
      if (memory) {
        auto folders = PlacementFolders::open(root(), dir / "downloads", true);
        ASSERT_TRUE(folders) << folders.error().display();
        const std::span bytes(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size());
        result = unpack_bytes_to_targets(*folders, bytes, blob);
      } else {
        result = unpack_to_targets(dir / "downloads", partial(), blob, root());
      }
      ok[memory] = result.has_value();
      if (!result) {
        EXPECT_TRUE(result.error().is<CoreError::HashMismatch>()) << result.error().display();
      }
      for (const auto& entry : fs::recursive_directory_iterator(root())) {
        const std::string name = entry.path().lexically_relative(root()).string();
        // The link test comes first because is_regular_file follows links and would report the
        // victim's content. A placed file is recorded as its text and its mode in decimal, so 0644
        // ends in 420 and 0755 in 493. The map sorts by name, which makes the order of the
        // directory walk irrelevant.
        placed[memory][name] = entry.is_symlink() ? "link" : entry.is_regular_file()
                                   ? read_file_text(entry.path()) + " " + std::to_string(mode_of(entry.path()))
                                   : "folder";
      }
      EXPECT_EQ(read_file_text(outside / "victim"), "precious");
      // Only the partial file of the file route's failure stays behind.
      fs::remove(partial());
      EXPECT_TRUE(fs::is_empty(dir / "downloads"));
    }
    EXPECT_EQ(ok[0], c.accepted);
    EXPECT_EQ(ok[1], c.accepted);
    // Compared for refused streams too: a failure has to leave the old file, the link and the
    // folders in the same state by either route.
    EXPECT_EQ(placed[0], placed[1]);
  }
}

TEST(FileSha256, HashesPlainFilesAndRefusesEverythingElse) {
  ScratchDir dir;
  write_all(dir / "empty", "");
  // Two full read buffers and five bytes more, so hashing has to join several reads and count the
  // short last one correctly.
  const std::string big = pattern(kReadBufferSize * 2 + 5);
  write_all(dir / "big", big);
  EXPECT_EQ(file_sha256(dir / "empty"), sha256_hex(""));
  EXPECT_EQ(file_sha256(dir / "big"), sha256_hex(big));
  fs::create_symlink(dir / "big", dir / "link");
  // Opening a pipe for reading normally waits for a writer. None exists here, so an implementation
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"link", "pipe", "missing"}) {
    EXPECT_FALSE(file_sha256(dir / name)) << name;
  }
  EXPECT_FALSE(file_sha256(dir.path()));

  // Below a root, a link on the way is refused as well as one in the file's place.
  fs::create_directories(dir / "root/real");
  write_all(dir / "root/real/file", big);
  fs::create_directory_symlink(dir / "root/real", dir / "root/linked");
  fs::create_symlink(dir / "big", dir / "root/real/link");
  EXPECT_EQ(file_sha256_beneath(dir / "root", "real/file"), sha256_hex(big));
  // The path "linked/file" ends at a regular file with readable content, so the link on the way is
  // the sole reason to refuse it. The last two entries name folders, one of them through a parent
  // step.
  for (const char* relative : {"linked/file", "real/link", "real/missing", "real", "real/.."}) {
    EXPECT_FALSE(file_sha256_beneath(dir / "root", relative)) << relative;
  }
}

TEST(CopyVerified, PlacesACheckedCopyOrAnswersFalse) {
  ScratchDir dir;
  const fs::path work = dir / "game/downloads";
  const fs::path root = dir / "game/staging/2.0";
  write_all(dir / "game/versions/1.0/bin/tool", "tool v1");
  const std::string id = sha256_hex("tool v1");
  // The 7 is the length of "tool v1", and true asks for an executable. This call passes the whole
  // entry; the refusals below pass the id and the flag separately.
  const FileEntry entry{"bin/tool", 7, id, true};
  const auto copied = copy_verified(work, entry, dir / "game/versions/1.0/bin/tool",
                                    root / "bin/tool", root);
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_file_text(root / "bin/tool"), "tool v1");
  EXPECT_EQ(mode_of(root / "bin/tool"), 0755u);
  EXPECT_TRUE(fs::exists(dir / "game/versions/1.0/bin/tool"));

  write_all(dir / "game/versions/1.0/changed", "tampered");
  // One source exists with other content, the other does not exist. Both give a successful result
  // holding false, which keeps "cannot be reused" apart from a real error, and neither may leave a
  // target or a .copy file.
  for (const char* source : {"changed", "missing"}) {
    const auto refused = copy_verified(work, id, false, dir / "game/versions/1.0" / source,
                                       root / "other", root);
    ASSERT_TRUE(refused.has_value()) << source;
    EXPECT_FALSE(*refused) << source;
    EXPECT_FALSE(fs::exists(root / "other"));
    EXPECT_FALSE(fs::exists(work / (id + ".copy")));
  }
}

TEST(CopyVerified, ALeftoverCopyDoesNotStopTheReuse) {
  ScratchDir dir;
  write_all(dir / "old/file", "data");
  const std::string id = sha256_hex("data");
  // The stale file has the very name that the copy uses in the work folder, so creating it must
  // not fail because the name is taken.
  write_all(dir / "downloads" / (id + ".copy"), "stale");
  EXPECT_EQ(copy_verified(dir / "downloads", id, false, dir / "old/file", dir / "new/file",
                          dir / "new"),
            true);
  EXPECT_EQ(read_file_text(dir / "new/file"), "data");
}

TEST(MakeWorkDir, RefusesALinkedWorkFolder) {
  ScratchDir dir;
  ScratchDir outside;
  ASSERT_TRUE(make_work_dir(dir / "game/downloads"));
  EXPECT_TRUE(fs::is_directory(dir / "game/downloads"));
  // The link points to an existing folder, so a check that followed links would accept it.
  fs::create_directory_symlink(outside.path(), dir / "game/repair");
  EXPECT_FALSE(make_work_dir(dir / "game/repair"));
}

}  // namespace
}  // namespace korvane
