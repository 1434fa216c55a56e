#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <string_view>
#include <thread>

#if __has_include(<sys/pidfd.h>)
// This header of glibc 2.36 lacks the C linkage block of its siblings.
extern "C" {
#include <sys/pidfd.h>
}
#else
// Older C libraries lack the wrappers; the system calls themselves are what
// matters (Linux 5.3 and later).
static int pidfd_open(pid_t pid, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
static int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}
#endif

extern char** environ;

namespace korvane {
namespace {

using Outcome = std::expected<ExitStatus, std::error_code>;

std::error_code errno_code(int code) { return {code, std::system_category()}; }

bool valid_pid(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT_MAX); }

// Reads a small file of /proc whole. The error is the errno of the failing
// call; /proc files report their size as 0, so the read goes until EOF.
std::expected<std::string, int> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boot time, whole seconds since 1970, from the "btime" line of /proc/stat.
std::optional<uint64_t> boot_time() {
  auto text = read_proc_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "btime ";
    if (line.starts_with(kKey)) return parse_u64(line.substr(kKey.size()));
  }
  return std::nullopt;
}

ProcessState state_of(char code) {
  switch (code) {
    case 'R':
    case 'S':
    case 'D':
    case 'I':
      return ProcessState::running;
    case 'Z':
    case 'X':
    case 'x':
      return ProcessState::zombie;
    default:
      return ProcessState::other;
  }
}

// The stat line is "pid (comm) state ppid ...". The command name may hold
// blanks and ")" itself, so the fields are counted from the last ")".
ProcessEntry parse_stat(std::string_view text) {
  ProcessEntry entry;
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return entry;
  std::string_view fields = text.substr(close + 1);
  // Field 3 (state) is the first after the name, field 5 (pgrp) the third,
  // field 22 (starttime, in clock ticks since boot) the twentieth.
  constexpr int kGroupIndex = 2;
  constexpr int kStartTimeIndex = 19;
  std::optional<uint64_t> ticks_since_boot;
  int index = 0;
  size_t at = 0;
  while (at < fields.size() && index <= kStartTimeIndex) {
    while (at < fields.size() && fields[at] == ' ') ++at;
    size_t end = fields.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = fields.size();
    if (end == at) break;
    std::string_view field = fields.substr(at, end - at);
    if (index == 0 && field.size() == 1) entry.state = state_of(field[0]);
    if (index == kGroupIndex) {
      auto group = parse_u64(field);
      if (group && *group <= static_cast<uint64_t>(INT_MAX)) entry.process_group = static_cast<uint32_t>(*group);
    }
    if (index == kStartTimeIndex) ticks_since_boot = parse_u64(field);
    ++index;
    at = end;
  }
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks_since_boot || ticks_per_second <= 0) return entry;
  auto boot = boot_time();
  if (!boot) return entry;
  entry.start_time = *boot + *ticks_since_boot / static_cast<uint64_t>(ticks_per_second);
  return entry;
}

// Waits until the pidfd is readable, that is until the process has ended.
// False on time-out; a failing poll counts as ready so that the caller falls
// back to a blocking reap instead of waiting forever for a poll that cannot
// work. A negative timeout waits without limit.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Negative, or so long that the deadline would overflow the clock.
  const bool forever = timeout.count() < 0 || timeout > std::chrono::hours(24 * 365 * 100);
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    struct pollfd entry {
      fd, POLLIN, 0
    };
    int n = ::poll(&entry, 1, wait_ms);
    if (n > 0) return true;
    if (n == 0) {
      if (wait_ms == 0 || Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;
  }
}

Outcome reap(int fd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) == 0) break;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::optional<ProcessEntry> read_process(uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    int error = text.error();
    if (error == ENOENT || error == ESRCH || error == ENOTDIR) return std::nullopt;
    return ProcessEntry{};  // it exists, but may not be queried
  }
  if (text->empty()) return std::nullopt;  // ended while being read
  return parse_stat(*text);
}

bool kill_process_if(uint32_t pid, const std::function<bool(const ProcessEntry&)>& still_same) {
  if (!valid_pid(pid)) return false;
  // The pidfd pins the process that holds the pid now. Its pid cannot be
  // given to another process before it is reaped, so if the signal through
  // the pidfd arrives, the entry read below was this process's own; if it
  // ended meanwhile, the signal fails and hits nothing.
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  auto entry = read_process(pid);
  bool sent = entry && still_same(*entry) && pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

bool kill_process_group_if(uint32_t pid, const std::function<bool(const ProcessEntry&)>& still_same) {
  if (!valid_pid(pid)) return false;
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  auto entry = read_process(pid);
  bool sent = false;
  if (entry && still_same(*entry)) {
    // The entry was read while the pidfd pinned the leader, so it is the
    // leader's own (see kill_process_if); its group still holds its pid.
    sent = entry->process_group == pid ? ::kill(-static_cast<pid_t>(pid), SIGKILL) == 0
                                       : pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

struct ChildProcess::State {
  uint32_t pid = 0;
  int fd = -1;
  std::mutex mutex;
  std::optional<Outcome> result;  // set once the process has been reaped
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  int fd = state_->fd;
  if (state_->result) {
    ::close(fd);
    return;
  }
  // The process may run for a long time yet; a thread of its own waits for
  // it so that the handle's owner is never held up.
  try {
    std::thread([fd] {
      wait_readable(fd, std::chrono::milliseconds(-1));
      (void)reap(fd);
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the process stays a zombie until the launcher
    // ends, which is still better than blocking here.
    ::close(fd);
  }
}

uint32_t ChildProcess::pid() const { return state_->pid; }

int ChildProcess::pidfd() const { return state_->fd; }

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  return *wait_for(std::chrono::milliseconds(-1));
}

std::optional<std::expected<ExitStatus, std::error_code>> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.result) return *state.result;
  }
  // Polled without the lock, so that a short wait on one thread is not held
  // up by a long one on another.
  if (!wait_readable(state.fd, timeout)) {
    return std::nullopt;
  }
  std::lock_guard lock(state.mutex);
  if (!state.result) state.result = reap(state.fd);
  return *state.result;
}

bool ChildProcess::kill() { return pidfd_send_signal(state_->fd, SIGKILL, nullptr, 0) == 0; }

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnRequest& request) {
  const std::string& program_text = request.program.native();
  if (program_text.empty() || has_nul(program_text) ||
      has_nul(request.working_dir.native())) {
    return std::unexpected(errno_code(EINVAL));
  }
  for (const auto& arg : request.args) {
    if (has_nul(arg)) return std::unexpected(errno_code(EINVAL));
  }
  for (const auto& [name, value] : request.added_env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(errno_code(EINVAL));
    }
  }

  // Resolved here, before the child changes folder, so that a relative path
  // means what it means to the launcher.
  std::error_code path_error;
  std::string program = std::filesystem::absolute(request.program, path_error).native();
  if (path_error) return std::unexpected(path_error);

  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());

  std::vector<std::string> env_text;
  auto added_later = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < request.added_env.size(); ++i) {
      if (request.added_env[i].first == name) return true;
    }
    return false;
  };
  auto removed = [&](std::string_view name) {
    return std::find(request.removed_env.begin(), request.removed_env.end(), name) !=
           request.removed_env.end();
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = env_name(*entry);
    if (!added_later(name, 0) && !removed(name)) env_text.emplace_back(*entry);
  }
  for (size_t i = 0; i < request.added_env.size(); ++i) {
    const auto& [name, value] = request.added_env[i];
    if (!added_later(name, i + 1)) env_text.push_back(name + "=" + value);
  }

  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = posix_spawn_file_actions_init(&actions)) {
    return std::unexpected(errno_code(error));
  }
  if (int error = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(errno_code(error));
  }
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  int error = 0;
  if (!request.working_dir.empty()) {
    error = posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
  }
  // Closing everything from 3 up does not rely on every library having set
  // close-on-exec on its descriptors.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A launcher thread may block signals and a library may ignore SIGPIPE;
  // neither should leak into the game.
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &empty_mask);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (error == 0) error = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  if (error == 0) {
    error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(errno_code(error));

  // Until it is reaped the child keeps its pid, so opening the pidfd by
  // number here cannot reach another process.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    int open_error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(open_error));
  }
  auto state = std::make_unique<State>();
  state->pid = static_cast<uint32_t>(pid);
  state->fd = fd;
  return ChildProcess(std::move(state));
}

}  // namespace korvane
