/*
 * Runs the path functions on real trees built in scratch folders, and in most cases plants links
 * to a second scratch folder whose content is checked afterwards. One table of paths and expected
 * errno values serves two tests: it runs once as the kernel allows and again in child processes
 * where openat2 is refused, so both ways of resolving are held to the same answers. The removal
 * tests vary the tree and the number of threads. A replacement for fdopendir watches the
 * close-on-exec flag of the descriptors the removal lists through.
 */
#include "platform/safe_fs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include <atomic>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/scratch_dir.h"

// Directory streams opened on a descriptor that a started program would
// inherit (no close-on-exec). Counted as each stream opens, then the real
// call is made.
static std::atomic<int> inheritable_streams{0};

// Defined in the program itself, this symbol is found before the C library's, so code linked into
// the test passes through here unchanged. It needs the library's exact name and signature, and C
// linkage to keep the name unmangled.
extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  // RTLD_NEXT finds the definition after this one in the search order; a plain call by name would
  // come back here without end. The lookup runs once, and a static local is initialised safely
  // even when several removal threads arrive together.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  // Read before the real call, because fdopendir may set close-on-exec itself: a check afterwards
  // could miss a descriptor that was inheritable until then.
  const int flags = ::fcntl(fd, F_GETFD);
  // A negative answer means a bad descriptor; it is not counted, and the real call reports it.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++inheritable_streams;
  return real(fd);
}

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the content is in the file when
// touch returns. The parent folder must exist already: a stream that cannot open creates nothing
// and raises no error.
void touch(const fs::path& path) { std::ofstream(path) << "content"; }

// Every entry below `root` by its relative path, links not followed.
std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  // By default the iterator lists a link to a folder as an entry but does not enter it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lexically_relative works on the text alone. fs::relative would resolve links first and could
    // name a link by its target.
    names.insert(entry.path().lexically_relative(root).string());
  }
  return names;
}

TEST(OpenDirBeneath, CreatesMissingFoldersAndOpensExistingOnes) {
  ScratchDir dir;
  auto created = open_dir_beneath(dir.path(), "a/b/c", true);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // The "." part must change nothing: both descriptors have to reach the same folder, which the
  // equal inode numbers below show.
  auto again = open_dir_beneath(dir.path(), "a/./b/c", false);
  ASSERT_TRUE(again.has_value()) << again.error();
  struct stat first {}, second {};
  ASSERT_EQ(fstat(created->get(), &first), 0);
  ASSERT_EQ(fstat(again->get(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(open_dir_beneath(dir.path(), "x/y", false).error(), ENOENT);
  // Without `create` a failed lookup must leave no first half of the path behind.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(OpenDirBeneath, NeverPassesThroughALinkOrAFile) {
  ScratchDir dir;
  ScratchDir outside;
  fs::create_directory(dir / "game");
  fs::create_directory_symlink(outside.path(), dir / "game/staging");
  touch(dir / "game/file");
  struct Case {
    const char* relative;
    int error;
  };
  // Linux answers ENOTDIR for a link opened as a folder without following.
  for (const Case& c : {Case{"game/staging/1.0", ENOTDIR}, Case{"game/staging", ENOTDIR},
                        Case{"game/file/x", ENOTDIR}, Case{"game/../game", EINVAL},
                        Case{"/tmp", EINVAL}}) {
    // `create` is set on purpose: a walk that went through the staging link would make "1.0" in
    // the outside folder, and the check after the loop would find it.
    auto opened = open_dir_beneath(dir.path(), c.relative, true);
    ASSERT_FALSE(opened.has_value()) << c.relative;
    EXPECT_EQ(opened.error(), c.error) << c.relative;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// What every way of resolving below a folder must answer alike, on a tree
// with links to the outside, a file where a folder belongs and a pipe: a
// line per answer that differs from the expected one (empty when none does).
std::string resolve_mismatches() {
  // Differences are gathered as text instead of reported by EXPECT, since this also runs in a
  // child process that can hand back only its stderr and exit status.
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "secret");
  fs::create_directories(dir / "root/data/deep");
  touch(dir / "root/data/deep/file");
  touch(dir / "root/plain");
  fs::create_directory_symlink(outside.path(), dir / "root/linked");
  // This link leads back inside the root. It must be refused like the others, so merely staying
  // beneath the folder is not enough to pass.
  fs::create_directory_symlink(dir / "root/data", dir / "root/data/inner-link");
  fs::create_symlink(outside / "secret", dir / "root/data/file-link");
  ::mkfifo((dir / "root/data/pipe").c_str(), 0600);
  const UniqueFd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string bad;
  // Success is written as 0, so an opened descriptor and an errno compare as plain numbers.
  const auto note = [&](const std::string& what, int got, int want) {
    if (got != want) bad += what + ": answered " + std::to_string(got) + ", not " + std::to_string(want) + "\n";
  };
  struct Case {
    const char* relative;
    int error;  // 0: opens
  };
  for (const Case& c : {Case{"data/deep", 0}, Case{"", 0}, Case{"./data//deep/", 0}, Case{"linked", ENOTDIR},
                        Case{"linked/x", ENOTDIR}, Case{"data/inner-link/deep", ENOTDIR},
                        Case{"plain", ENOTDIR}, Case{"plain/x", ENOTDIR}, Case{"data/missing", ENOENT},
                        Case{"data/../data", EINVAL}, Case{"..", EINVAL}, Case{"/tmp", EINVAL}}) {
    // The order matters: "data/missing" must first answer ENOENT without `create`, then be made
    // and answer 0. The other way round, the first pass would already have made it.
    for (const bool create : {false, true}) {
      auto opened = open_dir_beneath(root.get(), c.relative, create);
      // Only a missing folder is cured by `create`; a link, a file or a refused path keeps its
      // error.
      const int want = create && c.error == ENOENT ? 0 : c.error;
      note(std::string("folder ") + c.relative + (create ? " (create)" : ""), opened ? 0 : opened.error(), want);
    }
  }
  note("made data/missing", fs::is_directory(dir / "root/data/missing") ? 0 : ENOENT, 0);
  // The outside folder started with one entry, "secret". A second one would be an "x" made through
  // "linked/x".
  note("made nothing outside", static_cast<int>(std::distance(fs::directory_iterator(outside.path()), {})), 1);
  // The last part decides several of these: "data/." and "data/deep/file/" name no file and answer
  // EINVAL, while the doubled slash in "data//deep/file" is harmless. That text is not in the
  // kernel's form, so the text variant has to open it by splitting.
  for (const Case& c : {Case{"data/deep/file", 0}, Case{"data/pipe", 0}, Case{"data/file-link", ELOOP},
                        Case{"linked/secret", ENOTDIR}, Case{"data/inner-link/deep/file", ENOTDIR},
                        Case{"plain/x", ENOTDIR}, Case{"data/none", ENOENT}, Case{"none/file", ENOENT},
                        Case{"data/../plain", EINVAL}, Case{"/etc/hostname", EINVAL}, Case{"", EINVAL},
                        Case{"data/.", EINVAL}, Case{"data//deep/file", 0}, Case{"data/deep/file/", EINVAL}}) {
    // Without O_NONBLOCK, opening the pipe for reading would wait for a writer that never comes.
    auto opened = open_file_beneath(root.get(), c.relative, O_RDONLY | O_NONBLOCK);
    note(std::string("file ") + c.relative, opened ? 0 : opened.error(), c.error);
    auto as_text = open_file_beneath_text(root.get(), c.relative, O_RDONLY | O_NONBLOCK);
    note(std::string("file text ") + c.relative, as_text ? 0 : as_text.error(), c.error);
  }
  return bad;
}

TEST(ResolveBeneath, OpensFoldersAndFilesOnlyWithoutALinkOnTheWay) { EXPECT_EQ(resolve_mismatches(), ""); }

// A filter that makes openat2 fail with `error`, as an older kernel (ENOSYS)
// or a container's seccomp profile (EPERM, ENOSYS) would, for this process.
bool refuse_openat2(int error) {
  // The program loads the number of the system call. For openat2 the jump skips nothing and the
  // next statement returns the error; any other call skips that one statement and is allowed. The
  // errno travels in the low bits of the return value, so it is masked with SECCOMP_RET_DATA.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The no-new-privileges flag has to come first, or the kernel refuses a filter from an
  // unprivileged process. A filter cannot be taken off again, so call this only in a process that
  // is about to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where openat2 cannot be used, the walk component by component gives every
// answer the kernel's resolution gives.
TEST(ResolveBeneath, WithoutOpenat2TheWalkAnswersTheSame) {
  // In this style the child starts the test program afresh and runs up to its own EXPECT_EXIT,
  // instead of going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Three different refusals, so that the fallback cannot depend on ENOSYS alone.
  for (const int error : {ENOSYS, EPERM, E2BIG}) {
    // The child's exit status names the stage: 2 when the filter was not set, 3 when openat2 was
    // not refused as asked, 1 for wrong answers, 0 for success. The direct openat2 call is needed
    // because without a working filter the table would pass through the kernel's way and prove
    // nothing about the walk. The scratch folders are gone before _Exit, which runs no
    // destructors, since resolve_mismatches has returned by then.
    EXPECT_EXIT(
        {
          if (!refuse_openat2(error)) {
            std::fputs("the filter could not be set\n", stderr);
            std::_Exit(2);
          }
          open_how how{};
          how.flags = O_RDONLY | O_DIRECTORY;
          if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != error) std::_Exit(3);
          const std::string bad = resolve_mismatches();
          std::fputs(bad.c_str(), stderr);
          std::_Exit(bad.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << error;
  }
}

// A thread with a table of its own neither sees nor closes the program's
// descriptors, and still opens files.
TEST(OwnDescriptorTable, KeepsTheProgramsDescriptorsApart) {
  ScratchDir dir;
  touch(dir / "file");
  // Opened before the thread starts, so a shared table would certainly show it there.
  const UniqueFd program(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(program);
  bool own = false;
  int seen_inside = 0, opened_inside = -1;
  // A thread of its own, because the change cannot be undone for the calling thread. The
  // descriptor opened inside goes with the thread's table when the thread ends, and join makes the
  // plain variables readable afterwards.
  std::thread([&] {
    own = use_own_descriptor_table();
    if (!own) return;
    seen_inside = ::fcntl(program.get(), F_GETFD);
    opened_inside = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  }).join();
  if (!own) GTEST_SKIP() << "no table of its own here (old kernel or ThreadSanitizer)";
  EXPECT_EQ(seen_inside, -1);
  EXPECT_GE(opened_inside, 0);
  // Emptying the thread's table must not have closed the descriptor in this one.
  EXPECT_GE(::fcntl(program.get(), F_GETFD), 0);
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "keep");
  fs::create_directories(dir / "tree/a/b/c");
  for (int i = 0; i < 300; ++i) touch(dir / ("tree/a/f" + std::to_string(i)));
  touch(dir / "tree/a/b/c/deep");
  fs::create_directory_symlink(outside.path(), dir / "tree/a/b/to-outside");
  fs::create_symlink(outside / "keep", dir / "tree/file-link");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
  EXPECT_EQ(remove_tree(dir / "tree"), 0);
  // fs::exists on a path follows links, so a dangling link left behind would pass as gone;
  // symlink_status looks at the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// Wide enough that the removal is shared out among threads, with links to
// the outside at every level the split opens and below.
TEST(RemoveTree, AWideTreeGoesWholeOnOneOrManyThreads) {
  // Each round removes 50 folders with 20 files, one deeper file and two links each, 1150 entries
  // besides the folders. Fifty divides evenly by neither 3 nor 8, so the shares cannot all be
  // equal.
  for (const unsigned threads : {1u, 3u, 8u}) {
    ScratchDir dir;
    ScratchDir outside;
    touch(outside / "keep");
    for (int i = 0; i < 50; ++i) {
      const fs::path folder = dir / "tree/data" / std::to_string(i);
      fs::create_directories(folder / "deeper/still");
      for (int j = 0; j < 20; ++j) touch(folder / ("f" + std::to_string(j)));
      touch(folder / "deeper/still/f");
      fs::create_directory_symlink(outside.path(), folder / "to-outside");
      fs::create_directory_symlink(outside.path(), folder / "deeper/still/to-outside");
    }
    fs::create_directory_symlink(outside.path(), dir / "tree/to-outside");
    fs::create_directory_symlink(outside.path(), dir / "tree/data/to-outside");
    touch(dir / "tree/top-file");
    EXPECT_EQ(remove_tree(dir / "tree", threads), 0) << threads;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree"))) << threads;
    EXPECT_TRUE(fs::exists(outside / "keep")) << threads;
  }
}

TEST(RemoveTree, ItsDescriptorsAreNeverInheritedByAStartedProgram) {
  ScratchDir dir;
  fs::create_directories(dir / "tree/a/b");
  touch(dir / "tree/a/b/file");
  // The counter runs for the whole process, so only the difference across the removal counts.
  const int before = inheritable_streams;
  EXPECT_EQ(remove_tree(dir / "tree"), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(inheritable_streams - before, 0);
}

TEST(RemoveTree, ALinkAsTheTargetIsRemovedAsALink) {
  ScratchDir dir;
  ScratchDir outside;
  touch(outside / "keep");
  fs::create_directory_symlink(outside.path(), dir / "staging");
  // With the trailing slash the kernel would resolve the link to the folder behind it; the link
  // itself can be removed only by its name without the slash.
  EXPECT_EQ(remove_tree(dir / "staging/"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "staging")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(RemoveTree, AMissingPathOrAPlainFileIsReportedAndLeft) {
  ScratchDir dir;
  touch(dir / "plain");
  EXPECT_EQ(remove_tree(dir / "missing"), ENOENT);
  EXPECT_EQ(remove_tree(dir / "plain"), ENOTDIR);
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(MakeRoomBeneath, RemovesWhatIsNotAFolderOrAPlainFileWhereOneBelongs) {
  using Plant = std::function<void(const fs::path& v, const fs::path& outside)>;
  // Serves two cases: in a file's place the whole subtree must go, in a folder's place it must
  // stay, including the link inside it.
  const Plant folder_with_a_link = [](const fs::path& v, const fs::path& outside) {
    fs::create_directories(v / "a/file/inner");
    touch(v / "a/file/inner/x");
    fs::create_directory_symlink(outside, v / "a/file/inner/out");
  };
  const Plant file_link = [](const fs::path& v, const fs::path& outside) {
    fs::create_directories(v / "a");
    fs::create_symlink(outside / "keep", v / "a/file");
  };
  const Plant folder_link = [](const fs::path& v, const fs::path& outside) {
    fs::create_directories(v / "a");
    fs::create_directory_symlink(outside, v / "a/file");
  };
  const Plant pipe = [](const fs::path& v, const fs::path&) {
    fs::create_directories(v / "a");
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_EQ(::mkfifo((v / "a/file").c_str(), 0644), 0);
  };
  const Plant plain_file = [](const fs::path& v, const fs::path&) {
    fs::create_directories(v / "a");
    touch(v / "a/file");
  };
  const Plant file_as_a = [](const fs::path& v, const fs::path&) { touch(v / "a"); };
  const Plant link_as_a = [](const fs::path& v, const fs::path& outside) {
    fs::create_directory_symlink(outside, v / "a");
  };
  const Plant nothing = [](const fs::path&, const fs::path&) {};
  struct Case {
    const char* name;
    Plant plant;
    Room room;
    const char* gone;  // the planted entry that must be removed, if any
  };
  const Case cases[] = {
      {"a folder in a file's place", folder_with_a_link, Room::file, "a/file"},
      {"a link in a file's place", file_link, Room::file, "a/file"},
      {"a pipe in a file's place", pipe, Room::file, "a/file"},
      {"the plain file itself", plain_file, Room::file, nullptr},
      {"a plain file in the folder's place", plain_file, Room::folder, "a/file"},
      {"a link in the folder's place", folder_link, Room::folder, "a/file"},
      {"the folder itself", folder_with_a_link, Room::folder, nullptr},
      {"a plain file on the way to a file", file_as_a, Room::file, "a"},
      {"a link on the way to a folder", link_as_a, Room::folder, "a"},
      {"nothing there", nothing, Room::file, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir outside;
    touch(outside / "keep");
    const fs::path v = dir / "v";
    fs::create_directories(v);
    touch(v / "other");
    c.plant(v, outside.path());
    std::set<std::string> expected;
    // The expectation comes from a listing taken before the call. With "a/file" to go, the entries
    // a, a/file, a/file/inner, a/file/inner/out, a/file/inner/x and other shrink to a and other.
    for (const std::string& name : names_below(v)) {
      // The added "/" limits the match to what lies below the entry; a bare prefix would also take
      // a neighbour such as "a/file2".
      const bool removed = c.gone && (name == c.gone || name.starts_with(std::string(c.gone) + "/"));
      if (!removed) expected.insert(name);
    }
    EXPECT_EQ(make_room_beneath(v, "a/file", c.room), 0);
    EXPECT_EQ(names_below(v), expected);
    EXPECT_TRUE(fs::is_regular_file(outside / "keep"));
    // Together with the check on "keep", one entry means nothing was removed or added through a
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
  ScratchDir dir;
  for (const char* refused : {"", "/tmp/x", "a/../b"}) {
    EXPECT_EQ(make_room_beneath(dir.path(), refused, Room::file), EINVAL) << refused;
  }
  // A missing base has nothing in the way, so this counts as success.
  EXPECT_EQ(make_room_beneath(dir / "missing", "a/file", Room::folder), 0);
}

TEST(SyncDir, FlushesAFolderAndReportsAMissingOne) {
  ScratchDir dir;
  EXPECT_EQ(sync_dir(dir.path()), 0);
  EXPECT_EQ(sync_dir(dir / "missing"), ENOENT);
}

}  // namespace
}  // namespace korvane
