// FakeService: a real HTTP server on 127.0.0.1 that speaks the Korvane
// service API under /v1/, with the state a real service keeps (profiles,
// devices bound to public keys, invite/link/recovery codes, challenges,
// sessions, tickets, the catalog, build manifests, blobs, catalog assets and
// profile pictures). It checks requests the way the real service does: signed
// device proofs against the nonces it issued, bearer tokens, body shapes and
// content types, so a client bug shows up as a refused request.
//
// Tests own one instance each: `start()` binds an ephemeral port, the
// destructor stops the server and joins its threads. Faults can be injected
// per path (prefix) while the server runs, and every request is logged.
//
// Thread-safety: every public method may be called from any thread while the
// server runs; state, faults and the log each sit under their own lock.
//
// In a test:
//   FakeService fake;
//   ASSERT_TRUE(fake.start());                       // fake.base_url()
//   auto account = fake.add_account("alice", key.public_key_text());
//   std::string invite = fake.add_invite();
//   auto build = fake.publish({{"run.sh", "#!/bin/sh\n", true}},
//                             {.game = "demo", .version = "1.0", .exe = "run.sh"});
//   // trust fake.publisher_key().public_key_text()
//   fake.add_fault("/v1/blobs/", {.status = 503, .times = 2});
//   fake.requests("/v1/blobs/")[0].range();
//
// The service's clock is its own: `advance_clock(-7200)` with the default
// session lifetime hands out sessions that the client sees as already past
// while the service still accepts them; a lifetime under 60 s makes the
// client sign in before every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/codes.h"
#include "proto/error.h"
#include "tools/publish.h"

namespace korvane::tools {

// "invite", "link", "recover": the kind word of a `CodeInfo` answer.
std::string_view code_kind_word(CodeKind kind);

struct FakeProfile {
  std::string uid{};
  std::string username{};
  std::string picture{};  // picture id (SHA-256 of its bytes) or empty
  bool banned = false;
};

struct FakeDevice {
  int64_t id = 0;
  std::string uid{};
  std::string public_key{};  // base64url, 43 characters
  std::string name{};
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  bool revoked = false;
};

struct FakeCode {
  std::string text{};  // canonical form, "KRV-XXXX-XXXX"
  CodeKind kind = CodeKind::Invite;
  std::string uid{};       // the profile a link or recovery code belongs to
  int64_t expires_at = 0;  // 0: never
  bool used = false;
};

struct FakeAccount {
  std::string uid;
  int64_t device_id = 0;
};

struct FakeTicket {
  std::string ticket{};
  std::string game{};
  std::string uid{};
  int64_t expires_at = 0;
};

struct FakeBuild {
  std::string version{};
  uint64_t size = 0;
  std::string manifest_url{};
};

struct FakeGame {
  std::string id{};
  std::string title{};
  std::string description{};
  int64_t sort = 0;
  std::string cover{};
  std::string banner{};
  std::string icon{};
  // Keyed by platform name; written in the platform order linux-x86_64,
  // windows-x86_64, macos-universal, then any other name (tests may add
  // names the client must ignore).
  std::map<std::string, FakeBuild> builds{};
};

// A new program file of the launcher itself, as the update endpoint offers
// it to launchers of a lower version.
struct LauncherUpdate {
  std::string version{};               // a semantic version
  std::optional<std::string> notes{};  // none: the answer's "notes" is null
  std::string file{};                  // the program file's bytes
  std::string signature{};             // the text of its minisign signature file
};

// What a fault does to the requests it matches. Several effects combine.
struct Fault {
  // Non-zero: answer this status instead of running the endpoint (no state
  // changes). The body is `body` when set, else an ErrorBody {error, message}.
  int status = 0;
  std::string error = "injected";
  std::string message = "injected fault";
  std::optional<std::string> body{};
  std::string content_type = "application/json";
  // Wait this long before answering (the head is late).
  std::chrono::milliseconds stall{0};
  // Close the connection after this many bytes of the body (0: right after
  // the head). The head still announces the full length.
  std::optional<uint64_t> drop_after{};
  // Stop sending for `stall_body` once `stall_at` bytes of the body are out.
  std::optional<uint64_t> stall_at{};
  std::chrono::milliseconds stall_body{0};
  // Blobs: answer 200 with the whole blob whatever Range asked for.
  bool ignore_range = false;
  // Flip every bit of the body byte at this offset (offset in the body sent).
  std::optional<uint64_t> corrupt_at{};
  // Send the body at this many bytes per second (0: full speed).
  uint64_t rate = 0;
  // Apply to this many matching requests, then stand aside (-1: always).
  int times = -1;
};

struct FaultRule {
  std::string path{};    // request path as sent (percent-encoded), without query
  bool prefix = true;    // match every path that starts with `path`
  std::string method{};  // empty: any method
  Fault fault{};
};

struct LoggedRequest {
  std::string method{};
  std::string path{};   // as sent, percent-encoded, without the query
  std::string query{};  // without the "?"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int status = 0;
  uint64_t bytes_served = 0;  // body bytes written to the connection
  bool dropped = false;       // the body was cut off (fault or client gone)
  bool faulted = false;       // a fault rule matched

  // First value of a header, name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> authorization() const { return header("Authorization"); }
  std::optional<std::string> range() const { return header("Range"); }
  std::optional<std::string> if_none_match() const { return header("If-None-Match"); }
  std::optional<std::string> content_type() const { return header("Content-Type"); }
};

// A server certificate and its private key, PEM (make_test_tls in
// platform/test_ca.h makes them with an authority of their own).
struct TlsIdentity {
  std::string cert_pem{};
  std::string key_pem{};
};

struct FakeServiceOptions {
  // 0: an ephemeral port (tests); a person may ask for a fixed one.
  uint16_t port = 0;
  // The service lives under this path ("" or e.g. "/api"), as a service
  // behind a reverse proxy would.
  std::string base_path{};
  size_t threads = 16;
  // Idle keep-alive connections are closed after this; the destructor may
  // wait for it.
  std::chrono::seconds keep_alive{1};
  // Refuse a Content-Type on requests that carry no JSON body (the client
  // sends none there).
  bool strict_content_type = true;
  // Serve HTTPS with this certificate; none: plain HTTP.
  std::optional<TlsIdentity> tls{};
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own.
  Status start();
  void stop();
  uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS) followed by the base path.
  std::string base_url() const;

  // ---- clock and lifetimes (seconds) ----
  int64_t now() const;  // the service's clock: unix time plus an offset
  void advance_clock(int64_t seconds);
  void set_session_lifetime(int64_t seconds);    // default 3600
  void set_challenge_lifetime(int64_t seconds);  // default 300
  void set_ticket_lifetime(int64_t seconds);     // default 3600
  void set_link_code_lifetime(int64_t seconds);  // default 600
  void set_max_picture_size(size_t bytes);       // default 1 MiB

  // ---- accounts ----
  // A profile with no devices; answers its uid.
  std::string add_profile(std::string username);
  // Binds a device key to a profile directly; answers the device id.
  int64_t add_device(const std::string& uid, std::string public_key, std::string name);
  // A new code in canonical form. Link and recovery codes belong to `uid`.
  std::string add_code(CodeKind kind, std::string uid = {}, int64_t expires_at = 0);
  std::string add_invite() { return add_code(CodeKind::Invite); }
  // A profile with one device bound to `public_key`: a launcher holding that
  // key can sign in at once.
  FakeAccount add_account(std::string username, std::string public_key,
                          std::string device_name = "test device");
  // The profile, its devices, sessions and codes are gone: its tokens answer
  // "unauthorized", a sign-in with its keys "unknown_device".
  void delete_profile(const std::string& uid);
  void ban(const std::string& uid, bool banned = true);
  void revoke_device(int64_t device_id);
  // Every session issued so far answers "session_expired" from now on.
  void expire_sessions();
  // Forgets every session; their tokens answer "unauthorized".
  void drop_sessions();
  void set_username(const std::string& uid, std::string username);

  std::optional<FakeProfile> profile(const std::string& uid) const;
  std::optional<FakeProfile> profile_by_username(const std::string& username) const;
  std::optional<FakeDevice> device_by_key(const std::string& public_key) const;
  std::vector<FakeDevice> devices(const std::string& uid) const;  // revoked ones too
  std::optional<FakeCode> code(std::string_view text) const;      // any typed form
  std::vector<FakeCode> codes() const;
  std::vector<FakeTicket> tickets() const;
  size_t sessions_issued() const;
  // The raw bytes of a stored profile picture.
  std::optional<std::string> picture(const std::string& id) const;
  // Stores a picture as a profile's picture; answers its id.
  std::string set_picture(const std::string& uid, std::string bytes);

  // ---- catalog ----
  void put_game(FakeGame game);
  void remove_game(const std::string& id);
  std::optional<FakeGame> game(const std::string& id) const;
  // Serve this text as the catalog body instead of the one built from the
  // games (a malformed catalog, extra members...); nullopt to go back.
  void set_raw_catalog(std::optional<std::string> body);
  // The ETag header of catalog answers: nullopt (default) for a tag computed
  // from the body; an empty text to send no ETag at all; any other text is
  // sent as it is (and matched against If-None-Match as it is).
  void set_catalog_etag(std::optional<std::string> etag);
  // The ETag that a catalog answer carries now (empty when none is sent).
  std::string catalog_etag() const;
  std::string catalog_body() const;

  // Stores compressed bytes under a blob id. Blobs are named by the SHA-256
  // of their uncompressed content, so the caller names it.
  void put_blob(std::string id, std::string compressed);
  bool has_blob(const std::string& id) const;
  void remove_blob(const std::string& id);
  // Serves `body` (a SignedManifest answer) at `manifest_url`.
  void put_manifest(std::string manifest_url, std::string body);
  // Stores a catalog asset; answers its name "<sha256>.<ext>".
  std::string put_asset(std::string bytes, std::string_view ext = "png");

  // ---- publishing ----
  // The key this service's builds are signed with (generated per instance);
  // the launcher under test trusts `publisher_key().public_key_text()`.
  const PublisherKey& publisher_key() const;
  // Publishes files as a build with this service's key, stores its blobs and
  // manifest, and makes it the game's build for its platform (creating the
  // game with placeholder texts when it is not in the catalog yet).
  Result<PublishedBuild> publish(std::vector<BuildFile> files, PublishOptions options);
  // Adds an already published build (blobs, manifest, catalog entry).
  void add_build(const PublishedBuild& build);
  // Loads what `write_published` wrote into a store folder: its catalog's
  // games, the manifests they name and every blob.
  Status load_store(const std::filesystem::path& store);

  // ---- the launcher's own update ----
  // GET /v1/launcher/update/<target>/<arch>/<current_version> answers 204,
  // or for linux/x86_64 and a current version lower than the published one
  // 200 with {"version", "notes", "url", "signature"}; the url names
  // /v1/launcher/files/<version>/korvane, which serves the file. Neither
  // asks for a sign-in.
  void publish_launcher_update(LauncherUpdate update);
  void withdraw_launcher_update();

  // ---- faults ----
  int add_fault(FaultRule rule);
  int add_fault(std::string path_prefix, Fault fault) {
    return add_fault(FaultRule{std::move(path_prefix), true, {}, std::move(fault)});
  }
  void remove_fault(int id);
  void clear_faults();
  // Ends every stall and pause that is waiting now, as if its time were up
  // (a stalled service answering at last); later ones wait as they should.
  void release_stalls();
  size_t fault_hits(int id) const;

  // ---- request log ----
  std::vector<LoggedRequest> requests() const;
  // Requests whose path starts with `path_prefix` (and with that method).
  std::vector<LoggedRequest> requests(std::string_view path_prefix,
                                      std::string_view method = {}) const;
  size_t count(std::string_view path_prefix, std::string_view method = {}) const;
  void clear_log();
  // The most requests that were in flight at once (a request is in flight
  // from its arrival until its body is written).
  int max_in_flight() const;
  int in_flight() const;
  void reset_max_in_flight();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

// A PNG image of the given size in one colour (uncompressed deflate blocks):
// pictures for tests and the demo catalog, made at run time.
std::string make_png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

// The same for any picture: `rgb` holds `height` rows of `width` pixels, three
// bytes each, top row first. Any other number of bytes makes no picture (an
// empty text).
std::string make_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgb);

}  // namespace korvane::tools
