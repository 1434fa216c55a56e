/*
 * Carries an update from offer to installed program. A check asks the shell's updater for a
 * release, downloads it and parks it in the pending slot; install empties that slot and hands the
 * release back to the updater. Both report through set_status. The gate keeps checks apart and a
 * waiting update stops later ones early, so a download is not repeated while one waits.
 */
#include "app/updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/shell.h"
#include "core/url.h"
#include "proto/error.h"

namespace korvane::app {

Updates::Updates(UpdateSource source, std::optional<std::filesystem::path> data_dir)
    : source_(std::move(source)), data_dir_(std::move(data_dir)) {
  if (!source_.endpoint) status_ = UpdateStatus::Off{source_.off_reason};
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Updates::set_status(Shell& app, UpdateStatus status) {
  // Serialized first, since the status is moved away below. The event goes out after the lock is
  // released, so a send that leads back to status() cannot deadlock.
  std::string payload = json::to_json(status);
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  app.send_event("update", std::move(payload));
}

bool Updates::try_enter() {
  bool expected = false;
  // Only the caller that turns false into true gets in; the strong form does not fail spuriously
  // on a free gate.
  return gate_taken_.compare_exchange_strong(expected, true);
}

void Updates::leave() { gate_taken_.store(false); }

bool Updates::has_pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

void Updates::store_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

std::optional<PendingUpdate> Updates::take_pending() {
  std::lock_guard lock(pending_mutex_);
  // The exchange leaves the slot empty; merely moving the value out would leave has_pending()
  // true.
  return std::exchange(pending_, std::nullopt);
}

namespace updates {

UpdateSource endpoint(const std::optional<std::string>& key, std::string_view service,
                      const std::optional<std::filesystem::path>& install_folder) {
  if (!key || key->empty()) return {std::nullopt, "this build of Korvane has no updater key"};
  if (!install_folder) return {std::nullopt, "Korvane cannot tell where it is installed"};

  // Whether this process may write beside its program file: a new file
  // under a name of its own, removed again at once.
  const auto probe = *install_folder / fmt::format(".korvane-update-check-{}", ::getpid());
  // O_EXCL lets the open succeed only by creating a file, so success shows that the folder accepts
  // new ones.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  if (fd < 0) {
    return {std::nullopt, fmt::format("Korvane cannot update itself in {}: move it to a folder "
                                      "you can write to",
                                      path_text(*install_folder))};
  }

  std::string_view base = service;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // fmt halves doubled braces, so {{{{target}}}} comes out as the placeholder {{target}}.
  std::string url = fmt::format("{}/v1/launcher/update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", base);
  auto parsed = Url::parse(url);
  if (!parsed) return {std::nullopt, fmt::format("the service {} is not a URL", service)};
  return {parsed->href(), {}};
}

update::ClientTimeouts client_timeouts() {
  return {std::chrono::seconds(30), std::chrono::seconds(60)};
}

namespace {

// Gives the gate's permit back however the check ends.
struct GatePermit {
  Updates& updates;
  ~GatePermit() { updates.leave(); }
};

}  // namespace

UpdateStatus check(Shell& app, Updates& updates) {
  if (!updates.source().endpoint) return updates.status();
  if (!updates.try_enter()) return updates.status();
  GatePermit permit{updates};
  // Asked only once the gate is held: a check stores its download before leaving the gate, so an
  // earlier look could miss it and download again.
  if (updates.has_pending()) return updates.status();

  UpdateStatus last = UpdateStatus::Checking{};
  auto set = [&](UpdateStatus status) {
    last = status;
    updates.set_status(app, std::move(status));
  };
  set(UpdateStatus::Checking{});

  update::Updater& updater = app.updater();
  auto offered = updater.check({*updates.source().endpoint, client_timeouts()});
  if (!offered) {
    set(UpdateStatus::Failed{offered.error()});
    return last;
  }
  // Two layers: an error was handled above, and an empty optional means that nothing newer is
  // offered.
  if (!*offered) {
    set(UpdateStatus::Current{});
    return last;
  }
  update::Release release = std::move(**offered);
  // Copied because release is moved into the pending slot before the ready status needs the
  // version.
  const std::string version = release.version;
  set(UpdateStatus::Downloading{version, 0, std::nullopt});

  uint64_t done = 0;
  uint64_t reported = 0;
  auto bytes = updater.download(release, [&](uint64_t length, std::optional<uint64_t> total) {
    done += length;
    // Reports about every hundredth, or every 1 MiB when the total is unknown. A total of 1000
    // gives a step of 10: chunks of 4 report at 12, then at 24. Totals under 100 would give 0,
    // hence the minimum of 1.
    const uint64_t step = total ? std::max<uint64_t>(*total / 100, 1) : uint64_t{1} << 20;
    if (done - reported >= step) {
      reported = done;
      set(UpdateStatus::Downloading{version, done, total});
    }
  });
  if (!bytes) {
    set(UpdateStatus::Failed{bytes.error()});
    return last;
  }
  std::string notes = release.notes.value_or("");
  // Stored before ready is announced, so whoever reacts to that event finds the update.
  updates.store_pending({std::move(release), std::move(*bytes)});
  set(UpdateStatus::Ready{version, std::move(notes)});
  return last;
}

std::expected<bool, std::string> install(Shell& app, Updates& updates, bool on_exit) {
  // Taking it out first means two callers cannot install the same update. A failed one is not put
  // back, so the next check downloads anew.
  auto pending = updates.take_pending();
  if (!pending) return false;
  const bool for_restart = !on_exit;
  if (for_restart && updates.data_dir()) desktop::mark_show_on_start(*updates.data_dir());
  auto installed = app.updater().install(pending->release, pending->bytes, for_restart);
  if (installed) return true;
  if (for_restart && updates.data_dir()) desktop::take_show_on_start(*updates.data_dir());
  std::string message = fmt::format("the update could not be installed: {}", installed.error());
  updates.set_status(app, UpdateStatus::Failed{message});
  return std::unexpected(std::move(message));
}

void update_loop(Shell& app, Updates& updates, Duration period, const CancelToken& token) {
  while (!token.is_cancelled()) {
    check(app, updates);
    if (!sleep_for(period, token)) return;
  }
}

update::PortableConfig portable_updater_config(const context::AppContext& context, std::string key,
                                               std::filesystem::path program_file,
                                               std::string extra_ca_file) {
  return {
      .verification_key = std::move(key),
      .current_version = context.identity.version,
      .program_file = std::move(program_file),
      .require_signed_version = context.updater.require_signed_version,
      .extra_ca_file = std::move(extra_ca_file),
  };
}

}  // namespace updates
}  // namespace korvane::app
