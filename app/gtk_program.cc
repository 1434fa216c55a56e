#include "app/gtk_program.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/single_instance.h"

namespace korvane::app {

namespace {

constexpr size_t kContextStack = 8u << 20;
// How long the end of the program waits for the work it cancelled.
constexpr auto kWindDown = std::chrono::seconds(1);

struct ContextJob {
  std::string version;
  std::optional<std::expected<context::AppContext, std::string>> result;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = context::AppContext::create(context::EmbeddedAssets::built_in(), job->version);
  return nullptr;
}

// A later start may knock before the shell exists: it is shown then.
class SecondStarts {
 public:
  void knock() {
    std::lock_guard lock(mutex_);
    if (shell_) {
      shell_->second_instance();
    } else {
      pending_ = true;
    }
  }
  void attach(GtkShell* shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
    if (shell_ && pending_) shell_->second_instance();
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  GtkShell* shell_ = nullptr;
  bool pending_ = false;
};

}  // namespace

int run_program(int argc, char** argv, ProgramOptions options) {
  auto second_starts = std::make_shared<SecondStarts>();
  std::unique_ptr<SingleInstance> guard;
  if (options.single_instance) {
    auto claim = SingleInstance::claim(single_instance_folder(), [second_starts] { second_starts->knock(); });
    if (!claim) {
      // Desktop chores never stop the program: it runs without the guard.
      std::fprintf(stderr, "korvane: running without the single-instance guard: %s\n", claim.error().c_str());
    } else if (std::holds_alternative<SingleInstance::HandedOver>(*claim)) {
      return 0;
    } else if (auto* unanswered = std::get_if<SingleInstance::Unanswered>(&*claim)) {
      std::fprintf(stderr, "korvane: %s\n", unanswered->text.c_str());
      return 1;
    } else {
      guard = std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
    }
  }

  ContextJob job;
  job.version = options.version;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
    return 101;
  }
  pthread_setname_np(thread, "korvane-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation%s%s\n",
                 job.result ? ": " : "", job.result ? job.result->error().c_str() : "");
    return 101;
  }
  const context::AppContext& context = **job.result;

  GtkShellOptions shell_options;
  for (int i = 0; i < argc; ++i) shell_options.argv.emplace_back(argv[i]);
  shell_options.program_file = options.program_file;
  shell_options.before_restart = [&guard, second_starts] {
    second_starts->attach(nullptr);
    guard.reset();
  };
  if (options.make_updater) shell_options.updater = options.make_updater(context);
  shell_options.page_probe = options.page_probe;
  shell_options.probe_script = std::move(options.probe_script);
  auto shell = GtkShell::create(context, std::move(shell_options));
  if (!shell) {
    std::fprintf(stderr, "the launcher window: %s\n", shell.error().c_str());
    return 101;
  }
  auto handlers = options.make_handlers(**shell);
  second_starts->attach(shell->get());
  const int code = (*shell)->run(*handlers);
  // What the exit cancelled has a moment to end cleanly; what does not (a
  // read from a disk that hangs, a library call that ignores cancellation)
  // is not waited for.
  const bool quiet = handlers->wind_down(std::chrono::steady_clock::now() + kWindDown);
  second_starts->attach(nullptr);
  guard.reset();
  if (!quiet) {
    // Threads still use the handlers and the shell: the process ends
    // without destroying them (or anything else).
    std::fflush(nullptr);
    std::_Exit(code);
  }
  handlers.reset();
  shell->reset();
  return code;
}

}  // namespace korvane::app
