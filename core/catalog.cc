// The catalog: refreshed with its entity tag, cached in cache/catalog.json,
// and refreshed again on a schedule by the catalog loop.
#include "core/launcher.h"
#include "proto/json_file.h"

namespace korvane {

Result<bool> Launcher::refresh_catalog() {
  std::optional<std::string> etag = lock_state()->etag;
  auto answer = guarded([&] { return api_->catalog(etag); });

  if (answer && !account().is<AccountState::SignedIn>()) {
    // The service answers: a good moment to learn the account state too.
    (void)refresh_account();
  }

  uint32_t failures_before;
  const bool offline = !answer && answer.error().is<CoreError::Offline>();
  {
    auto state = lock_state();
    failures_before = state->catalog_failures;
    state->catalog_failures = offline ? failures_before + 1 : 0;
  }
  if (offline) {
    emit(LauncherEvent::Offline{});
    catalog_wake().notify();
    return fail(std::move(answer.error()));
  }
  if (!answer) return fail(std::move(answer.error()));
  if (failures_before != 0) emit(LauncherEvent::Online{});

  CatalogFetch& fetched = *answer;
  if (fetched.unchanged || !fetched.catalog) return false;
  // The file before the state: a catalog that cannot be kept is not used,
  // and the next refresh sends the old tag again.
  if (auto written = write_json_file(cache_file(config_.data_dir, "catalog.json"),
                                     CachedCatalog{fetched.etag, *fetched.catalog});
      !written) {
    return fail(std::move(written.error()));
  }
  {
    auto state = lock_state();
    state->etag = std::move(fetched.etag);
    state->catalog = std::move(fetched.catalog);
  }
  emit(LauncherEvent::Catalog{});
  schedule_updates();
  return true;
}

Duration Launcher::catalog_delay() {
  const uint32_t failures = lock_state()->catalog_failures;
  if (failures == 0) return config_.catalog_interval;
  const uint32_t doublings = std::min<uint32_t>(failures, 16) - 1;
  Duration delay = config_.retry_delay;
  for (uint32_t i = 0; i < doublings && delay < config_.retry_max_delay; ++i) {
    delay = doubled(delay);
  }
  return std::min(delay, config_.retry_max_delay);
}

void catalog_loop(std::weak_ptr<Launcher> weak, CancelToken stop) {
  std::shared_ptr<WakeSignal> wake;
  if (auto launcher = weak.lock()) {
    wake = launcher->catalog_wake_handle();
  } else {
    return;
  }
  while (!stop.is_cancelled()) {
    Duration delay;
    if (auto launcher = weak.lock()) {
      delay = launcher->catalog_delay();
    } else {
      return;
    }
    switch (wake->wait_for(delay, stop)) {
      case Wake::cancelled:
        return;
      case Wake::woken:
        // An offline refresh elsewhere: start again with the new delay.
        continue;
      case Wake::timed_out:
        break;
    }
    auto launcher = weak.lock();
    if (!launcher) return;
    (void)launcher->refresh_catalog();
  }
}

Result<std::string> Launcher::latest_notes(const std::string& game) {
  std::optional<Build> build;
  {
    auto state = lock_state();
    build = latest_build(*state, game);
  }
  if (!build) return fail(CoreError::Unavailable{game});
  auto signed_manifest = guarded([&] { return api_->manifest(build->manifest_url); });
  if (!signed_manifest) return fail(std::move(signed_manifest.error()));
  return std::move(signed_manifest->notes);
}

}  // namespace korvane
