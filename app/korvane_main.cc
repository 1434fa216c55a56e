// korvane: the desktop program. Works out the start-up values from the
// environment, then runs the application on the GTK window shell.
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/autostart.h"
#include "app/gtk_program.h"

#ifndef KORVANE_PACKAGE_KIND
#define KORVANE_PACKAGE_KIND "dev"
#endif

int main(int argc, char** argv) {
  using namespace korvane::app;
  // Only a portable folder is the program's own install folder: a build
  // tree or a system package is never replaced by the self-updater.
  std::optional<std::filesystem::path> install_folder;
  if (std::string_view(KORVANE_PACKAGE_KIND) == "portable") {
    const auto program = running_program();
    if (program.is_absolute()) install_folder = program.parent_path();
  }
  Entry entry = read_entry(korvane::process_env, install_folder);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  ProgramOptions options;
  options.single_instance = !entry.custom_data_dir;
  options.make_handlers = [&entry, &args](Shell& shell) -> std::unique_ptr<ShellHandlers> {
    return std::make_unique<App>(shell, std::move(entry), std::move(args));
  };
  return run_program(argc, argv, std::move(options));
}
