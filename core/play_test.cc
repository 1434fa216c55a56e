/*
 * Runs whole play sessions with real processes against the fake service: starts and their
 * refusals, stops, renewals of the session file, and games found running when a launcher opens. A
 * typical test installs the sample, opens the launcher, starts the game under an output redirect
 * and waits for events, then compares state.json, the session file and the game's own output.
 * Tests of adoption need a running record on disk before they open, because that is when it is
 * looked at. Where a started game is stopped, the test waits for `exited` before it reads the
 * record, since the watcher and not stop() does the bookkeeping.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/play_fixture.h"
#include "core/process_check.h"
#include "core/watch_loop.h"
#include "platform/process.h"
#include "platform/test_processes.h"
#include "proto/time.h"

namespace korvane::testing {
namespace {

// Uses lstat so that a link would show its own mode and not its target's. A path that cannot be
// examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A live process to put into a running record in place of a game. It returns a value, so gtest's
// ASSERT macros cannot be used in it; a failed spawn aborts the test program instead.
ChildProcess spawn_sleeper() {
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
  if (!child) std::abort();
  return std::move(*child);
}

// The whole text of the session file, compared byte for byte, so field order, indentation and the
// final newline count. The values go in unescaped and must not contain characters that JSON would
// escape.
std::string expected_session(const std::string& service, const std::string& uid,
                             const tools::FakeTicket& ticket) {
  return "{\n"
         "  \"format\": 1,\n"
         "  \"game\": \"sample\",\n"
         "  \"service\": \"" + service + "\",\n"
         "  \"user\": {\n"
         "    \"uid\": \"" + uid + "\",\n"
         "    \"username\": \"tester\",\n"
         "    \"picture\": \"\"\n"
         "  },\n"
         "  \"picture_file\": \"\",\n"
         "  \"ticket\": \"" + ticket.ticket + "\",\n"
         "  \"ticket_expires\": " + std::to_string(ticket.expires_at) + "\n"
         "}\n";
}

TEST_F(PlayTest, GameSeesItsArgumentsItsFolderAndAFreshSession) {
  install_sample();
  open();
  const auto out = scratch / "game.out";
  {
    // The redirect has to last only until the game is spawned: the game keeps the file it
    // inherited, while the test gets its own streams back at the end of the block.
    OutputToFile redirect(out);
    ASSERT_TRUE(launcher->play(kSampleGame));
  }
  ASSERT_TRUE(wait_for<LauncherEvent::Started>());
  EXPECT_TRUE(launcher->is_running(kSampleGame));

  // ticket_expires is the last field of the session record, so waiting for it gives the game time
  // to print the lines checked below.
  const std::string text = wait_for_text(out, "\"ticket_expires\"");
  EXPECT_NE(text.find("arguments (2): --level two words"), std::string::npos) << text;
  // The joined line above shows only by its count that "two words" stayed one argument; the argv
  // lines show it directly.
  EXPECT_NE(text.find("argv[1] = --level\n"), std::string::npos) << text;
  EXPECT_NE(text.find("argv[2] = two words\n"), std::string::npos) << text;
  // The expected folder is made canonical so that a link on the way to the scratch folder does not
  // matter. The session path below is handed over as text and is compared as it stands.
  EXPECT_NE(text.find("working folder: " + std::filesystem::canonical(version_folder()).string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("KORVANE_SESSION: " + session_path().string() + "\n"), std::string::npos)
      << text;

  // A fresh ticket of this game, in the record's field order; a secret at rest.
  auto tickets = service.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].game, kSampleGame);
  EXPECT_EQ(read_file_text(session_path()), expected_session(service.base_url(), uid, tickets[0]));
  EXPECT_EQ(mode_of(session_path()), 0600);
  EXPECT_EQ(mode_of(session_path().parent_path()), 0700);

  // The running record names the spawned process.
  auto running = game_state().running;
  ASSERT_TRUE(running);
  EXPECT_TRUE(process_alive(*running));
  // A start time of 0 stands for unknown, and stop() does not kill a process recorded that way.
  EXPECT_NE(running->process_start, 0u);
  EXPECT_EQ(running->started_at, running->seen_at);

  auto again = launcher->play(kSampleGame);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "sample is running");

  ASSERT_TRUE(launcher->stop(kSampleGame));
  auto exited = wait_for<LauncherEvent::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->game, kSampleGame);
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  auto state = game_state();
  EXPECT_FALSE(state.running);
  // The fixture installs the game with a playtime of 30, so a session of 2 seconds would leave 32.
  EXPECT_EQ(state.playtime, 30 + exited->played);
  ASSERT_TRUE(state.last_played);
  EXPECT_EQ(*state.last_played, running->started_at + exited->played);
}

TEST_F(PlayTest, StartAppliesAStagedBuildFirstAndStartsWhatStateNamesThen) {
  struct Case {
    const char* name;
    std::function<void()> stage;
    const char* version;  // the version that starts
    bool installed;       // `installed` comes before `started`
  };
  // Both cases work on one install, so their order counts: the first must leave 1.0.0 in place and
  // still start it, the second moves the install on to 2.0.0.
  const std::vector<Case> cases = {
      {"staging that cannot be applied",
       [this] { write_file_text(folder() / "staging.json", "not json"); }, kSampleVersion, false},
      {"complete staged build", [this] { stage_sample("2.0.0", "Sample 2"); }, "2.0.0", true},
  };
  install_sample();
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stage();
    // Each case has its own file: output is appended, and the text of an earlier start would
    // satisfy the wait below too soon.
    const auto out = scratch / (std::string(c.name) + ".out");
    {
      OutputToFile redirect(out);
      ASSERT_TRUE(launcher->play(kSampleGame));
    }
    std::vector<std::string> before;
    ASSERT_TRUE(wait_for<LauncherEvent::Started>(&before));
    EXPECT_EQ(std::ranges::count(before, "installed"), c.installed ? 1 : 0);
    EXPECT_EQ(game_state().version, c.version);
    const std::string text = wait_for_text(out, "KORVANE_SESSION: ");
    const auto started_in = std::filesystem::canonical(version_dir(folder(), c.version));
    EXPECT_NE(text.find("working folder: " + started_in.string() + "\n"), std::string::npos)
        << text;
    ASSERT_TRUE(launcher->stop(kSampleGame));
    // Without this wait the game could still be marked running when the next case starts it, and
    // its event would turn up among that case's events.
    EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
  }
}

TEST_F(PlayTest, SecondStartIsRefusedWhileTheFirstWaitsForItsTicket) {
  install_sample();
  open();
  // The stall holds the first start inside its ticket request for 300 ms, which leaves time for
  // the second call. It applies to one request only.
  service.add_fault("/v1/tickets", tools::Fault{.stall = 300ms, .times = 1});
  {
    OutputToFile redirect(scratch / "game.out");
    Status first;
    std::thread starting([&] { first = launcher->play(kSampleGame); });
    // Marked running before the wait for the service.
    EXPECT_TRUE(eventually([&] { return launcher->is_running(kSampleGame); }));
    auto second = launcher->play(kSampleGame);
    // The other thread writes `first`, so it may be read only after the join. The join also comes
    // before any ASSERT, because returning from the test with a joinable thread would terminate
    // the whole program.
    starting.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<CoreError::GameRunning>());
    ASSERT_TRUE(first) << first.error().display();
  }
  // One ticket for two calls: the refused start did not obtain one.
  EXPECT_EQ(service.tickets().size(), 1u);
  ASSERT_TRUE(launcher->stop(kSampleGame));
  EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
}

TEST_F(PlayTest, GameWithoutArgumentsThatEndsAtOnceIsClosedAtOnce) {
  install_sample(0, {});
  open();
  const auto out = scratch / "game.out";
  {
    OutputToFile redirect(out);
    ASSERT_TRUE(launcher->play(kSampleGame));
  }
  // With a wait of 0 the script may be over before play() returns. Even then `started` has to come
  // first, and once, or a listener would see a session end that never began.
  std::vector<std::string> before;
  auto exited = wait_for<LauncherEvent::Exited>(&before);
  ASSERT_TRUE(exited);
  EXPECT_EQ(std::ranges::count(before, "started"), 1);
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  auto state = game_state();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.playtime, 30 + exited->played);
  const std::string text = wait_for_text(out, "ends with exit code 0");
  EXPECT_NE(text.find("arguments (0): \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("argv["), std::string::npos) << text;
}

TEST_F(PlayTest, LaunchProgramThatIsNotAFileInsideItsFolderIsDamaged) {
  install_sample();
  open();
  const auto program = version_folder() / "bin" / "run.sh";
  const std::string script = read_file_text(program);
  const auto outside = scratch / "outside.sh";
  // The outside file is a working copy of the script with its execute bit set, so the link is
  // refused for where it leads and not because its target could not run.
  write_file_text(outside, script);
  ::chmod(outside.c_str(), 0755);

  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"removed", [&] { std::filesystem::remove(program); }},
      {"a folder", [&] { std::filesystem::create_directory(program); }},
      {"a link out of the version folder",
       [&] { std::filesystem::create_symlink(outside, program); }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    // Clears what the previous case left, be it a folder or a link; a link is removed itself and
    // its target stays. In the first case the removal that follows finds nothing, which is no
    // error.
    std::filesystem::remove_all(program);
    damage();
    auto played = launcher->play(kSampleGame);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().display(), "sample is damaged; verify its files");
    EXPECT_FALSE(launcher->is_running(kSampleGame));
  }
  EXPECT_FALSE(game_state().running);

  // Repaired, it starts again: the failed starts left nothing behind.
  std::filesystem::remove_all(program);
  write_file_text(program, script);
  ::chmod(program.c_str(), 0755);
  {
    OutputToFile redirect(scratch / "game.out");
    ASSERT_TRUE(launcher->play(kSampleGame));
  }
  ASSERT_TRUE(launcher->stop(kSampleGame));
  EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
}

TEST_F(PlayTest, StartIsRefusedForUnknownAndBusyGames) {
  install_sample();
  open();
  auto unknown = launcher->play("other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "other is not installed");
  // An id that would lead out of a folder gets the same answer as a game that is simply not there.
  auto bad_id = launcher->play("../sample");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().is<CoreError::NotInstalled>());

  // The mark is set by hand, which saves running a real check or removal at the same moment as the
  // start.
  launcher->lock_state()->busy.insert(kSampleGame);
  auto busy = launcher->play(kSampleGame);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "sample is busy: its files are being checked or removed");
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  // None of the three refusals got as far as being issued a ticket.
  EXPECT_TRUE(service.tickets().empty());
}

TEST_F(PlayTest, OfflineStartUsesTheCachedProfileOrGoesWithoutASession) {
  struct Case {
    const char* name;
    bool cached_profile;
  };
  // The case without a profile has to run first, because the file written by the second case is
  // not removed again.
  const Case cases[] = {{"no cached profile", false}, {"cached profile", true}};
  install_sample();
  open();
  // A 503 counts as being offline and the start goes on without the service. A refusal such as 403
  // is an answer, and it fails the start.
  service.add_fault("/v1/", tools::Fault{.status = 503});
  // A session path the launcher itself inherited is no session of this game.
  ::setenv("KORVANE_SESSION", "/stale/session.json", 1);
  // The name differs from the service's "tester", so a session that shows it took its user from
  // the cache.
  const Profile cached{uid, "cached name", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cached_profile) {
      ASSERT_TRUE(write_json_file(cache_file(data(), "profile.json"), cached));
    }
    const auto out = scratch / (std::string(c.name) + ".out");
    {
      OutputToFile redirect(out);
      ASSERT_TRUE(launcher->play(kSampleGame));
    }
    // The session line comes after the working folder, in one write.
    const std::string text = wait_for_text(out, "KORVANE_SESSION: ");
    if (c.cached_profile) {
      EXPECT_NE(text.find("KORVANE_SESSION: " + session_path().string() + "\n"), std::string::npos)
          << text;
      auto session = read_json_file<SessionFile>(session_path());
      ASSERT_TRUE(session && *session);
      EXPECT_EQ((*session)->user, cached);
      // No ticket was issued in this test, so the session names the user and leaves the ticket
      // empty.
      EXPECT_EQ((*session)->ticket, "");
    } else {
      EXPECT_NE(text.find("KORVANE_SESSION: <not set>"), std::string::npos) << text;
      EXPECT_FALSE(std::filesystem::exists(session_path()));
    }
    ASSERT_TRUE(launcher->stop(kSampleGame));
    EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
  }
  ::unsetenv("KORVANE_SESSION");
}

TEST_F(PlayTest, RefusedTicketFailsTheStart) {
  install_sample();
  open();
  service.add_fault("/v1/tickets", tools::Fault{.status = 403, .error = "no_ticket"});
  auto played = launcher->play(kSampleGame);
  ASSERT_FALSE(played);
  ASSERT_TRUE(played.error().is<CoreError::Service>());
  EXPECT_EQ(played.error().as<CoreError::Service>()->error, "no_ticket");
  // The game is marked running before the ticket is requested, so a refused start has to take the
  // mark back; otherwise each later start would be answered with "is running".
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  EXPECT_FALSE(game_state().running);
}

TEST_F(PlayTest, StopKillsOnlyTheProcessTheRecordNames) {
  install_sample();
  open();
  struct Case {
    const char* name;
    int64_t offset;        // added to the real start time in the record
    bool zero_start;       // the record does not know the start time
    bool killed;
  };
  // The system can give a pid to another process, so the start time has to agree as well: a record
  // 2 s off is still taken for the same process, one 3 s off in either direction is not. With an
  // unknown start time stop() kills nothing.
  const Case cases[] = {
      {"same start time", 0, false, true},
      {"2 s off", 2, false, true},
      {"3 s off", 3, false, false},
      {"-3 s off", -3, false, false},
      {"unknown start time", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess other = spawn_sleeper();
    auto start = process_start_time(other.pid());
    ASSERT_TRUE(start);
    // The start time is unsigned; the sum is done in signed numbers so that the offset of -3 works
    // too.
    Running running{other.pid(),
                    c.zero_start ? 0 : static_cast<uint64_t>(static_cast<int64_t>(*start) + c.offset),
                    1000, 1000};
    // Only the record is set up, without play() and so without a watcher for this process. What
    // stop() does here therefore rests on state.json alone.
    ASSERT_TRUE(Launcher::record_start(folder(), running));
    ASSERT_TRUE(launcher->stop(kSampleGame));
    // A kill is seen as soon as it happens, so its limit can be generous. A survivor costs the
    // full wait, so it is watched for 200 ms only.
    auto ended = other.wait_for(c.killed ? 10s : 200ms);
    EXPECT_EQ(ended.has_value(), c.killed);
    // Stopping writes nothing: the watcher does the bookkeeping.
    EXPECT_EQ(game_state().running, running);
    other.kill();
  }
}

TEST_F(PlayTest, StopWithoutASessionDoesNothing) {
  install_sample();
  open();
  EXPECT_TRUE(launcher->stop(kSampleGame));
  EXPECT_TRUE(launcher->stop("other"));

  // A process that ended before its watcher noticed: no entry, nothing sent.
  auto gone = ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone);
  // The start time is read before wait() reaps the process, since it cannot be looked up
  // afterwards. The fallback of 1 keeps the record from counting as one with an unknown start
  // time.
  const Running ended{gone->pid(), process_start_time(gone->pid()).value_or(1), 1000, 1000};
  ASSERT_TRUE(gone->wait());
  ASSERT_TRUE(Launcher::record_start(folder(), ended));
  EXPECT_TRUE(launcher->stop(kSampleGame));
  EXPECT_EQ(game_state().running, ended);

  const std::string record = read_file_text(folder() / "state.json");
  std::filesystem::remove(folder() / "state.json");
  // Without a record there is no process to end: the call succeeds and does not bring the file
  // back.
  EXPECT_TRUE(launcher->stop(kSampleGame));
  EXPECT_FALSE(std::filesystem::exists(folder() / "state.json"));
  write_file_text(folder() / "state.json", record);
  write_file_text(folder() / "state.json", "not json");
  // An unreadable record is different from a missing one: a game may be running that stop() cannot
  // identify, so the caller is told.
  auto bad = launcher->stop(kSampleGame);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<CoreError::BadFile>());
}

TEST_F(PlayTest, GameThatEndedWhileTheLauncherWasDownIsClosedAtItsLastHeartbeat) {
  install_sample();
  auto gone = ChildProcess::spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone);
  const uint32_t pid = gone->pid();
  auto start = process_start_time(pid).value_or(1);
  ASSERT_TRUE(gone->wait());
  // Started at 1000 and last seen at 1600. Nobody saw the real end, so the session counts up to
  // the last heartbeat: 1600 - 1000 = 600 seconds on top of the 30.
  ASSERT_TRUE(Launcher::record_start(folder(), Running{pid, start, 1000, 1600}));
  open();
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  // Read without waiting for an event: a session whose process is gone is closed while the
  // launcher opens.
  auto state = game_state();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.playtime, 30 + 600);
  EXPECT_EQ(state.last_played, 1600);
}

TEST_F(PlayTest, GameStillRunningAtOpenIsAdoptedUntilItEnds) {
  install_sample();
  ChildProcess game = spawn_sleeper();
  auto start = process_start_time(game.pid());
  ASSERT_TRUE(start);
  // Times are whole seconds. Starting five of them back lets the first heartbeat move seen_at
  // visibly and gives the length of the session a lower bound of 5.
  const int64_t began = unix_now() - 5;
  const Running recorded{game.pid(), *start, began, began};
  ASSERT_TRUE(Launcher::record_start(folder(), recorded));
  open();
  EXPECT_TRUE(launcher->is_running(kSampleGame));
  // Heartbeats move seen_at on; the session keeps its start.
  ASSERT_TRUE(eventually([&] {
    auto running = game_state().running;
    return running && running->seen_at > began;
  }));
  EXPECT_EQ(game_state().running->started_at, began);

  game.kill();  // a zombie until reaped: it counts as ended
  auto exited = wait_for<LauncherEvent::Exited>();
  ASSERT_TRUE(exited);
  EXPECT_GE(exited->played, 5);
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  auto state = game_state();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.playtime, 30 + exited->played);
}

// Blocks until the process with `pid` (not necessarily a child) has ended.
bool wait_for_end(uint32_t pid, std::chrono::milliseconds limit) {
  // A pidfd can be polled for a process that is not a child, which waitpid cannot do; it becomes
  // readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // ESRCH means the process was gone before the call, which is the end being waited for. Other
  // errors count as not ended, as does a timeout below.
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready > 0;
}

TEST_F(PlayTest, GameOutlivesAKilledLauncherAndTheNextOneAdoptsIt) {
  // Five seconds have to cover the kill of the first launcher and the adoption by the second, and
  // still let the game end by itself.
  install_sample(5);
  const auto out = scratch / "game.out";
  // The launcher to be killed needs a process of its own, since SIGKILL would take the test down
  // with it. The arguments follow the order of the host's usage line.
  auto host = ChildProcess::spawn(
      {.program = KORVANE_PLAY_HOST,
       .args = {data().string(), library().string(), service.base_url(),
                service.publisher_key().public_key_text(), kSampleGame, out.string()}});
  ASSERT_TRUE(host);
  std::optional<Running> running;
  ASSERT_TRUE(eventually([&] {
    auto state = read_game_state(folder());
    if (state && *state) running = (*state)->running;
    // Stops waiting as well when the host has ended, so that a failed start is reported at once
    // with its output and not after the full timeout.
    return running.has_value() || host->wait_for(0ms).has_value();
  }));
  ASSERT_TRUE(running) << "the launcher process ended early: " << read_file_text(out);
  ASSERT_TRUE(host->kill());
  auto status = host->wait();
  ASSERT_TRUE(status);
  // Shows that the host died from the kill and had not left earlier with an exit code of its own.
  // SIGKILL runs no destructors, so the record on disk still names the game.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_alive(*running));

  open();
  EXPECT_TRUE(launcher->is_running(kSampleGame));
  ASSERT_TRUE(eventually([&] {
    auto now = game_state().running;
    // With the host dead, only the new launcher can move seen_at, so a later value proves that it
    // has taken over the heartbeats.
    return now && now->seen_at > running->seen_at;
  }));
  EXPECT_EQ(game_state().running->started_at, running->started_at);

  ASSERT_TRUE(wait_for_end(running->pid, 15s));
  // Taken once the game has really ended, so the limit below measures the launcher's delay and not
  // the rest of the game's run.
  const auto ended = Clock::now();
  auto exited = wait_for<LauncherEvent::Exited>();
  ASSERT_TRUE(exited);
  // Noticed within about one exit poll (50 ms) and a check.
  EXPECT_LT(Clock::now() - ended, 2s);
  // The session counts its whole run, the time without a launcher included.
  EXPECT_GE(exited->played, 4);
  auto state = game_state();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.playtime, 30 + exited->played);
  EXPECT_EQ(state.last_played, running->started_at + exited->played);
  EXPECT_FALSE(launcher->is_running(kSampleGame));
  const std::string text = read_file_text(out);
  EXPECT_NE(text.find("Sample started"), std::string::npos) << text;
  EXPECT_NE(text.find("Sample ends with exit code 0"), std::string::npos) << text;
}

TEST_F(PlayTest, StopEndsEverythingTheGamesScriptStarted) {
  // The usual form of a game: a launch script that starts the real program
  // (here `sleep 600`) and waits for it.
  install_sample(600);
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted after the launcher was killed" : "started by this launcher");
    // Both rounds use the same install, so the second starts from a playtime that already includes
    // the first session.
    const int64_t played_before = game_state().playtime;
    const auto out = scratch / (adopted ? "adopted.out" : "started.out");
    std::optional<ChildProcess> host;
    if (adopted) {
      host = *ChildProcess::spawn(
          {.program = KORVANE_PLAY_HOST,
           .args = {data().string(), library().string(), service.base_url(),
                    service.publisher_key().public_key_text(), kSampleGame, out.string()}});
      // The host is watched too, so that a start that failed ends the wait early; the checks after
      // open() then print its output.
      ASSERT_TRUE(eventually([&] { return game_state().running || host->wait_for(0ms); }));
      ASSERT_TRUE(host->kill());
      ASSERT_TRUE(host->wait());
      open();
      ASSERT_TRUE(launcher->is_running(kSampleGame)) << read_file_text(out);
    } else {
      open();
      OutputToFile redirect(out);
      ASSERT_TRUE(launcher->play(kSampleGame));
    }
    const auto running = game_state().running;
    ASSERT_TRUE(running) << read_file_text(out);
    // The script and its program, in the group the game leads.
    ASSERT_TRUE(eventually([&] { return live_group_members(running->pid).size() == 2; }))
        << ::testing::PrintToString(live_group_members(running->pid));

    ASSERT_TRUE(launcher->stop(kSampleGame));
    auto exited = wait_for<LauncherEvent::Exited>();
    ASSERT_TRUE(exited);
    // The event follows the process in the record, which is the script; the rest of its group gets
    // time of its own to disappear.
    EXPECT_TRUE(eventually([&] { return live_group_members(running->pid).empty(); }))
        << ::testing::PrintToString(live_group_members(running->pid));
    auto state = game_state();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.playtime, played_before + exited->played);
    EXPECT_FALSE(launcher->is_running(kSampleGame));
    close();
  }
}

TEST_F(PlayTest, InstallsWithoutARunningRecordAreNotTouchedAtOpen) {
  install_sample();
  const std::string record = read_file_text(folder() / "state.json");
  // One text is a good record without a session, the other breaks off in the middle. Comparing the
  // text afterwards shows that open neither rewrites the first nor replaces the second.
  for (const std::string& text : {record, std::string("{\"running\": ")}) {
    SCOPED_TRACE(text);
    write_file_text(folder() / "state.json", text);
    open();
    EXPECT_FALSE(launcher->is_running(kSampleGame));
    EXPECT_EQ(read_file_text(folder() / "state.json"), text);
    close();
  }
}

TEST_F(PlayTest, PidOfAnotherProcessIsTakenForTheGameOnlyByItsStartTime) {
  struct Case {
    const char* name;
    int64_t offset;   // added to the live process's start time in the record
    bool zero_start;  // the record does not know the start time
    bool adopted;
  };
  // Adoption is more lenient than stop(): a live pid with an unknown start time is followed as the
  // game, although stop() would not kill it. A start time 3 s off means another process in both.
  const Case cases[] = {
      {"another start time", 3, false, false},
      {"unknown start time", 0, true, true},
  };
  install_sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess other = spawn_sleeper();
    auto start = process_start_time(other.pid());
    ASSERT_TRUE(start);
    const Running recorded{
        other.pid(), c.zero_start ? 0 : static_cast<uint64_t>(static_cast<int64_t>(*start) + c.offset),
        1000, 1600};
    ASSERT_TRUE(Launcher::record_start(folder(), recorded));
    const int64_t playtime = game_state().playtime;
    open();
    EXPECT_EQ(launcher->is_running(kSampleGame), c.adopted);
    // The other process is never touched by the launcher.
    EXPECT_FALSE(other.wait_for(0ms));
    if (c.adopted) {
      EXPECT_TRUE(game_state().running);
      other.kill();
      EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
    } else {
      auto state = game_state();
      EXPECT_FALSE(state.running);
      // The pid is alive but belongs to something else, so the session is closed at its last
      // heartbeat, as if the process were gone: 1600 - 1000 = 600.
      EXPECT_EQ(state.playtime, playtime + 600);
      EXPECT_EQ(state.last_played, 1600);
      other.kill();
    }
    close();
  }
}

TEST_F(PlayTest, SessionIsRenewedWhileTheServiceIsUpAndKeptWhileItIsDown) {
  // The fixture's renewal of one hour would never come round during the test. It is changed before
  // open() so that the launcher starts with it.
  config().session_renewal = 100ms;
  install_sample();
  open();
  {
    OutputToFile redirect(scratch / "game.out");
    ASSERT_TRUE(launcher->play(kSampleGame));
  }
  // Renewed on its schedule, each time with the newest ticket.
  ASSERT_TRUE(eventually([&] { return service.tickets().size() >= 3; }));
  // The service issues a ticket before the launcher has written it to the file, so the two can
  // differ for a moment; both are read anew on each try.
  ASSERT_TRUE(eventually([&] {
    auto session = read_json_file<SessionFile>(session_path());
    auto tickets = service.tickets();
    return session && *session && (*session)->ticket == tickets.back().ticket;
  }));

  // Down: renewals fall back to the cached profile and keep the ticket.
  const int fault = service.add_fault("/v1/", tools::Fault{.status = 503});
  // Read after the fault is in place, when no further ticket is issued, so this is the one the
  // session file has to keep.
  const auto last = service.tickets().back();
  // Waits for several failed requests, so that a renewal which dropped or blanked the ticket would
  // have had its chance to do so.
  ASSERT_TRUE(eventually([&] { return service.fault_hits(fault) >= 3; }));
  auto kept = read_json_file<SessionFile>(session_path());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ticket, last.ticket);
  EXPECT_EQ((*kept)->ticket_expires, last.expires_at);
  EXPECT_EQ((*kept)->user.uid, uid);

  // Up again: fresh tickets once more.
  service.remove_fault(fault);
  // A ticket different from the last one is enough here: it shows that the failures did not end
  // the renewals.
  ASSERT_TRUE(eventually([&] {
    auto session = read_json_file<SessionFile>(session_path());
    return session && *session && (*session)->ticket != last.ticket;
  }));
  ASSERT_TRUE(launcher->stop(kSampleGame));
  EXPECT_TRUE(wait_for<LauncherEvent::Exited>());
}

TEST_F(PlayTest, DroppedLauncherLeavesTheGameRunningAndRecordsNothing) {
  install_sample();
  open();
  {
    OutputToFile redirect(scratch / "game.out");
    ASSERT_TRUE(launcher->play(kSampleGame));
  }
  auto running = game_state().running;
  ASSERT_TRUE(running);
  // The launcher is dropped without a stop(), which leaves nobody to end the game; the test has to
  // kill it itself at the end.
  events.reset();
  launcher.reset();
  EXPECT_TRUE(process_alive(*running));
  // The record has to stay, because the next launcher finds the game through it.
  auto after = game_state().running;
  ASSERT_TRUE(after);
  // Only the pid is compared, since a heartbeat may have moved seen_at between the two reads.
  EXPECT_EQ(after->pid, running->pid);
  ::kill(static_cast<pid_t>(running->pid), SIGKILL);
}

}  // namespace
}  // namespace korvane::testing
