// The program's built-in configuration (`AppContext`): its identity, the one
// window, the page's policy, what the page may call of the window shell
// (`FrontEndGrants`), the window icon and the embedded page. Built once at
// start-up on a thread of its own and handed to the window shell; read-only
// afterwards.
//
// Thread safety: immutable once built; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/context/assets.h"

namespace korvane::context {

// The version this program is released as.
inline constexpr std::string_view built_in_version = "0.1.0";

struct AppIdentity {
  std::string product_name;
  std::string version;  // a semantic version
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
};

struct MainWindowConfig {
  std::string label;
  std::string page;  // of the app's own origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible_when_created = false;
  bool resizable = true;
  bool decorations = true;
  bool zoom_keys = false;     // the user's zoom keys leave the page at its size
  bool file_drops = true;     // a dropped file is taken by the shell, never opened as a page
  // What the window and its web view show before the page paints: the
  // page's own background (--bg), so that the first frame is already dark.
  std::string background;
};

// The operations of the window shell that the page may call. Of the
// shell's own operations the page is given only what it uses; the
// program's commands are outside this list and always reachable.
struct FrontEndGrants {
  std::set<std::string, std::less<>> operations;
  bool allows(std::string_view operation) const { return operations.contains(operation); }
};

struct UpdaterConfig {
  // An update whose signature does not name its version is refused. The
  // verification key is the entry's (the built-in default of
  // KORVANE_UPDATER_KEY), so it is kept in one place.
  bool require_signed_version = true;
};

struct AppContext {
  AppIdentity identity;
  MainWindowConfig main_window;
  std::string content_security_policy;
  std::span<const uint8_t> window_icon;  // PNG; empty: the window has no icon of its own
  UpdaterConfig updater;
  FrontEndGrants grants;
  EmbeddedAssets assets;

  // Builds the whole context from the program's constants, keeping
  // `assets`, with the program's `version` (a test program is built as
  // another). Fails when an embedded file does not decode or the version
  // is not a semantic version.
  static std::expected<AppContext, std::string> create(EmbeddedAssets assets,
                                                       std::string_view version = built_in_version);
};

// The app's own origin and the picture scheme's.
inline constexpr std::string_view app_origin = "korvane://localhost";
inline constexpr std::string_view picture_origin = "krvn://localhost";

}  // namespace korvane::context
