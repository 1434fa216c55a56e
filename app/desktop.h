// Desktop integration through the window shell: the tray icon, the one
// routine that brings the main window to the front, the show-on-start
// marker a restart for an update leaves in the data folder, and the login
// item kept in line with the autostart setting. Main thread only (the
// marker functions touch only the file and may run anywhere).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/shell.h"

namespace korvane::app::desktop {

// The tray: id "korvane", tooltip "Korvane", items "Open Korvane" and
// "Quit". True when it was built.
bool build_tray(Shell& app);

// Restore, show, focus, in that order; each step's failure is the shell's.
void show_main_window(Shell& app);

// Creates (or empties) "show-on-start" in the data folder; parents are not
// created, a failure is dropped.
void mark_show_on_start(const std::filesystem::path& data_dir);
// Removes the marker; true when it was there and is gone now.
bool take_show_on_start(const std::filesystem::path& data_dir);

// Makes the login item match `wanted`: asks to add it whenever it is
// wanted, to remove it only when it is found; only those two can fail.
std::expected<void, std::string> sync_autostart(Shell& app, bool wanted);

}  // namespace korvane::app::desktop
