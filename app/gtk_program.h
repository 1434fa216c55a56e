// The program's run on the GTK shell, shared by `korvane` and the window
// test program: the single-instance guard, the application context built
// on a thread of its own, the shell, the handlers, the run loop and the exit
// code, with the reports of a start that cannot go on.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/gtk_shell.h"

namespace korvane::app {

struct ProgramOptions {
  // Install the single-instance guard (no custom data folder).
  bool single_instance = true;
  // The program file as it was at start-up (see GtkShellOptions).
  std::optional<std::filesystem::path> program_file;
  // The version the application context is built with.
  std::string version = std::string(context::built_in_version);
  // Test programs only (see GtkShellOptions).
  bool page_probe = false;
  std::string probe_script;
  // The shell's self-updater; none: every update call fails with a text
  // saying that this build cannot update itself.
  std::function<std::unique_ptr<update::Updater>(const context::AppContext&)> make_updater;
  // Makes the handlers once the shell exists.
  std::function<std::unique_ptr<ShellHandlers>(Shell&)> make_handlers;
};

// Returns the process's exit code: the loop's, 0 for a start handed over to
// the running instance, 101 when the context or the window cannot be built.
int run_program(int argc, char** argv, ProgramOptions options);

}  // namespace korvane::app
