// Every record that crosses the service, the data files and the user
// interface, each declared once with its JSON form: the service's answers,
// the catalog and signed manifests, the request bodies, the stored files
// (settings.json, installs.json, catalog.json, state.json, staging.json,
// session files) and what the page receives (`LauncherEvent`,
// `AccountState`, `GameStatus`, `QueueState`).
//
// Read any of them with `json::from_json<T>(text)` (or `json::from_value`),
// write with `json::to_json` (compact), `json::to_pretty_json`, or
// `json::write` for the records that hold a folder path (whose writing fails
// when the path is not valid UTF-8). Files go through proto/json_file.h.
//
// All records are plain values that own their contents; a copy is a deep
// copy. No record is shared between threads without the owner's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "proto/error.h"
#include "proto/json.h"
#include "proto/variant_access.h"
#include "proto/manifest.h"

namespace korvane {

using json::Absent;
using json::field;

// ---- answers of the service ----

struct Challenge {
  std::string nonce;
  int64_t expires_in = 0;

  bool operator==(const Challenge&) const = default;
  static constexpr std::string_view json_name = "Challenge";
  static constexpr auto json_fields() {
    return std::tuple{field("nonce", &Challenge::nonce), field("expires_in", &Challenge::expires_in)};
  }
};

struct Session {
  std::string token;
  int64_t expires_at = 0;
  std::string uid;

  bool operator==(const Session&) const = default;
  static constexpr std::string_view json_name = "Session";
  static constexpr auto json_fields() {
    return std::tuple{field("token", &Session::token), field("expires_at", &Session::expires_at),
                      field("uid", &Session::uid)};
  }
};

struct CodeInfo {
  std::string kind;
  bool usable = false;

  bool operator==(const CodeInfo&) const = default;
  static constexpr std::string_view json_name = "CodeInfo";
  static constexpr auto json_fields() {
    return std::tuple{field("kind", &CodeInfo::kind), field("usable", &CodeInfo::usable)};
  }
};

struct ErrorBody {
  std::string error;
  std::string message;

  bool operator==(const ErrorBody&) const = default;
  static constexpr std::string_view json_name = "ErrorBody";
  static constexpr auto json_fields() {
    return std::tuple{field("error", &ErrorBody::error), field("message", &ErrorBody::message)};
  }
};

struct UsernameCheck {
  bool available = false;
  // In a list it must be present (null for none).
  std::optional<std::string> reason;

  bool operator==(const UsernameCheck&) const = default;
  static constexpr std::string_view json_name = "UsernameCheck";
  static constexpr auto json_fields() {
    return std::tuple{field("available", &UsernameCheck::available),
                      field("reason", &UsernameCheck::reason)};
  }
};

struct Profile {
  std::string uid;
  std::string username;
  // Empty when the profile has no picture.
  std::string picture;

  bool operator==(const Profile&) const = default;
  static constexpr std::string_view json_name = "Profile";
  static constexpr auto json_fields() {
    return std::tuple{field("uid", &Profile::uid), field("username", &Profile::username),
                      field("picture", &Profile::picture)};
  }
};

struct Device {
  int64_t id = 0;
  std::string name;
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  bool current = false;

  bool operator==(const Device&) const = default;
  static constexpr std::string_view json_name = "Device";
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Device::id), field("name", &Device::name),
                      field("created_at", &Device::created_at),
                      field("last_seen_at", &Device::last_seen_at), field("current", &Device::current)};
  }
};

struct Me {
  Profile profile;
  std::vector<Device> devices;

  bool operator==(const Me&) const = default;
  static constexpr std::string_view json_name = "Me";
  static constexpr auto json_fields() {
    return std::tuple{field("profile", &Me::profile), field("devices", &Me::devices)};
  }
};

struct IssuedCode {
  std::string code;
  int64_t expires_at = 0;

  bool operator==(const IssuedCode&) const = default;
  static constexpr std::string_view json_name = "IssuedCode";
  static constexpr auto json_fields() {
    return std::tuple{field("code", &IssuedCode::code), field("expires_at", &IssuedCode::expires_at)};
  }
};

struct PictureSet {
  std::string picture;

  bool operator==(const PictureSet&) const = default;
  static constexpr std::string_view json_name = "PictureSet";
  static constexpr auto json_fields() { return std::tuple{field("picture", &PictureSet::picture)}; }
};

struct TicketResponse {
  std::string ticket;
  int64_t expires_at = 0;

  bool operator==(const TicketResponse&) const = default;
  static constexpr std::string_view json_name = "TicketResponse";
  static constexpr auto json_fields() {
    return std::tuple{field("ticket", &TicketResponse::ticket),
                      field("expires_at", &TicketResponse::expires_at)};
  }
};

// ---- catalog and builds ----

struct Build {
  std::string version;
  uint64_t size = 0;
  // A path relative to the service's base URL, split at "/" into segments.
  std::string manifest_url;

  bool operator==(const Build&) const = default;
  static constexpr std::string_view json_name = "Build";
  static constexpr auto json_fields() {
    return std::tuple{field("version", &Build::version), field("size", &Build::size),
                      field("manifest_url", &Build::manifest_url)};
  }
};

// At most one build per platform, in platform order. Read in two steps: the
// object's members are held as their text first, checked for syntax only (of
// a repeated name the later one), then the entries named after a known
// platform are read as builds in byte order of their names; other names are
// dropped whatever they hold.
using Builds = std::map<Platform, Build>;

namespace json {
template <>
struct Codec<Builds> {
  static bool read(Reader& r, Builds& out);
  static bool write(Writer& w, const Builds& value);
};
}  // namespace json

struct Game {
  std::string id;
  std::string title;
  std::string description;
  int64_t sort = 0;
  std::string cover;
  std::string banner;
  std::string icon;
  Builds builds;

  // The build for `platform`, or null.
  const Build* build(Platform platform) const {
    const auto it = builds.find(platform);
    return it == builds.end() ? nullptr : &it->second;
  }

  bool operator==(const Game&) const = default;
  static constexpr std::string_view json_name = "Game";
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Game::id),         field("title", &Game::title),
                      field("description", &Game::description), field("sort", &Game::sort),
                      field("cover", &Game::cover),   field("banner", &Game::banner),
                      field("icon", &Game::icon),     field("builds", &Game::builds)};
  }
};

struct Catalog {
  std::vector<Game> games;

  bool operator==(const Catalog&) const = default;
  static constexpr std::string_view json_name = "Catalog";
  static constexpr auto json_fields() { return std::tuple{field("games", &Catalog::games)}; }
};

struct SignedManifest {
  // The manifest's JSON text exactly as signed and delivered; kept and
  // stored as this text, never rebuilt from a parsed manifest, so that its
  // signature can be checked again over the same bytes.
  std::string manifest;
  std::string signature;
  std::string notes;
  int64_t published_at = 0;

  bool operator==(const SignedManifest&) const = default;
  static constexpr std::string_view json_name = "SignedManifest";
  static constexpr auto json_fields() {
    return std::tuple{field("manifest", &SignedManifest::manifest),
                      field("signature", &SignedManifest::signature),
                      field("notes", &SignedManifest::notes),
                      field("published_at", &SignedManifest::published_at)};
  }
};

// ---- request bodies (written compactly, never read back) ----

struct LoginRequest {
  std::string public_key;
  std::string nonce;
  std::string signature;

  static constexpr std::string_view json_name = "LoginRequest";
  static constexpr auto json_fields() {
    return std::tuple{field("public_key", &LoginRequest::public_key),
                      field("nonce", &LoginRequest::nonce), field("signature", &LoginRequest::signature)};
  }
};

struct RegisterRequest {
  std::string code;
  std::string username;
  std::string public_key;
  std::string device_name;
  std::string nonce;
  std::string signature;

  static constexpr std::string_view json_name = "RegisterRequest";
  static constexpr auto json_fields() {
    using R = RegisterRequest;
    return std::tuple{field("code", &R::code),         field("username", &R::username),
                      field("public_key", &R::public_key), field("device_name", &R::device_name),
                      field("nonce", &R::nonce),       field("signature", &R::signature)};
  }
};

// Sent to link a device and to recover a profile alike.
struct LinkRequest {
  std::string code;
  std::string public_key;
  std::string device_name;
  std::string nonce;
  std::string signature;

  static constexpr std::string_view json_name = "LinkRequest";
  static constexpr auto json_fields() {
    using R = LinkRequest;
    return std::tuple{field("code", &R::code), field("public_key", &R::public_key),
                      field("device_name", &R::device_name), field("nonce", &R::nonce),
                      field("signature", &R::signature)};
  }
};

struct ProfileUpdate {
  std::optional<std::string> username;
  std::optional<std::string> device_name;

  static constexpr std::string_view json_name = "ProfileUpdate";
  static constexpr auto json_fields() {
    return std::tuple{field("username", &ProfileUpdate::username),
                      field("device_name", &ProfileUpdate::device_name)};
  }
};

struct TicketRequest {
  std::string game;

  static constexpr std::string_view json_name = "TicketRequest";
  static constexpr auto json_fields() { return std::tuple{field("game", &TicketRequest::game)}; }
};

// ---- stored records ----

// settings.json; every field has a value when absent, so {} and [] read as
// the defaults.
struct Settings {
  // None: the launcher's default library folder.
  std::optional<std::filesystem::path> library;
  bool auto_update = true;
  bool close_to_tray = true;
  bool autostart = false;

  bool operator==(const Settings&) const = default;
  static constexpr std::string_view json_name = "Settings";
  static constexpr auto json_fields() {
    return std::tuple{field("library", &Settings::library, Absent::defaulted),
                      field("auto_update", &Settings::auto_update, Absent::defaulted),
                      field("close_to_tray", &Settings::close_to_tray, Absent::defaulted),
                      field("autostart", &Settings::autostart, Absent::defaulted)};
  }
};

// installs.json: game id -> the library folder it was installed into. Read
// only as an object (the later of a repeated id wins), written in byte order
// of the ids.
using Installs = std::map<std::string, std::filesystem::path>;

struct CachedCatalog {
  // In a list it must be present (null for none).
  std::optional<std::string> etag;
  Catalog catalog;

  bool operator==(const CachedCatalog&) const = default;
  static constexpr std::string_view json_name = "CachedCatalog";
  static constexpr auto json_fields() {
    return std::tuple{field("etag", &CachedCatalog::etag), field("catalog", &CachedCatalog::catalog)};
  }
};

struct Running {
  uint32_t pid = 0;
  // Seconds since 1970 as the process table gives it; 0 when unknown.
  uint64_t process_start = 0;
  int64_t started_at = 0;
  int64_t seen_at = 0;

  bool operator==(const Running&) const = default;
  static constexpr std::string_view json_name = "Running";
  static constexpr auto json_fields() {
    return std::tuple{field("pid", &Running::pid), field("process_start", &Running::process_start),
                      field("started_at", &Running::started_at), field("seen_at", &Running::seen_at)};
  }
};

// The members of state.json, for GameState and GameStatePlay.
template <typename G>
constexpr auto game_state_fields() {
  return std::tuple{field("game", &G::game),
                    field("version", &G::version),
                    field("build", &G::build),
                    field("installed_at", &G::installed_at),
                    field("playtime", &G::playtime, Absent::defaulted),
                    field("last_played", &G::last_played, Absent::defaulted),
                    field("running", &G::running, Absent::defaulted)};
}

// state.json of an install folder.
struct GameState {
  std::string game;
  std::string version;
  SignedManifest build;
  int64_t installed_at = 0;
  int64_t playtime = 0;
  std::optional<int64_t> last_played;
  std::optional<Running> running;

  // The installed build's manifest, parsed and validated from the stored
  // text (parse_installed_manifest).
  Result<Manifest> manifest() const;

  bool operator==(const GameState&) const = default;
  static constexpr std::string_view json_name = "GameState";
  static constexpr auto json_fields() { return game_state_fields<GameState>(); }
};

// The members of state.json that the switch to a new build carries over,
// read by the rules of GameState (the same members required) but without
// keeping its build: the installed build's manifest text is megabytes for a
// large build, and it was held beside the staged build's while the new
// state.json was written.
struct GameStatePlay {
  std::string game;
  std::string version;
  json::Skipped build;
  int64_t installed_at = 0;
  int64_t playtime = 0;
  std::optional<int64_t> last_played;
  std::optional<Running> running;

  static constexpr std::string_view json_name = "GameState";
  static constexpr auto json_fields() { return game_state_fields<GameStatePlay>(); }
};

// staging.json of an install folder.
struct Staged {
  std::string version;
  SignedManifest build;
  bool complete = false;

  bool operator==(const Staged&) const = default;
  static constexpr std::string_view json_name = "Staged";
  static constexpr auto json_fields() {
    return std::tuple{field("version", &Staged::version), field("build", &Staged::build),
                      field("complete", &Staged::complete)};
  }
};

// The file handed to a started game (found through KORVANE_SESSION).
struct SessionFile {
  uint32_t format = 1;
  std::string game;
  std::string service;
  Profile user;
  std::string picture_file;
  std::string ticket;
  int64_t ticket_expires = 0;

  bool operator==(const SessionFile&) const = default;
  static constexpr std::string_view json_name = "SessionFile";
  static constexpr auto json_fields() {
    using S = SessionFile;
    return std::tuple{field("format", &S::format),         field("game", &S::game),
                      field("service", &S::service),       field("user", &S::user),
                      field("picture_file", &S::picture_file), field("ticket", &S::ticket),
                      field("ticket_expires", &S::ticket_expires)};
  }
};

// ---- records for the page (written compactly, never read) ----

#define KORVANE_JSON_TAG(Type, tag)                            \
  static constexpr std::string_view json_tag = tag;            \
  static constexpr std::string_view json_name = #Type;         \
  bool operator==(const Type&) const = default

// A published change, tagged by "event".
struct LauncherEvent : VariantAccess<LauncherEvent> {
  struct Account {
    KORVANE_JSON_TAG(Account, "account");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Catalog {
    KORVANE_JSON_TAG(Catalog, "catalog");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Queue {
    KORVANE_JSON_TAG(Queue, "queue");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Progress {
    std::string game;
    uint64_t done = 0;
    uint64_t total = 0;
    KORVANE_JSON_TAG(Progress, "progress");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &Progress::game), field("done", &Progress::done),
                        field("total", &Progress::total)};
    }
  };
  struct Ready {
    std::string game;
    std::string version;
    KORVANE_JSON_TAG(Ready, "ready");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &Ready::game), field("version", &Ready::version)};
    }
  };
  struct Installed {
    std::string game;
    std::string version;
    KORVANE_JSON_TAG(Installed, "installed");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &Installed::game), field("version", &Installed::version)};
    }
  };
  struct Uninstalled {
    std::string game;
    KORVANE_JSON_TAG(Uninstalled, "uninstalled");
    static constexpr auto json_fields() { return std::tuple{field("game", &Uninstalled::game)}; }
  };
  struct Failed {
    std::string game;
    // The display text of the CoreError.
    std::string error;
    KORVANE_JSON_TAG(Failed, "failed");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &Failed::game), field("error", &Failed::error)};
    }
  };
  struct DiskFull {
    std::string game;
    std::string message;
    KORVANE_JSON_TAG(DiskFull, "disk_full");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &DiskFull::game), field("message", &DiskFull::message)};
    }
  };
  struct Offline {
    KORVANE_JSON_TAG(Offline, "offline");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Online {
    KORVANE_JSON_TAG(Online, "online");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Started {
    std::string game;
    KORVANE_JSON_TAG(Started, "started");
    static constexpr auto json_fields() { return std::tuple{field("game", &Started::game)}; }
  };
  struct Exited {
    std::string game;
    // Seconds played in that session.
    int64_t played = 0;
    KORVANE_JSON_TAG(Exited, "exited");
    static constexpr auto json_fields() {
      return std::tuple{field("game", &Exited::game), field("played", &Exited::played)};
    }
  };

  using Value = std::variant<Account, Catalog, Queue, Progress, Ready, Installed, Uninstalled,
                             Failed, DiskFull, Offline, Online, Started, Exited>;
  static constexpr std::string_view json_tag_field = "event";

  LauncherEvent() = default;
  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  LauncherEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  bool operator==(const LauncherEvent&) const = default;

  Value value;
};

// The account as the page sees it, tagged by "state".
struct AccountState : VariantAccess<AccountState> {
  struct Unknown {
    KORVANE_JSON_TAG(Unknown, "unknown");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct NoProfile {
    KORVANE_JSON_TAG(NoProfile, "no_profile");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct SignedIn {
    Profile profile;
    KORVANE_JSON_TAG(SignedIn, "signed_in");
    static constexpr auto json_fields() { return std::tuple{field("profile", &SignedIn::profile)}; }
  };
  struct Removed {
    KORVANE_JSON_TAG(Removed, "removed");
    static constexpr auto json_fields() { return std::tuple{}; }
  };
  struct Banned {
    KORVANE_JSON_TAG(Banned, "banned");
    static constexpr auto json_fields() { return std::tuple{}; }
  };

  using Value = std::variant<Unknown, NoProfile, SignedIn, Removed, Banned>;
  static constexpr std::string_view json_tag_field = "state";

  AccountState() = default;
  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  AccountState(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  bool operator==(const AccountState&) const = default;

  Value value;
};

#undef KORVANE_JSON_TAG

struct InstalledGame {
  std::string version;
  uint64_t size = 0;
  int64_t installed_at = 0;
  int64_t playtime = 0;
  std::optional<int64_t> last_played;
  // The installed version's folder; must be valid UTF-8 to be written.
  std::filesystem::path folder;
  std::string notes;

  bool operator==(const InstalledGame&) const = default;
  static constexpr std::string_view json_name = "InstalledGame";
  static constexpr auto json_fields() {
    using I = InstalledGame;
    return std::tuple{field("version", &I::version),     field("size", &I::size),
                      field("installed_at", &I::installed_at), field("playtime", &I::playtime),
                      field("last_played", &I::last_played), field("folder", &I::folder),
                      field("notes", &I::notes)};
  }
};

struct GameStatus {
  std::optional<InstalledGame> installed;
  std::optional<std::string> latest;
  bool queued = false;
  // [done, total] bytes of the game's running job.
  std::optional<std::pair<uint64_t, uint64_t>> progress;
  std::optional<std::string> ready;
  bool running = false;
  std::optional<std::string> unverified;

  bool operator==(const GameStatus&) const = default;
  static constexpr std::string_view json_name = "GameStatus";
  static constexpr auto json_fields() {
    using S = GameStatus;
    return std::tuple{field("installed", &S::installed), field("latest", &S::latest),
                      field("queued", &S::queued),       field("progress", &S::progress),
                      field("ready", &S::ready),         field("running", &S::running),
                      field("unverified", &S::unverified)};
  }
};

struct QueueState {
  std::vector<std::string> games;
  bool paused = false;

  bool operator==(const QueueState&) const = default;
  static constexpr std::string_view json_name = "QueueState";
  static constexpr auto json_fields() {
    return std::tuple{field("games", &QueueState::games), field("paused", &QueueState::paused)};
  }
};

}  // namespace korvane
