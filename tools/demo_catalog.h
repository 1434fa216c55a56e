// The demo catalog: a few small games for trying the launcher against the
// fake service by hand. Each game's launch program is a short POSIX sh script
// that prints its arguments, its working folder and $KORVANE_SESSION (and the
// session file), then waits a while or exits. Cover, banner and icon pictures
// are made at run time; the cover and the banner carry the game's name. `publish_demo_update` publishes a second version of
// one game, so an update that reuses unchanged files can be tried.
//
// Thread-safety: call it before handing the service to other threads, or
// from any thread (it only uses the service's own locked methods).
#pragma once

#include "proto/error.h"
#include "tools/fake_service.h"

namespace korvane::tools {

// The ids of the demo games, in catalog order.
inline constexpr const char* kDemoGames[] = {"starfall", "pebble-run", "lantern"};

// Publishes the demo games into the service (signed with its publisher key)
// with their pictures as catalog assets.
Status add_demo_catalog(FakeService& service);

// Publishes Starfall 1.1.0 (one file changed, one added) over 1.0.0.
Status publish_demo_update(FakeService& service);

// Publishes `count` more games, "game-0001" on, for trying a large library:
// titles of varied length, a cover of its own for each that carries its
// title, a WebP of a few kilobytes (every eighth game has none and shows its
// title), one small build each whose launch program waits 30 s.
Status add_generated_catalog(FakeService& service, int count);

// The launch script of a demo game: prints what it was given, then sleeps
// `wait_seconds` (0: exits at once) and ends with `exit_code`.
std::string demo_script(std::string_view title, int wait_seconds, int exit_code);

}  // namespace korvane::tools
