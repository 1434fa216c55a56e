/*
 * Turns desktop actions into short runs of Shell calls, and uses the mere presence of an empty
 * file to carry the show-on-start wish from mark_show_on_start to take_show_on_start.
 */
#include "app/desktop.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvane::app::desktop {

namespace {
constexpr const char* kMarker = "show-on-start";
}

bool build_tray(Shell& app) {
  return app.build_tray({"korvane", "Korvane", {{"open", "Open Korvane"}, {"quit", "Quit"}}});
}

void show_main_window(Shell& app) {
  app.restore_window();
  app.show_window();
  app.focus_window();
}

void mark_show_on_start(const std::filesystem::path& data_dir) {
  // Never through a link planted in its place.
  const auto path = data_dir / kMarker;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

bool take_show_on_start(const std::filesystem::path& data_dir) {
  // One unlink both tests and clears the marker, so a second call returns false.
  return ::unlink((data_dir / kMarker).c_str()) == 0;
}

std::expected<void, std::string> sync_autostart(Shell& app, bool wanted) {
  // A failed lookup counts as absent, so no removal is tried then.
  const bool exists = app.login_item_exists().value_or(false);
  if (wanted) return app.add_login_item();
  if (exists) return app.remove_login_item();
  return {};
}

}  // namespace korvane::app::desktop
