// The single-instance guard: one running launcher per user with the default
// data folder. The first start takes a lock in a private folder
// ($XDG_RUNTIME_DIR/korvane, else /tmp/korvane-<uid>, mode 0700) and listens
// on a Unix socket beside it; a later start finds the lock taken, sends
// "show" over the socket, and is told "ok" once the running one took it. The
// running one accepts only peers of its own user (SO_PEERCRED) and only that
// one message; anything else is closed unanswered. It serves every
// connection at once, each for at most 2 s from its accept, so a client that
// never finishes holds up no later start.
//
// Thread safety: `claim` from any thread; the guard answers on a thread of
// its own and calls `on_show` there. Dropping the guard stops that thread and
// releases the lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace korvane {

// The guard's folder, by the environment: $XDG_RUNTIME_DIR/korvane when that
// variable is an absolute path, else /tmp/korvane-<uid>.
std::filesystem::path single_instance_folder();

class SingleInstance {
 public:
  // The later start handed itself over to the running one.
  struct HandedOver {};
  // Another process holds the guard but took no hand-over: a second
  // launcher must not start on the same data either.
  struct Unanswered {
    std::string text;
  };
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver, Unanswered>;

  struct Options {
    // Whose starts are taken: this process's user. Only tests choose another.
    uid_t peer_uid = ::getuid();
  };

  // Takes the guard in `folder` (created with mode 0700; refused when it is
  // not a private folder of this user), or hands this start over to the
  // process that holds it. The error's text when there is no guard to take
  // (the folder, the lock or the socket cannot be made).
  static std::expected<Claim, std::string> claim(const std::filesystem::path& folder,
                                                 std::function<void()> on_show);
  static std::expected<Claim, std::string> claim(const std::filesystem::path& folder,
                                                 std::function<void()> on_show, Options options);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // The socket's path, for tests of what it answers.
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path,
                 std::function<void()> on_show, Options options);
  enum class Served { waiting, done };
  void serve(std::stop_token stop);
  // Reads what a connection sent so far; answers "show" once the client has
  // closed its side. `done` when the connection is finished with.
  Served take(int connection, std::string& message);

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
  Options options_;
  std::jthread thread_;
};

}  // namespace korvane
