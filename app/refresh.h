// What connects the launcher's event channel and its refreshes to the
// page: the forwarder that sends every core event as "core", the refreshes
// at start and on focus, and the verify's progress sink. None answers
// anybody; their effects reach the page only as events.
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

// A verify's progress sink: one `progress` event for every report.
class VerifyProgress : public ProgressSink {
 public:
  VerifyProgress(Launcher& launcher, std::string game)
      : launcher_(launcher), game_(std::move(game)) {}
  void progress(uint64_t done, uint64_t total) override;

 private:
  Launcher& launcher_;
  const std::string game_;
};

}  // namespace korvane::app
