// The command harness (korvane-commands) in a child process with pipes on
// its standard streams, for tests that drive the desktop application's
// logic as the page would: send JSON lines, read the lines it answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace korvane::app::testing {

using Json = nlohmann::json;

class Harness {
 public:
  // `env` is added to (and replaces in) the test's own environment; a
  // value of none removes the variable.
  Harness(const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (!env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{KORVANE_COMMANDS};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, KORVANE_COMMANDS, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~Harness() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
  }

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int next_id() { return ++last_id_; }
  // Sends a command; answers its id.
  int command(const std::string& name, const Json& args = Json::object()) {
    const int id = next_id();
    send(Json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
    return id;
  }
  int command_raw(const std::string& name, const std::string& args_text) {
    const int id = next_id();
    send("{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(name).dump() + ",\"args\":" + args_text + "}");
    return id;
  }
  int krvn(const std::string& path) {
    const int id = next_id();
    send(Json{{"id", id}, {"krvn", path}}.dump());
    return id;
  }

  // Ends the input: the harness answers what runs and exits.
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The first line (read so far or arriving within `timeout`) that
  // matches; none on time-out or end of output.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0;; ++i) {
      while (i >= lines_.size()) {
        if (!read_more(deadline)) return std::nullopt;
      }
      if (match(lines_[i])) return lines_[i];
    }
  }
  std::optional<Json> reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([&](const Json& j) { return j.contains("id") && j["id"] == id; }, timeout);
  }
  // Every line until the harness ends its output.
  const std::vector<Json>& all_lines(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_more(deadline)) {
    }
    return lines_;
  }
  const std::vector<Json>& lines() const { return lines_; }

  // Waits for the process to end; its exit code.
  std::optional<int> wait_exit() {
    if (exit_code_) return exit_code_;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  // The same, or none while it still runs after `patience`.
  std::optional<int> wait_exit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        ::usleep(5000);
      }
    }
    return exit_code_;
  }

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines_.push_back(Json::parse(line, nullptr, false));
        return true;
      }
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::vector<Json> lines_;
  int last_id_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace korvane::app::testing
