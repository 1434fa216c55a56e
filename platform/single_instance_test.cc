/*
 * Checks the guard from outside, with both sides inside one process. Most tests claim a guard in a
 * scratch folder and then play the later start, either with a second claim on that folder or with
 * a raw Unix socket, which can send messages that a real start would not. The counters are atomic
 * because on_show runs on the guard's own thread while the test reads them. The folder tests look
 * at which paths are refused, what mode a folder ends up with and how the environment picks the
 * default one.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::string_literals;
using namespace std::chrono_literals;

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

// What the guard's socket answers to `message` sent by this process.
std::string send_raw(const std::filesystem::path& socket_path, std::string_view message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed, so the copied path is followed by a NUL although none is copied.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  size_t sent = 0;
  // The guard may close the connection before a long message is through. MSG_NOSIGNAL turns that
  // into a failed send instead of a SIGPIPE that would end the test program, and the loop then
  // goes on to read whatever answer there is.
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16];
  pollfd p{fd, POLLIN, 0};
  // Ends when the peer closes, on an error, or after 5 s without data. In each case the caller
  // gets what had arrived, so an empty string means that no answer came.
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

using Guard = std::unique_ptr<SingleInstance>;

TEST(SingleInstance, ALaterStartHandsOverAndTheRunningOneIsAskedToShow) {
  ScratchDir dir;
  const auto folder = dir.path() / "korvane";
  std::atomic<int> shown = 0;
  auto first = SingleInstance::claim(folder, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<Guard>(*first));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The callback of a start that hands over must stay unused, so calling it fails the test.
  auto second = SingleInstance::claim(folder, [] { FAIL() << "a later start never answers"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  // Read without waiting: the running guard has to call on_show before the later claim gets its
  // answer.
  EXPECT_EQ(shown.load(), 1);

  // Once the running one ends, the next start is the first again.
  std::get<Guard>(*first).reset();
  auto next = SingleInstance::claim(folder, [] {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<Guard>(*next));
}

TEST(SingleInstance, AnswersOnlyTheMessageShow) {
  ScratchDir dir;
  std::atomic<int> shown = 0;
  auto claim = SingleInstance::claim(dir.path() / "korvane", [&] { ++shown; });
  ASSERT_TRUE(claim);
  const auto& guard = std::get<Guard>(*claim);
  // Near misses of the one accepted message: nothing, a prefix, a longer word, other case, stray
  // whitespace. The s suffix keeps the NUL, so that case is 5 bytes long and not 4.
  const std::string cases[] = {"", "sho", "shows", "SHOW", "show\n", " show", "show\0"s,
                               std::string(100000, 's')};
  for (const auto& message : cases) {
    EXPECT_EQ(send_raw(guard->socket_path(), message), "") << message.size();
  }
  EXPECT_EQ(shown.load(), 0);
  // The same guard still answers after all the refused messages.
  EXPECT_EQ(send_raw(guard->socket_path(), "show"), "ok");
  EXPECT_EQ(shown.load(), 1);
}

// A client of the guard's socket that connects and then sends what it is
// told to, when it is told to.
int connect_to(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(SingleInstance, NoClientThatNeverFinishesHoldsUpALaterStart) {
  struct Case {
    const char* name;
    size_t idle;     // connections that send nothing
    bool dripping;   // one more sends a byte every 1.9 s
  };
  const Case cases[] = {
      {"one silent client", 1, false},
      {"a byte every 1.9 s", 0, true},
      {"200 idle connections", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::atomic<int> shown = 0;
    auto claim = SingleInstance::claim(dir.path() / "korvane", [&] { ++shown; });
    ASSERT_TRUE(claim);
    const auto socket_path = std::get<Guard>(*claim)->socket_path();
    std::vector<int> idle;
    // These connect before the later claim does, so they are already queued or being served when
    // it arrives.
    for (size_t i = 0; i < c.idle; ++i) idle.push_back(connect_to(socket_path));
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    std::thread dripper;
    if (c.dripping) {
      // The capture connects on the test's thread, before the dripper starts, so this client too
      // is ahead of the later claim.
      dripper = std::thread([&, fd = connect_to(socket_path)] {
        // The wait gives up the mutex while it sleeps. A timeout sends one byte, at most 4 over
        // 7.6 s, and a set stop flag ends the loop at once.
        std::unique_lock lock(mutex);
        // Never a whole message: the running one would read it for ever.
        for (int i = 0; i < 4 && !stopped.wait_for(lock, 1900ms, [&] { return stop; }); ++i) {
          ::send(fd, "x", 1, MSG_NOSIGNAL);
        }
        ::close(fd);
      });
    }

    auto later = SingleInstance::claim(dir.path() / "korvane", [] {});
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later))
        << std::get<SingleInstance::Unanswered>(*later).text;
    EXPECT_EQ(shown.load(), 1);
    // The clients that never finished are dropped unanswered.
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      // A close by the peer also wakes the poll; the read below then returns 0, which shows that
      // no byte was sent first.
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      char byte;
      EXPECT_EQ(::read(fd, &byte, 1), 0);
      ::close(fd);
    }
    {
      // Set under the mutex, so the dripper cannot check the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(mutex);
      stop = true;
    }
    stopped.notify_all();
    if (dripper.joinable()) dripper.join();
  }
}

TEST(SingleInstance, AnswersOnlyItsOwnUser) {
  ScratchDir dir;
  std::atomic<int> shown = 0;
  // The running one takes starts of another user only: this process is a
  // stranger to it.
  auto claim = SingleInstance::claim(dir.path() / "korvane", [&] { ++shown; },
                                     {.peer_uid = ::getuid() + 1});
  ASSERT_TRUE(claim);
  EXPECT_EQ(send_raw(std::get<Guard>(*claim)->socket_path(), "show"), "");
  EXPECT_EQ(shown.load(), 0);
  auto second = SingleInstance::claim(dir.path() / "korvane", [] {});
  ASSERT_TRUE(second);
  // The lock is taken but the holder gave no "ok", so the claim yields neither a guard nor a
  // hand-over.
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Unanswered>(*second));
}

TEST(SingleInstance, RefusesAFolderThatIsNotPrivate) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  // The link leads to a real directory of this user, so a refusal means that the link itself is
  // examined and not just its target.
  EXPECT_FALSE(SingleInstance::claim(dir.path() / "link", [] {}));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(SingleInstance::claim(dir.path() / "file", [] {}));

  // A folder of this user that others may read is closed before use.
  std::filesystem::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  auto claim = SingleInstance::claim(dir.path() / "open", [] {});
  ASSERT_TRUE(claim);
  struct stat st {};
  ::stat((dir.path() / "open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, FolderFollowsTheRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(single_instance_folder(), "/run/user/7/korvane");
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // A relative value counts as if the variable were not set.
  EXPECT_EQ(single_instance_folder(), "/tmp/korvane-" + std::to_string(::getuid()));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_folder(), "/tmp/korvane-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace korvane
