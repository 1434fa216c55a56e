/*
 * Starts real programs such as /bin/sh and /bin/sleep through ChildProcess and checks them from
 * two sides: what the child itself saw, and what the process table says about it. Scripts write
 * their findings to files in a scratch folder, which are read once wait() has returned or once
 * polling finds the text complete. Entries in the table are looked up by pid, and they vanish when
 * the child is reaped, so a test that wants to see a state must look before it waits.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/scratch_dir.h"
#include "platform/test_processes.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ProcessTest : public ::testing::Test {
 protected:

  // A file that cannot be opened gives an empty text, not a failure, so a test can poll for a file
  // its child has yet to write. NULs and newlines are kept as they are.
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A child that sleeps until it is killed; the test owns killing it.
  static ChildProcess spawn_sleeper(const fs::path& program = "/bin/sleep") {
    auto child = ChildProcess::spawn({.program = program, .args = {"30"}});
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a child. ASSERT_TRUE would not compile here: it returns without a value.
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return std::move(*child);
  }

  // Blocks until the child has ended without reaping it.
  static bool wait_ended_unreaped(const ChildProcess& child) {
    struct pollfd entry {
      child.pidfd(), POLLIN, 0
    };
    // A pidfd becomes readable when its process ends, and polling it collects nothing, so the
    // child stays a zombie. A timeout (0) and an error (-1) both answer false.
    return ::poll(&entry, 1, 30000) == 1;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and fs::canonical
  // needs the folder to exist.
  ScratchDir scratch_;
  // Canonical, so that it compares with what the child's pwd -P prints.
  fs::path dir_ = fs::canonical(scratch_.path());
};

// Splits NUL-terminated texts as `printf '%s\0'` writes them.
std::vector<std::string> split_nul(const std::string& text) {
  // Each NUL ends a part: "a\0\0b\0" gives "a", "" and "b". Empty parts count, the last NUL does
  // not open another one, and a last part without its NUL is still taken.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

TEST_F(ProcessTest, ChildGetsExactlyArgvCwdEnvAndStandardStreams) {
  ::setenv("KORVANE_TEST_INHERITED", "from launcher", 1);
  ::setenv("KORVANE_TEST_REPLACED", "old", 1);
  ::setenv("KORVANE_TEST_REMOVED", "stale", 1);
  // Descriptors the launcher opened without close-on-exec must not reach
  // the child either.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  fs::path work = dir_ / "work dir";
  fs::create_directory(work);
  // With sh -c, the argument after the script becomes $0 and the rest "$@", so argv starts at
  // "zero". The texts are NUL-separated because arguments and values may hold newlines. The exec
  // puts ls in the shell's place, so the listing is that of the spawned process itself.
  const std::string script =
      "printf '%s\\0' \"$0\" \"$@\" > \"$OUT/argv\"; pwd -P > \"$OUT/cwd\"; "
      "env -0 > \"$OUT/env\"; exec ls -l /proc/self/fd > \"$OUT/fds\"";
  // Each of these would change if a shell or a join-and-split lay between the request and the
  // child: "a b" would become two arguments, "" would vanish, "$HOME" and "*" would be expanded.
  const std::vector<std::string> passed = {"a b", "", "semi;colon", "$HOME", "new\nline", "*"};
  SpawnRequest request{.program = "/bin/sh", .args = {"-c", script, "zero"}, .working_dir = work};
  request.args.insert(request.args.end(), passed.begin(), passed.end());
  // One name is given twice and is also inherited as "old": the last entry, "new value", has to
  // win over both.
  request.added_env = {{"OUT", dir_.native()},
                       {"KORVANE_TEST_REPLACED", "first"},
                       {"KORVANE_TEST_REPLACED", "new value"},
                       {"KORVANE_TEST_ADDED", "x=y z"}};
  request.removed_env = {"KORVANE_TEST_REMOVED"};
  // The leaked descriptors must still be open at this point, or the check of the child's
  // descriptors would prove nothing.
  auto child = ChildProcess::spawn(request);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0);

  std::vector<std::string> want_argv = {"zero"};
  want_argv.insert(want_argv.end(), passed.begin(), passed.end());
  EXPECT_EQ(split_nul(read_text(dir_ / "argv")), want_argv);
  EXPECT_EQ(read_text(dir_ / "cwd"), work.native() + "\n");

  // A multiset keeps repeated entries, so count() == 1 also shows that a variable was not passed
  // twice. The loop below catches a second KORVANE_TEST_REPLACED with another value.
  std::multiset<std::string> env;
  for (auto& entry : split_nul(read_text(dir_ / "env"))) env.insert(entry);
  EXPECT_EQ(env.count("KORVANE_TEST_INHERITED=from launcher"), 1u);
  EXPECT_EQ(env.count("KORVANE_TEST_REPLACED=new value"), 1u);
  EXPECT_EQ(env.count("KORVANE_TEST_ADDED=x=y z"), 1u);
  for (auto& entry : env) EXPECT_FALSE(entry.starts_with("KORVANE_TEST_REPLACED=") &&
                                       entry != "KORVANE_TEST_REPLACED=new value");
  for (auto& entry : env) EXPECT_FALSE(entry.starts_with("KORVANE_TEST_REMOVED="));

  // ls lists its own descriptors, plus the one it reads the folder through.
  std::set<int> child_fds;
  std::istringstream lines(read_text(dir_ / "fds"));
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    // In "... 00:00 3 -> /dev/null", `arrow` is the blank before "->". Searching back from the
    // character before it finds the blank in front of the number, and what lies between is "3".
    size_t space = line.rfind(' ', arrow - 1);
    child_fds.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  // The test may itself run with some standard streams closed, so the expected set is taken from
  // its own descriptors.
  std::set<int> standard;
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) standard.insert(fd);
  }
  standard.insert(1);  // the script points it at a file
  EXPECT_EQ(child_fds, standard);
  ::unsetenv("KORVANE_TEST_INHERITED");
  ::unsetenv("KORVANE_TEST_REPLACED");
  ::unsetenv("KORVANE_TEST_REMOVED");
}

TEST_F(ProcessTest, RefusedStartsGiveTheSystemsError) {
  fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    const char* label;
    SpawnRequest request;
    int error;
  };
  // "missing folder" uses a program that exists, so ENOENT can only come from the working
  // directory. The length 3 keeps the NUL inside the argument; the literal alone would end at "a".
  // A variable named "A=B" with value "c" would read as A with value "B=c".
  const Case cases[] = {
      {"missing program", {.program = dir_ / "missing"}, ENOENT},
      {"not executable", {.program = not_executable}, EACCES},
      {"missing folder", {.program = "/bin/true", .working_dir = dir_ / "missing"}, ENOENT},
      {"empty program", {.program = ""}, EINVAL},
      {"nul in argument", {.program = "/bin/true", .args = {std::string("a\0b", 3)}}, EINVAL},
      {"= in name", {.program = "/bin/true", .added_env = {{"A=B", "c"}}}, EINVAL},
      {"empty name", {.program = "/bin/true", .added_env = {{"", "c"}}}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = ChildProcess::spawn(c.request);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().value(), c.error);
  }
}

// A launcher that ignores SIGPIPE or blocks signals in a thread must not
// hand that to the game.
TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  // Ignored signals and the signal mask both survive exec, unlike handlers, so the child would
  // inherit them unless spawn resets them. Both are put back before the first check of the result,
  // so that a failure does not carry them into later tests.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto child = ChildProcess::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status > \"$OUT/signals\""},
       .added_env = {{"OUT", dir_.native()}}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->wait()->code, 0);
  // Masks in hex, bit n-1 for signal n. Only the standard signals 1 to 31
  // count: glibc's spawn leaves its own two internal signals ignored, and
  // every program built on glibc installs its handlers for them anyway.
  std::istringstream lines(read_text(dir_ / "signals"));
  int seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    SCOPED_TRACE(line);
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    uint64_t mask = std::stoull(line.substr(tab + 1), nullptr, 16);
    // A leaked SIGUSR1 (10) would show as 0x200 in SigBlk, a leaked SIGPIPE (13) as 0x1000 in
    // SigIgn. The constant covers bits 0 to 30, that is signals 1 to 31.
    EXPECT_EQ(mask & 0x7fffffffu, 0u);
  }
  // Without this, an empty file would pass with no mask checked.
  EXPECT_EQ(seen, 2);
}

TEST_F(ProcessTest, RunningChildHasItsStartTime) {
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ChildProcess child = spawn_sleeper();
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  auto entry = read_process(child.pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, ProcessState::running);
  // Boot time and clock ticks both round down: allow a second either way.
  EXPECT_GE(entry->start_time + 1, before);
  EXPECT_LE(entry->start_time, after + 1);
  EXPECT_FALSE(child.wait_for(milliseconds(0)).has_value());
  EXPECT_FALSE(child.wait_for(milliseconds(20)).has_value());
  std::thread killer([&] { child.kill(); });
  // The longest timeout there is: added to a clock's current time it would overflow, and the wait
  // could end at once. The kill comes from another thread because this one is blocked.
  auto longest = child.wait_for(milliseconds::max());
  killer.join();
  ASSERT_TRUE(longest.has_value());
  // The child has already been reported as ended by wait_for; waiting again must still give its
  // status.
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->code.has_value());
}

// The name in /proc/<pid>/stat is the program's file name and may hold
// blanks and parentheses; the fields after it must still be found.
TEST_F(ProcessTest, NameWithBlanksAndParenthesesIsParsed) {
  // The line in stat becomes "<pid> (a) Z 1 (b) S ...". A parser that stops at the first ")" would
  // read state Z, a zombie; the name ends at the last one. The link supplies the name, since the
  // kernel takes it from the path that was executed.
  fs::path odd = dir_ / "a) Z 1 (b";
  fs::create_symlink("/bin/sleep", odd);
  ChildProcess child = spawn_sleeper(odd);
  auto entry = read_process(child.pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, ProcessState::running);
  EXPECT_GE(entry->start_time + 1, static_cast<uint64_t>(std::time(nullptr)) - 60);
  child.kill();
  child.wait();
}

TEST_F(ProcessTest, EndedUnreapedChildIsAZombieUntilWaited) {
  auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(child.has_value());
  // Without this wait the shell might still be running when its entry is read.
  ASSERT_TRUE(wait_ended_unreaped(*child));
  auto entry = read_process(child->pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, ProcessState::zombie);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(read_process(child->pid()), std::nullopt);
  // A reaped child cannot be killed, and waiting again gives the same result.
  EXPECT_FALSE(child->kill());
  EXPECT_EQ(child->wait()->code, 7);
}

TEST_F(ProcessTest, WaitWorksFromAnyThreadAndGivesEveryoneTheResult) {
  ChildProcess child = spawn_sleeper();
  std::optional<int> seen_a;
  std::optional<int> seen_b;
  std::thread a([&] { seen_a = child.wait()->signal; });
  std::thread b([&] {
    for (;;) {
      // Two layers: the outer one is empty while the child still runs, the inner one holds the
      // result of the wait.
      if (auto status = child.wait_for(milliseconds(5))) {
        seen_b = (*status)->signal;
        return;
      }
    }
  });
  EXPECT_TRUE(child.kill());
  a.join();
  b.join();
  // The joins come first: they make the values written by the threads visible here.
  EXPECT_EQ(seen_a, SIGKILL);
  EXPECT_EQ(seen_b, SIGKILL);
}

TEST_F(ProcessTest, DroppingTheHandleNeitherKillsNorLeavesAZombie) {
  uint32_t pid = 0;
  {
    ChildProcess child = spawn_sleeper();
    // Copied out because the handle is gone after this block; from then on the process is reached
    // by its number.
    pid = child.pid();
  }
  auto entry = read_process(pid);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, ProcessState::running);
  ASSERT_TRUE(kill_process_if(pid, [](const ProcessEntry&) { return true; }));
  // The reaper takes it out of the table; a zombie would stay forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_process(pid).has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(read_process(pid), std::nullopt);
}

TEST_F(ProcessTest, KillHappensOnlyWhenTheCheckAccepts) {
  ChildProcess child = spawn_sleeper();
  auto entry = read_process(child.pid());
  ASSERT_TRUE(entry.has_value());
  uint64_t seen_start = 0;
  EXPECT_FALSE(kill_process_if(child.pid(), [&](const ProcessEntry& e) {
    seen_start = e.start_time;
    return false;
  }));
  EXPECT_EQ(seen_start, entry->start_time);
  EXPECT_EQ(read_process(child.pid())->state, ProcessState::running);
  EXPECT_FALSE(child.wait_for(milliseconds(0)).has_value());

  EXPECT_TRUE(kill_process_if(child.pid(), [](const ProcessEntry&) { return true; }));
  EXPECT_EQ(child.wait()->signal, SIGKILL);
  // Gone and reaped: nothing to check, nothing to kill.
  bool checked = false;
  // The lambda would record the call and accept, so a false result together with `checked` still
  // false shows that it was not called.
  EXPECT_FALSE(kill_process_if(child.pid(), [&](const ProcessEntry&) { return checked = true; }));
  EXPECT_FALSE(checked);
}

// Waits until `condition` holds; false after 30 s.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so it is tried at least once and again after the
  // last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST_F(ProcessTest, AChildInAGroupOfItsOwnLeadsIt) {
  auto leader = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}, .new_process_group = true});
  ASSERT_TRUE(leader);
  EXPECT_EQ(read_process(leader->pid())->process_group, leader->pid());
  ChildProcess plain = spawn_sleeper();
  EXPECT_EQ(read_process(plain.pid())->process_group, static_cast<uint32_t>(::getpgrp()));
  leader->kill();
  plain.kill();
}

TEST_F(ProcessTest, AGroupKillEndsEverythingTheLeaderStartedAndOnlyWhenTheCheckAccepts) {
  // A launch script, as games are started: it starts two programs and waits.
  auto script = ChildProcess::spawn({.program = "/bin/sh",
                                     .args = {"-c", "sleep 600 & sleep 600 & wait"},
                                     .new_process_group = true});
  ASSERT_TRUE(script);
  const uint32_t group = script->pid();
  // The three are the shell and its two sleeps. Killing before both have started would leave the
  // group kill less to prove.
  ASSERT_TRUE(eventually([&] { return live_group_members(group).size() == 3; }));

  bool checked = false;
  EXPECT_FALSE(kill_process_group_if(group, [&](const ProcessEntry& e) {
    checked = e.process_group == group;
    return false;
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(live_group_members(group).size(), 3u);

  EXPECT_TRUE(kill_process_group_if(group, [](const ProcessEntry&) { return true; }));
  EXPECT_EQ(script->wait()->signal, SIGKILL);
  // wait() covers only the script. The sleeps are not children of this test, so their end can only
  // be polled for.
  EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }))
      << testing::PrintToString(live_group_members(group));
  // The leader is gone: nothing is checked and no group is signalled.
  checked = false;
  EXPECT_FALSE(kill_process_group_if(group, [&](const ProcessEntry&) { return checked = true; }));
  EXPECT_FALSE(checked);
}

TEST_F(ProcessTest, AProcessThatLeadsNoGroupIsKilledAlone) {
  // In this test's own group: a kill of that group would end the test too.
  const fs::path started = dir_ / "started";
  auto script = ChildProcess::spawn(
      {.program = "/bin/sh", .args = {"-c", "sleep 600 & echo $! > '" + started.string() + "'; wait"}});
  ASSERT_TRUE(script);
  // The shell creates the file before echo writes to it, so a missing and an empty file both mean
  // "not yet". The closing newline shows that the whole number is there.
  ASSERT_TRUE(eventually([&] { return read_text(started).ends_with("\n"); }));
  const auto sleeper = static_cast<uint32_t>(std::stoul(read_text(started)));
  EXPECT_TRUE(kill_process_group_if(script->pid(), [](const ProcessEntry&) { return true; }));
  EXPECT_EQ(script->wait()->signal, SIGKILL);
  // The sleep shares its group with the script and this test, so finding it alive shows that only
  // the script was signalled.
  auto left = read_process(sleeper);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, ProcessState::running);
  ::kill(static_cast<pid_t>(sleeper), SIGKILL);
}

TEST(ProcessTable, IdsOutsideTheRangeHaveNoEntry) {
  // As a pid_t these are 0, INT_MIN and -1. To kill(), 0 means the caller's own group and -1 every
  // process it may signal, so they have to be turned away before any signal is sent, even though
  // the check accepts.
  for (uint32_t pid : {0u, static_cast<uint32_t>(INT_MAX) + 1u, UINT32_MAX}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(read_process(pid), std::nullopt);
    EXPECT_FALSE(kill_process_if(pid, [](const ProcessEntry&) { return true; }));
    EXPECT_FALSE(kill_process_group_if(pid, [](const ProcessEntry&) { return true; }));
  }
  // The counterpart: an id in range, the test's own, does have an entry.
  auto self = read_process(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->state, ProcessState::running);
  EXPECT_NE(self->start_time, 0u);
}

}  // namespace
}  // namespace korvane
