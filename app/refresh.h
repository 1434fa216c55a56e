// What connects the launcher's event channel and its refreshes to the
// page: the forwarder that sends every core event as "core" and the
// refreshes at start and on focus (the verify's progress sink is the
// core's `VerifyProgress`). None answers anybody; their effects reach the
// page only as events.
#pragma once

#include <memory>
#include <string>

#include "core/launcher.h"

namespace korvane::app {

class Shell;

// Sends every event of `events` to the page as "core", in order, until the
// channel closes or the token is cancelled. Events lost while the forwarder
// lagged are skipped without notice.
void forward_core_events(Shell& app, Launcher::EventReceiver events, const CancelToken& token);

// The account, then the catalog, whatever the first gave; results dropped.
void refresh_on_start(const std::shared_ptr<Launcher>& launcher);
// The catalog once; the result dropped.
void refresh_on_focus(const std::shared_ptr<Launcher>& launcher);


}  // namespace korvane::app
