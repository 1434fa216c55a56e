// Processes as the launcher sees them: a process-table reader for one pid
// (does an entry exist, is it running or a zombie, when did it start), a
// forced kill that reaches exactly the process that was checked, and child
// processes started without a shell.
//
// The table is read afresh from /proc on every call and nothing is kept
// between calls, so the free functions may be called from any thread.
// A `ChildProcess` is owned by whoever spawned it (in the launcher: the game's
// watcher); its waiting members may be called from any thread, also at once
// from several, as long as the handle itself outlives those calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane {

enum class ProcessState {
  running,  // runnable or sleeping: the process is alive
  zombie,   // ended but not yet reaped by its parent (also "dead", being reaped)
  other,    // stopped, traced, or a state that could not be read
};

struct ProcessEntry {
  ProcessState state = ProcessState::other;
  // Creation time in whole seconds since 1970, rounded down; 0 when the
  // entry exists but its start time could not be read.
  uint64_t start_time = 0;
  // The id of the process group it belongs to; 0 when it could not be read.
  uint32_t process_group = 0;

  bool operator==(const ProcessEntry&) const = default;
};

// The table's entry for `pid`, or none when no process has that id (also for
// 0 and for ids beyond the system's range).
std::optional<ProcessEntry> read_process(uint32_t pid);

// Sends SIGKILL to the process that has `pid` now, but only when its entry,
// read while a pidfd pins that very process, satisfies `still_same`. A pid
// that is freed and reused between the check and the signal cannot be hit:
// the signal goes through the pidfd, never by number. True when the signal
// was sent (also to a zombie, where it has no effect); false when there is no
// such process, the check refused it, or the system refused the signal.
bool kill_process_if(uint32_t pid, const std::function<bool(const ProcessEntry&)>& still_same);

// As `kill_process_if`, but for everything the process started: when the
// process with `pid` leads a process group (its group id is its pid) and its
// entry satisfies `still_same`, SIGKILL goes to the whole group, the leader
// included; a process that leads no group is killed alone, through the
// pidfd. The group's id is the leader's pid, which no other process or
// group can take while the leader or any member of its group exists, and
// the leader is checked first, so a pid that was freed and given to another
// program never gets a group killed. True when the signal was sent.
bool kill_process_group_if(uint32_t pid, const std::function<bool(const ProcessEntry&)>& still_same);

struct SpawnRequest {
  // The program to run; no search through PATH and no shell. A relative path
  // is taken from the launcher's current folder, not from `working_dir`.
  std::filesystem::path program{};
  // The arguments after the program name, each passed as exactly one
  // argument (argv[0] is the program path).
  std::vector<std::string> args{};
  // The child's current folder; empty keeps the launcher's.
  std::filesystem::path working_dir{};
  // Added to the launcher's environment; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> added_env{};
  // Names of the launcher's environment the child does not inherit (an
  // added variable of the same name is still passed).
  std::vector<std::string> removed_env{};
  // The child leads a new process group (its pid is the group's id), so
  // that whatever it starts can be ended with it (`kill_process_group_if`).
  bool new_process_group = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited by itself
  std::optional<int> signal;  // set when a signal ended it
};

class ChildProcess {
 public:
  // Starts the program with inherited standard streams and no other
  // descriptor of the launcher (every descriptor from 3 up is closed in the
  // child, whether or not it was marked close-on-exec), the signal mask
  // emptied and every signal's handling back at its default. Errors: the
  // system's error (ENOENT for a missing program or working folder, EACCES,
  // ENOEXEC, ...), or EINVAL for a NUL byte inside a text or an environment
  // name that is empty or holds "=".
  static std::expected<ChildProcess, std::error_code> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Dropping the handle neither kills nor waits for the process. When it has
  // not been waited for, a detached reaper thread takes over the pidfd and
  // reaps the process whenever it ends, so no zombie is left behind.
  ~ChildProcess();

  uint32_t pid() const;

  // A pidfd of the process, owned by the handle (do not close it); it becomes
  // readable (POLLIN) when the process ends, so it can join a poll set.
  int pidfd() const;

  // Blocks until the process has ended and reaps it. Every call, from any
  // thread, gets the same result. An error (such as ECHILD when something
  // else reaped the child) also means the process is gone.
  std::expected<ExitStatus, std::error_code> wait();

  // As `wait`, but gives none when the process is still running after
  // `timeout`; a zero timeout only looks, a negative or huge one waits as
  // long as `wait`.
  std::optional<std::expected<ExitStatus, std::error_code>> wait_for(
      std::chrono::milliseconds timeout);

  // SIGKILL through the pidfd. False when the system refused it (or the
  // process was already reaped).
  bool kill();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvane
