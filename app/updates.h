// The self-updater's state and its moves: where updates come from
// (`UpdateSource`, decided once by `endpoint`), the status the page shows
// (`UpdateStatus`, sent as the event "update" on every change), the
// downloaded update waiting to be installed, and the gate that lets one
// check run at a time; `check`, `install` and `update_loop` move it through
// the shell's updater service.
//
// Thread safety: `Updates` may be used from any thread. Its status and its
// pending update each have a lock of their own, held only to copy, store or
// take, never both at once and never across a wait; the gate is only ever
// tried, never waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/context/context.h"
#include "core/runtime.h"
#include "platform/updater.h"
#include "proto/json.h"
#include "proto/variant_access.h"

namespace korvane::app {

class Shell;

// An endpoint with its placeholders, or the reason why this program cannot
// update itself.
struct UpdateSource {
  std::optional<std::string> endpoint;
  std::string off_reason;  // meaningful only without an endpoint
  bool operator==(const UpdateSource&) const = default;
};

#define KORVANE_UPDATE_STATE(Type, tag)              \
  static constexpr std::string_view json_tag = tag;  \
  static constexpr std::string_view json_name = #Type; \
  bool operator==(const Type&) const = default

// The self-updater's status, tagged by "state".
struct UpdateStatus : VariantAccess<UpdateStatus> {
  struct Off {
    std::string reason;
    KORVANE_UPDATE_STATE(Off, "off");
    static constexpr auto json_fields() { return std::tuple{json::field("reason", &Off::reason)}; }
  };
  struct Idle {
    KORVANE_UPDATE_STATE(Idle, "idle");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Checking {
    KORVANE_UPDATE_STATE(Checking, "checking");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Current {
    KORVANE_UPDATE_STATE(Current, "current");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Downloading {
    std::string version;
    uint64_t done = 0;
    std::optional<uint64_t> total;
    KORVANE_UPDATE_STATE(Downloading, "downloading");
    static constexpr auto json_fields() {
      return std::tuple{json::field("version", &Downloading::version),
                        json::field("done", &Downloading::done),
                        json::field("total", &Downloading::total)};
    }
  };
  struct Ready {
    std::string version;
    std::string notes;
    KORVANE_UPDATE_STATE(Ready, "ready");
    static constexpr auto json_fields() {
      return std::tuple{json::field("version", &Ready::version), json::field("notes", &Ready::notes)};
    }
  };
  struct Failed {
    std::string message;
    KORVANE_UPDATE_STATE(Failed, "failed");
    static constexpr auto json_fields() { return std::tuple{json::field("message", &Failed::message)}; }
  };

  using Value = std::variant<Off, Idle, Checking, Current, Downloading, Ready, Failed>;
  static constexpr std::string_view json_tag_field = "state";

  UpdateStatus() : value(Idle{}) {}
  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  UpdateStatus(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design
  bool operator==(const UpdateStatus&) const = default;

  Value value;
};

#undef KORVANE_UPDATE_STATE

// A downloaded, verified update waiting to be installed.
struct PendingUpdate {
  update::Release release;
  std::vector<uint8_t> bytes;
};

class Updates {
 public:
  Updates(UpdateSource source, std::optional<std::filesystem::path> data_dir);

  const UpdateSource& source() const { return source_; }
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }

  UpdateStatus status() const;
  // Stores the status, then sends it to the page as "update" (a failure to
  // send is dropped; the stored status stands).
  void set_status(Shell& app, UpdateStatus status);

  // The one-check gate, only ever tried.
  bool try_enter();
  void leave();

  bool has_pending() const;
  void store_pending(PendingUpdate update);
  std::optional<PendingUpdate> take_pending();

 private:
  const UpdateSource source_;
  const std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::atomic<bool> gate_taken_ = false;
};

namespace updates {

// Decides the update source: no key, no install folder, an install folder
// the program cannot write to (the probe), or a service that makes no URL
// each turn self-update off with its reason.
UpdateSource endpoint(const std::optional<std::string>& key, std::string_view service,
                      const std::optional<std::filesystem::path>& install_folder);

// The updater's HTTP time-outs: 30 s to connect, 60 s for each wait for
// data; nothing bounds a whole request.
update::ClientTimeouts client_timeouts();

// One check: asks the endpoint, downloads an offered update at once and
// keeps it; answers the status it set last, or the current one when it did
// not run (self-update off, another check running, an update waiting).
UpdateStatus check(Shell& app, Updates& updates);

// Installs the waiting update: true when installed, false when nothing
// waits, else the failure's text (then also the `failed` status). Not on
// exit, the show-on-start marker is written first (and removed again on a
// failure) and the shell relaunches the program afterwards.
std::expected<bool, std::string> install(Shell& app, Updates& updates, bool on_exit);

// A check at once, then one `period` after each check has ended, until the
// token is cancelled.
void update_loop(Shell& app, Updates& updates, Duration period, const CancelToken& token);

// What the portable build's updater is made with: the application
// context's version and updater rules, the entry's verification key (empty:
// none), the program file as it was at start-up (the file an install
// replaces) and an extra certificate authority (tests; empty: none). The
// program and the command harness both make their updater from this.
update::PortableConfig portable_updater_config(const context::AppContext& context, std::string key,
                                               std::filesystem::path program_file,
                                               std::string extra_ca_file = {});

}  // namespace updates
}  // namespace korvane::app
