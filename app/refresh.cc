/*
 * Pumps core events to the page until receive yields none, and runs the launcher's refreshes with
 * their results cast away, so one failing stops nothing after it.
 */
#include "app/refresh.h"

#include "app/shell.h"

namespace korvane::app {

void forward_core_events(Shell& app, Launcher::EventReceiver events, const CancelToken& token) {
  while (auto event = events.receive(token)) {
    app.send_event("core", json::to_json(*event));
  }
}

void refresh_on_start(const std::shared_ptr<Launcher>& launcher) {
  (void)launcher->refresh_account();
  (void)launcher->refresh_catalog();
}

void refresh_on_focus(const std::shared_ptr<Launcher>& launcher) { (void)launcher->refresh_catalog(); }

}  // namespace korvane::app
