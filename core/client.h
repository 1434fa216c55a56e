// Api: the client of the Korvane service's JSON-over-HTTP API. It holds the
// service's base URL, one HTTP transport with its connection pool, this
// computer's device key and the current sign-in session, and offers one
// operation per endpoint. Every exchange goes through `Api::send`, which maps
// transport failures and the gateway statuses 502-504 to CoreError::Offline
// and the service's error answers to CoreError::Service; `read_answer`
// decodes a JSON answer into its record. Signed-in calls run through
// `Api::authorized`: the current bearer token, or a sign-in by challenge when
// there is none, and one more sign-in and one more attempt when the service
// answers 401 "session_expired" or "unauthorized".
//
// Ownership: the launcher builds one Api and shares it (std::shared_ptr) with
// every task that calls the service; the account layer may build a short-
// lived second one. Thread safety: every member may be called from any
// thread at any time. The device key and the session sit under two
// independent locks, each held only to copy, replace or sign, never across a
// network wait. A `Response` belongs to the thread that reads it.
//
// Secrets: tokens travel only in Authorization headers marked sensitive;
// they are never put into an error text. A URL named by the service
// (`manifest_url`) is used only as path segments under the base URL, so the
// token goes nowhere but the configured service.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/url.h"
#include "platform/http.h"
#include "proto/error.h"
#include "proto/json.h"
#include "proto/keys.h"
#include "proto/records.h"

namespace korvane {

using http::CancelCheck;

// A cancel check that follows a token (for `Api::blob` and friends).
CancelCheck cancel_check(const CancelToken& token);

// CoreError::Offline with the transport failure's one-line text, or
// CoreError::Cancelled when the request was cancelled.
CoreError offline_error(const http::Failure& failure);
// CoreError::Service with error "bad_response".
CoreError bad_response(uint16_t status, std::string message);

// An answer of the service (status 200-299 or 304) whose body has not been
// read yet. Body failures become CoreError::Offline (or Cancelled).
class Response {
 public:
  explicit Response(http::Answer answer) : answer_(std::move(answer)) {}

  uint16_t status() const { return answer_.status(); }
  std::optional<std::string_view> header(std::string_view name) const { return answer_.header(name); }
  std::optional<uint64_t> content_length() const { return answer_.content_length(); }

  // The next piece of the body, empty once it is complete; valid until the
  // next call.
  Result<std::span<const uint8_t>> next_chunk();
  // Hands every piece to `sink` as it arrives; the sink's error stops the
  // transfer and is answered as it is.
  Status stream_to(const std::function<Status(std::span<const uint8_t>)>& sink);
  // The whole body, up to http::kDefaultBodyCap bytes (more is an Offline
  // error, like any unreadable body).
  Result<std::string> read_all();

  http::Answer& transport() { return answer_; }

 private:
  http::Answer answer_;
};

// Reads the whole body of `response` and decodes it as a `T`; a body that
// does not decode is "bad_response" with "unexpected answer from the
// service: " and the JSON reader's text.
template <typename T>
Result<T> read_answer(Response& response) {
  const uint16_t status = response.status();
  auto body = response.read_all();
  if (!body) return fail(std::move(body.error()));
  auto parsed = json::from_json<T>(*body);
  if (!parsed) {
    return fail(bad_response(status, "unexpected answer from the service: " + parsed.error().text()));
  }
  return std::move(*parsed);
}

// One attempt of a signed-in request, built from the bearer token.
using RequestBuilder = std::function<http::Request(const std::string& token)>;

// The request with the header Authorization "Bearer {token}", marked sensitive.
http::Request add_bearer(http::Request request, std::string_view token);

// The request builders of signed-in calls; each attempt gets a complete new
// request (the body written or copied again).
RequestBuilder bearer_request(http::Method method, Url url);
RequestBuilder catalog_request(Url url, std::optional<std::string> etag);
RequestBuilder picture_upload_request(Url url, std::string image);
RequestBuilder blob_request(Url url, uint64_t offset);
template <typename T>
RequestBuilder bearer_json_request(http::Method method, Url url, T body) {
  return [method, url = std::move(url), body = std::move(body)](const std::string& token) {
    http::Request request;
    request.method = method;
    request.url = url.href();
    request.body = json::to_json(body);
    request.add_header("Content-Type", "application/json");
    return add_bearer(std::move(request), token);
  };
}

// What a challenge sign-in step hands on: the nonce and its signature.
struct Proof {
  std::string nonce;
  std::string signature;
};

// The answer of `Api::catalog`.
struct CatalogFetch {
  // 304: the catalog is unchanged; keep the cached one and its tag.
  bool unchanged = false;
  std::optional<Catalog> catalog;   // set unless unchanged
  std::optional<std::string> etag;  // the answer's ETag when it is valid header text
};

// A copy of `text` without its trailing '/' characters.
std::string trim_trailing_slashes(std::string_view text);

// True for an ETag value worth keeping: visible ASCII, spaces and tabs only.
bool is_storable_etag(std::string_view value);

class Api {
 private:
  struct Private {};

 public:
  // Checks the base URL (http or https, able to take path segments) and
  // builds the transport; touches no network. BadUrl carries `service_url`
  // unchanged.
  static Result<std::shared_ptr<Api>> create(std::string_view service_url, DeviceKey key,
                                             http::Settings settings = {});
  Api(Private, Url base, http::Client client, DeviceKey key);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // ---- URLs ----
  const Url& base() const { return base_; }
  Url url(std::initializer_list<std::string_view> segments) const;
  Url url(std::span<const std::string> segments) const;
  // The pieces of `path` split at every '/', empty ones included.
  Url url_for_path(std::string_view path) const;

  // ---- key and session ----
  std::string public_key() const;
  DeviceKey device_key() const;
  // Replaces the key, then (separately) clears the session.
  void set_device_key(DeviceKey key) const;
  std::optional<Session> session() const;
  void set_session(std::optional<Session> session) const;
  Session keep_session(Session session) const;
  // The current token while it is good for more than 60 s.
  std::optional<std::string> token() const;

  // ---- sending ----
  // Every request of this client, including those waiting for their answer
  // or reading a body, also stops once `close` was called.
  Result<Response> send(http::Request request) const;
  // The program is ending: requests in flight fail as cancelled (within the
  // transport's cancel poll) and new ones fail at once.
  void close() const { closing_.cancel(); }
  // Signs the nonce of a fresh challenge for `purpose`.
  Result<Proof> challenge(SigningPurpose purpose, CancelCheck cancel = {}) const;
  // A POST of `body` as JSON without authorization, decoded as `T`.
  template <typename T, typename Body>
  Result<T> post_json(std::initializer_list<std::string_view> segments, const Body& body,
                      CancelCheck cancel = {}) const {
    http::Request request;
    request.method = http::Method::Post;
    request.url = url(segments).href();
    request.body = json::to_json(body);
    request.add_header("Content-Type", "application/json");
    request.cancelled = std::move(cancel);
    auto response = send(std::move(request));
    if (!response) return fail(std::move(response.error()));
    return read_answer<T>(*response);
  }
  // Sign-in by challenge; the new session becomes the current one.
  Result<Session> login(CancelCheck cancel = {}) const;
  // A signed-in call: token or sign-in, send, one re-login on 401
  // "session_expired"/"unauthorized". The answer comes back unread.
  Result<Response> authorized(const RequestBuilder& builder, CancelCheck cancel = {}) const;

  // ---- endpoints ----
  Result<CodeInfo> check_code(std::string_view code) const;
  Result<UsernameCheck> check_username(std::string_view name,
                                       std::optional<std::string_view> invite) const;
  // POST v1/profiles (the endpoint `register`; the word is reserved in C++).
  Result<Session> register_profile(std::string_view invite, std::string_view username,
                                   std::string_view device_name) const;
  // POST v1/devices/{mode} with a proof for `purpose`.
  Result<Session> link_device(std::string_view code, std::string_view device_name,
                              std::string_view mode, SigningPurpose purpose) const;
  Result<Session> link(std::string_view code, std::string_view device_name) const;
  Result<Session> recover(std::string_view code, std::string_view device_name) const;
  Result<Me> me() const;
  Result<Me> update_me(const ProfileUpdate& update) const;
  Result<PictureSet> set_picture(std::string_view image) const;
  Status clear_picture() const;
  Result<IssuedCode> create_link_code() const;
  Status remove_device(int64_t id) const;
  Result<TicketResponse> ticket(std::string_view game) const;
  Result<CatalogFetch> catalog(std::optional<std::string> etag) const;
  Result<SignedManifest> manifest(std::string_view manifest_url, CancelCheck cancel = {}) const;
  // GET v1/blobs/{id}, with "Range: bytes={offset}-" when offset > 0. The
  // answer's body is unread; `cancel` also governs reading it. A 416 comes
  // back as CoreError::Service with status 416.
  Result<Response> blob(std::string_view id, uint64_t offset, CancelCheck cancel = {}) const;
  Result<std::string> asset(std::string_view name) const;
  Result<std::string> picture(std::string_view id) const;

 private:
  template <typename T>
  Result<T> signed_json(http::Method method, std::initializer_list<std::string_view> segments) const;
  template <typename T, typename Body>
  Result<T> signed_json_with_body(http::Method method, std::initializer_list<std::string_view> segments,
                                  const Body& body) const;
  Result<std::string> signed_bytes(Url url) const;

  const Url base_;
  const http::Client client_;
  const CancelToken closing_;
  // Shared by reference: the key and the session change behind their locks.
  mutable std::mutex key_mutex_;
  mutable DeviceKey key_;
  mutable std::mutex session_mutex_;
  mutable std::optional<Session> session_;
};

}  // namespace korvane
