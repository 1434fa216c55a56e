/*
 * Lets one process at a time own a folder and lets a later start ask the owner to show itself. The
 * claim tries an exclusive lock without waiting: the winner clears the old socket, listens on a
 * new one and serves it from a thread, while the loser connects, sends a word and waits for the
 * reply. The lock alone decides who owns the folder; the socket only carries the message. So the
 * socket file is touched only while the lock is held, and the lock is released last.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane {

namespace {

// Both words are compared whole and carry no terminator; the sender marks the end by closing its
// writing side.
constexpr std::string_view kShow = "show";
constexpr std::string_view kTaken = "ok";
// How long a later start keeps trying while the running one is still
// binding its socket, and how long either side waits for the other's bytes.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kReadTimeoutMs = 2000;
// Connections served at once; a further one drops the oldest.
constexpr size_t kMaxConnections = 64;

using Clock = std::chrono::steady_clock;

std::string system_text(int code) { return std::generic_category().message(code); }

std::string failure(std::string_view what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.string() + ": " + system_text(code);
}

// Creates the folder or checks the one that is there: a real folder (not a
// link), this user's, with no rights for anyone else.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  // An existing folder is not an error here, because the checks below judge a new and an old
  // folder alike.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failure("cannot create", folder, errno));
  }
  struct stat st {};
  // lstat, because stat would describe the target of a link and let the link pass as a folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(failure("cannot read", folder, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " is not a private folder of this user");
  }
  // Rights for others are taken away rather than refused: mode 0755 leaves 055 under the mask, so
  // the folder is set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(failure("cannot restrict", folder, errno));
  }
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // ">=" keeps one byte for the terminating zero, which the cleared address supplies. With Linux's
  // 108-byte field a path of 107 bytes fits and one of 108 is refused.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// Reads until the peer closes its side, `limit` bytes are exceeded or the
// time runs out; false in the last two cases.
bool read_all(int fd, std::string& out, size_t limit) {
  char buffer[64];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew for each piece, so it bounds the silence between pieces, not the whole
    // exchange.
    const int ready = ::poll(&p, 1, kReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after appending, so `out` can exceed the limit by up to one buffer when this fails.
    if (out.size() > limit) return false;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error; otherwise SIGPIPE would end the program by
    // default.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<SingleInstance::Claim, std::string> hand_over(const std::filesystem::path& socket_path) {
  sockaddr_un address;
  if (!fill_address(socket_path, address)) {
    return SingleInstance::Unanswered{socket_path.string() + ": the path is too long"};
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  int last_error = 0;
  while (true) {
    // A socket whose connect failed is not reliably usable again, so each try takes a new one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SingleInstance::Unanswered{"cannot open a socket: " + system_text(errno)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string answer;
      // The shutdown is what tells the other side that the message is complete: take() answers
      // only at end of input, so without it both sides would wait until their time ran out. Once
      // connected there is no second try.
      const bool told = write_all(fd, kShow) && ::shutdown(fd, SHUT_WR) == 0 &&
                        read_all(fd, answer, kTaken.size()) && answer == kTaken;
      ::close(fd);
      if (told) return SingleInstance::HandedOver{};
      return SingleInstance::Unanswered{"the running Korvane did not answer on " + socket_path.string()};
    }
    // Kept before close, which may change errno.
    last_error = errno;
    ::close(fd);
    // The running one holds the lock but may not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // With 50 ms between tries, five seconds allow about a hundred.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return SingleInstance::Unanswered{failure("Korvane is running but cannot be reached at", socket_path, last_error)};
}

}  // namespace

std::filesystem::path single_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored. The fallback lies in a folder shared by all users, so the user's
  // number keeps the names apart and private_folder checks who owns it.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "korvane";
  return std::filesystem::path("/tmp") / ("korvane-" + std::to_string(::getuid()));
}

std::expected<SingleInstance::Claim, std::string> SingleInstance::claim(
    const std::filesystem::path& folder, std::function<void()> on_show) {
  return claim(folder, std::move(on_show), Options{});
}

std::expected<SingleInstance::Claim, std::string> SingleInstance::claim(
    const std::filesystem::path& folder, std::function<void()> on_show, Options options) {
  if (auto made = private_folder(folder); !made) return std::unexpected(made.error());
  const auto lock_path = folder / "lock";
  const auto socket_path = folder / "socket";

  // Close-on-exec matters for the lock: flock belongs to the open file, so a started program that
  // inherited the descriptor would keep the lock after this process ended.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(failure("cannot open", lock_path, errno));
  // The kernel drops the lock when its holder ends, even by a crash, so EWOULDBLOCK means that the
  // lock is held now, not a leftover.
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(lock_fd);
    if (code == EWOULDBLOCK) return hand_over(socket_path);
    return std::unexpected(failure("cannot lock", lock_path, code));
  }

  // The lock is ours: a socket left by an earlier run that ended is stale.
  sockaddr_un address;
  if (!fill_address(socket_path, address)) {
    ::close(lock_fd);
    return std::unexpected(socket_path.string() + ": the path is too long");
  }
  // Must be called directly after the failing call, since it reads errno first. Closing the lock
  // descriptor also gives up the claim, so a later start can try.
  auto fail = [&](std::string_view what, int listen_fd) {
    const int code = errno;
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(failure(what, socket_path, code));
  };
  // bind fails on a name that exists even when nobody listens there. ENOENT is the normal case
  // after an orderly end.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", -1);
  // Non-blocking, because serve() accepts until the call fails; a blocking socket would hang there
  // once the queue was empty.
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) return fail("cannot open a socket for", -1);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind", listen_fd);
  }
  // bind makes the file with rights that depend on the umask. They are narrowed before listen, and
  // until listen no client can connect.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, static_cast<int>(kMaxConnections)) != 0) {
    return fail("cannot listen on", listen_fd);
  }
  // Wakes the serving thread, which may be in a poll without a time limit.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return fail("cannot listen on", listen_fd);
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(lock_fd, listen_fd, stop_fd, socket_path, std::move(on_show), options));
}

// Members are initialised in the order the class declares them, so thread_ must be declared after
// all that serve() and take() use: the thread may run before this constructor returns.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path,
                               std::function<void()> on_show, Options options)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      socket_path_(std::move(socket_path)),
      on_show_(std::move(on_show)),
      options_(options),
      thread_([this](std::stop_token stop) { serve(stop); }) {}

// The stop request comes before the write, so the woken thread finds it set, and the join comes
// before the closes, since the thread still polls those descriptors. The socket file goes while
// the lock is held; later it could be a new owner's. Never destroy the object from on_show, which
// runs on the very thread joined here.
SingleInstance::~SingleInstance() {
  thread_.request_stop();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);
}

void SingleInstance::serve(std::stop_token stop) {
  // Every connection is served at once, each with its own deadline from its
  // accept: a client that sends nothing, or a byte now and then, holds up no
  // other, and is dropped when its time is up.
  struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string message;
  };
  std::deque<Connection> connections;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    // Rebuilt each round with fixed places: 0 is the listener, 1 the stop signal, and connection i
    // sits at i + 2.
    fds.assign({{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}});
    // Without connections there is no deadline, and -1 lets poll sleep until something happens.
    int wait_ms = -1;
    const auto now = Clock::now();
    for (const auto& connection : connections) {
      fds.push_back({connection.fd, POLLIN, 0});
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero waits. The clamp keeps a
      // passed deadline at 0, as a negative number would mean waiting forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
      const int left_ms = static_cast<int>(std::clamp<int64_t>(left, 0, kReadTimeoutMs));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const auto then = Clock::now();
    // Connections first: the poll set's entries 2.. are theirs, in order.
    for (size_t i = connections.size(); i-- > 0;) {
      // Going from the back, an erase shifts only connections already handled, so the lower ones
      // still match their poll entries.
      auto& connection = connections[i];
      const bool ready = fds[i + 2].revents != 0;
      const Served served = ready ? take(connection.fd, connection.message) : Served::waiting;
      // Input that is ready is read before the deadline counts, so a message completed at the last
      // moment is still answered.
      if (served == Served::waiting && then < connection.deadline) continue;
      ::close(connection.fd);
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents == 0) continue;
    while (true) {
      // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so it is asked
      // for again; take() relies on it.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      ucred peer{};
      socklen_t length = sizeof peer;
      // The kernel supplies the peer's user, so the client cannot choose it. Other users are
      // dropped before they can push out a waiting connection.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != options_.peer_uid) {
        ::close(fd);
        continue;
      }
      // A flood of clients keeps only the newest: a real start is among them.
      if (connections.size() >= kMaxConnections) {
        ::close(connections.front().fd);
        // New connections join at the back, so the front is the oldest: a 65th closes the first.
        connections.pop_front();
      }
      connections.push_back({fd, then + std::chrono::milliseconds(kReadTimeoutMs), {}});
    }
  }
  for (const auto& connection : connections) ::close(connection.fd);
}

SingleInstance::Served SingleInstance::take(int connection, std::string& message) {
  char buffer[64];
  while (true) {
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The part read so far stays in `message` for the next call, so "sh" and "ow" arriving apart
    // still make "show".
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Served::waiting;
    if (n < 0) return Served::done;
    if (n == 0) break;
    message.append(buffer, static_cast<size_t>(n));
    // A fifth byte already rules out "show", so there is no need to wait for the end.
    if (message.size() > kShow.size()) return Served::done;
  }
  // The client has said all it will: only "show" is answered.
  if (message != kShow) return Served::done;
  // Runs on the serving thread before the reply, so "ok" means the callback has returned.
  // Meanwhile no other connection is served, and a callback longer than the client's 2000 ms wait
  // makes that start report no answer.
  if (on_show_) on_show_();
  // MSG_DONTWAIT keeps a client that does not read from holding up the thread.
  const ssize_t sent = ::send(connection, kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a client that is gone meanwhile has nothing to be told
  return Served::done;
}

}  // namespace korvane
