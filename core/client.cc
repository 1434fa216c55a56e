/*
 * Carries out the program's calls to the service: it builds URLs and requests, logs the device in,
 * and turns answers into typed values or CoreErrors. Calls that need a session go through
 * authorized(), which uses the kept token or logs in first, and repeats the request once after a
 * new login if the service refuses the session. For that reason a request is described by a
 * builder, a function from a token to a request, which can run twice. Logging in, registering and
 * linking share one pattern: fetch a nonce, sign it with the device key, post the proof and keep
 * the session that comes back. The key and the session have a mutex each, and neither is held
 * while a request is under way.
 */
#include "core/client.h"

#include <fmt/format.h>

#include "proto/time.h"

namespace korvane {
namespace {

// Only these two codes on a 401 lead to a new login in authorized(). Other errors, including a 401
// with another code, go to the caller as they are.
bool is_relogin_error(const CoreError& error) {
  const auto* service = error.as<CoreError::Service>();
  return service != nullptr && service->status == 401 &&
         (service->error == "session_expired" || service->error == "unauthorized");
}

http::Request plain_request(http::Method method, const Url& url) {
  http::Request request;
  request.method = method;
  request.url = url.href();
  return request;
}

}  // namespace

// The token is captured by copy, so the check does not depend on the caller's reference staying
// alive.
CancelCheck cancel_check(const CancelToken& token) {
  return [token] { return token.is_cancelled(); };
}

// Cancellation is kept apart from other transport failures, because Launcher::refresh_catalog()
// counts Offline errors towards its retry delay and a cancelled request must not lengthen it.
CoreError offline_error(const http::Failure& failure) {
  if (failure.step == http::Step::Cancelled) return CoreError::Cancelled{};
  return CoreError::Offline{failure.text()};
}

// An error in the service's form but made here, for an answer whose body does not say what went
// wrong in the expected way.
CoreError bad_response(uint16_t status, std::string message) {
  return CoreError::Service{status, "bad_response", std::move(message)};
}

// ---- Response --------------------------------------------------------------

Result<std::span<const uint8_t>> Response::next_chunk() {
  auto chunk = answer_.next_chunk();
  if (!chunk) return fail(offline_error(chunk.error()));
  return *chunk;
}

// An empty chunk marks the end of the body. The first failure, from the transfer or from the sink,
// ends the loop; what the sink already took is not undone.
Status Response::stream_to(const std::function<Status(std::span<const uint8_t>)>& sink) {
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return fail(std::move(chunk.error()));
    if (chunk->empty()) return {};
    if (auto written = sink(*chunk); !written) return written;
  }
}

Result<std::string> Response::read_all() {
  // The body is held in memory under a size cap. Large content belongs in stream_to(), which
  // passes it on piece by piece.
  auto body = answer_.read_all(http::kDefaultBodyCap);
  if (!body) return fail(offline_error(body.error()));
  return std::move(*body);
}

// ---- request builders --------------------------------------------------------

http::Request add_bearer(http::Request request, std::string_view token) {
  request.add_header("Authorization", fmt::format("Bearer {}", token), true);
  return request;
}

// The closure owns the method and the URL and does not change them, so authorized() can call it
// again with another token.
RequestBuilder bearer_request(http::Method method, Url url) {
  return [method, url = std::move(url)](const std::string& token) {
    return add_bearer(plain_request(method, url), token);
  };
}

RequestBuilder catalog_request(Url url, std::optional<std::string> etag) {
  return [url = std::move(url), etag = std::move(etag)](const std::string& token) {
    http::Request request = add_bearer(plain_request(http::Method::Get, url), token);
    // Without a tag the request is unconditional and asks for the whole catalog.
    if (etag) request.add_header("If-None-Match", *etag);
    return request;
  };
}

RequestBuilder picture_upload_request(Url url, std::string image) {
  return [url = std::move(url), image = std::move(image)](const std::string& token) {
    http::Request request = add_bearer(plain_request(http::Method::Put, url), token);
    // Copied rather than given away, since a second attempt after a new login has to send the same
    // image.
    request.body = image;
    return request;
  };
}

RequestBuilder blob_request(Url url, uint64_t offset) {
  return [url = std::move(url), offset](const std::string& token) {
    http::Request request = add_bearer(plain_request(http::Method::Get, url), token);
    // An offset of 1000 gives "bytes=1000-", everything from byte 1000 to the end. Zero sends no
    // Range at all, so a fresh download is an ordinary request.
    if (offset != 0) request.add_header("Range", fmt::format("bytes={}-", offset));
    return request;
  };
}

// "a//" becomes "a", and text made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Accepts tab and the printable ASCII range 0x20 to 0x7E, as the tag is later sent back in a
// request header. DEL, other control characters and bytes above ASCII are refused; an empty value
// passes.
bool is_storable_etag(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed, which would make bytes from 0x80 up negative; the cast gives the
    // comparison the same meaning on each platform.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// ---- construction, URLs, key and session ---------------------------------------

Result<std::shared_ptr<Api>> Api::create(std::string_view service_url, DeviceKey key,
                                         http::Settings settings) {
  // Url only parses http and https, whose paths always take segments.
  auto base = Url::parse(service_url);
  if (!base) return fail(CoreError::BadUrl{std::string(service_url)});
  auto client = http::Client::create(settings);
  if (!client) return fail(CoreError::Offline{client.error().text()});
  return std::make_shared<Api>(Private{}, std::move(*base), std::move(*client), std::move(key));
}

// The Private argument lets std::make_shared call the constructor while create(), which can report
// failure, remains the way to obtain an Api.
Api::Api(Private, Url base, http::Client client, DeviceKey key)
    : base_(std::move(base)), client_(std::move(client)), key_(std::move(key)) {}

// Works on a copy of the base, so a path prefix in the service URL is kept in front of the
// segments.
Url Api::url(std::initializer_list<std::string_view> segments) const {
  Url out = base_;
  for (auto segment : segments) out.push_segment(segment);
  return out;
}

Url Api::url(std::span<const std::string> segments) const {
  Url out = base_;
  for (const auto& segment : segments) out.push_segment(segment);
  return out;
}

// Splits at each slash, so "v1/builds/alpha" is pushed as three segments. Text without a slash is
// pushed whole, and a leading or doubled slash pushes an empty segment.
Url Api::url_for_path(std::string_view path) const {
  Url out = base_;
  while (true) {
    const size_t slash = path.find('/');
    out.push_segment(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string Api::public_key() const {
  std::lock_guard lock(key_mutex_);
  return key_.public_key_text();
}

// The caller gets a separate key rebuilt from the seed, while the member stays in place under its
// mutex.
DeviceKey Api::device_key() const {
  std::lock_guard lock(key_mutex_);
  return DeviceKey::from_seed(key_.seed());
}

// The session was granted to the old key, so it is dropped and the next authorized() call logs in
// with the new one. The key's lock is released before the session's is taken, so the two are not
// nested.
void Api::set_device_key(DeviceKey key) const {
  {
    std::lock_guard lock(key_mutex_);
    key_ = std::move(key);
  }
  set_session(std::nullopt);
}

std::optional<Session> Api::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void Api::set_session(std::optional<Session> session) const {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

// Stores one copy for later requests and hands the other to the caller.
Session Api::keep_session(Session session) const {
  set_session(session);
  return session;
}

// A token counts only while more than 60 seconds remain, so that it does not expire on the way.
// With the clock at 1000, an expiry of 1060 is already refused and 1061 is accepted. No result
// means that the caller has to log in.
std::optional<std::string> Api::token() const {
  const int64_t now = unix_now();
  std::lock_guard lock(session_mutex_);
  // `expires_at` comes from the service: compare without subtracting from it,
  // so an absurdly small value cannot overflow.
  if (!session_ || !(session_->expires_at > now + 60)) return std::nullopt;
  return session_->token;
}

// ---- sending -----------------------------------------------------------------

Result<Response> Api::send(http::Request request) const {
  // Once the Api is closing, no new request starts. The combined check below covers a request that
  // is already running.
  if (closing_.is_cancelled()) return fail(CoreError::Cancelled{});
  // The caller's own check is moved into the new one before the field is overwritten, so either
  // side can cancel. It may be empty, hence the test before the call.
  request.cancelled = [own = std::move(request.cancelled), closing = closing_] {
    return closing.is_cancelled() || (own && own());
  };
  auto answer = client_.send(std::move(request));
  if (!answer) return fail(offline_error(answer.error()));
  const uint16_t status = answer->status();
  // 304 passes as a success because catalog() reads it as "unchanged". A 206, the answer to a
  // Range request, is within the 2xx span.
  if ((status >= 200 && status <= 299) || status == 304) return Response(std::move(*answer));
  // These statuses come from a gateway that could not get an answer from the service, so they are
  // treated like a failed connection and their body is not read.
  if (status == 502 || status == 503 || status == 504) {
    return fail(CoreError::Offline{
        fmt::format("the service answered HTTP {} {}", status, http::canonical_reason(status))});
  }
  auto body = answer->read_all(http::kDefaultBodyCap);
  if (!body) return fail(offline_error(body.error()));
  // The service's own code is preserved here, which is_relogin_error() depends on. A body that
  // does not parse becomes bad_response with the status alone.
  if (auto error = json::from_json<ErrorBody>(*body)) {
    return fail(CoreError::Service{status, std::move(error->error), std::move(error->message)});
  }
  return fail(bad_response(status, fmt::format("the service answered HTTP {}", status)));
}

// Sent without a token, since it is a step towards getting one. The purpose goes into the
// signature along with the nonce, so each caller must name the action it is about to take.
Result<Proof> Api::challenge(SigningPurpose purpose, CancelCheck cancel) const {
  http::Request request = plain_request(http::Method::Post, url({"v1", "auth", "challenge"}));
  request.cancelled = std::move(cancel);
  auto response = send(std::move(request));
  if (!response) return fail(std::move(response.error()));
  auto challenge = read_answer<Challenge>(*response);
  if (!challenge) return fail(std::move(challenge.error()));
  std::string signature;
  {
    // Locked only for the signing, after the network round trip, so a slow service does not block
    // other users of the key.
    std::lock_guard lock(key_mutex_);
    signature = key_.sign(purpose, challenge->nonce);
  }
  return Proof{std::move(challenge->nonce), std::move(signature)};
}

Result<Session> Api::login(CancelCheck cancel) const {
  // The check is copied here and moved into the second request, so both halves of the login can be
  // cancelled.
  auto proof = challenge(SigningPurpose::Login, cancel);
  if (!proof) return fail(std::move(proof.error()));
  LoginRequest body{.public_key = public_key(),
                    .nonce = std::move(proof->nonce),
                    .signature = std::move(proof->signature)};
  auto session = post_json<Session>({"v1", "auth", "login"}, body, std::move(cancel));
  if (!session) return fail(std::move(session.error()));
  return keep_session(std::move(*session));
}

// Runs the builder's request with a valid token and gives the raw answer. A failed login ends the
// call with the login's error.
Result<Response> Api::authorized(const RequestBuilder& builder, CancelCheck cancel) const {
  auto attempt = [&](const std::string& token) {
    http::Request request = builder(token);
    // Copied, because the lambda may run a second time.
    request.cancelled = cancel;
    return send(std::move(request));
  };
  std::string token;
  if (auto current = this->token()) {
    token = std::move(*current);
  } else {
    auto session = login(cancel);
    if (!session) return fail(std::move(session.error()));
    token = std::move(session->token);
  }
  auto first = attempt(token);
  // Success and errors unrelated to the session return at once. The token may look valid by the
  // local clock and still have been ended by the service, which is the case handled below.
  if (first || !is_relogin_error(first.error())) return first;
  auto session = login(cancel);
  if (!session) return fail(std::move(session.error()));
  // The second result is final even if it is another 401, so a service that keeps refusing cannot
  // cause an endless loop.
  return attempt(session->token);
}

// Defined ahead of the endpoints below that use it. No cancel check is passed to authorized()
// here.
template <typename T>
Result<T> Api::signed_json(http::Method method, std::initializer_list<std::string_view> segments) const {
  auto response = authorized(bearer_request(method, url(segments)));
  if (!response) return fail(std::move(response.error()));
  return read_answer<T>(*response);
}

template <typename T, typename Body>
Result<T> Api::signed_json_with_body(http::Method method,
                                     std::initializer_list<std::string_view> segments,
                                     const Body& body) const {
  auto response = authorized(bearer_json_request(method, url(segments), body));
  if (!response) return fail(std::move(response.error()));
  return read_answer<T>(*response);
}

Result<std::string> Api::signed_bytes(Url target) const {
  auto response = authorized(bearer_request(http::Method::Get, std::move(target)));
  if (!response) return fail(std::move(response.error()));
  return response->read_all();
}

// ---- endpoints -----------------------------------------------------------------

Result<CodeInfo> Api::check_code(std::string_view code) const {
  // Sent without a session, so a code can be checked on a device that has no profile yet.
  auto response = send(plain_request(http::Method::Get, url({"v1", "codes", code})));
  if (!response) return fail(std::move(response.error()));
  return read_answer<CodeInfo>(*response);
}

// With an invite the code itself goes along in the query and no session is used, which suits
// someone still registering. Without one the question is asked under the session of an existing
// profile.
Result<UsernameCheck> Api::check_username(std::string_view name,
                                          std::optional<std::string_view> invite) const {
  Url target = url({"v1", "usernames", name});
  if (!invite) {
    auto response = authorized(bearer_request(http::Method::Get, std::move(target)));
    if (!response) return fail(std::move(response.error()));
    return read_answer<UsernameCheck>(*response);
  }
  target.append_query_pair("code", *invite);
  auto response = send(plain_request(http::Method::Get, target));
  if (!response) return fail(std::move(response.error()));
  return read_answer<UsernameCheck>(*response);
}

// The proof is signed for registering, and the session in the answer is kept, so the calls that
// follow need no separate login.
Result<Session> Api::register_profile(std::string_view invite, std::string_view username,
                                      std::string_view device_name) const {
  auto proof = challenge(SigningPurpose::Register);
  if (!proof) return fail(std::move(proof.error()));
  RegisterRequest body{.code = std::string(invite),
                       .username = std::string(username),
                       .public_key = public_key(),
                       .device_name = std::string(device_name),
                       .nonce = std::move(proof->nonce),
                       .signature = std::move(proof->signature)};
  auto session = post_json<Session>({"v1", "profiles"}, body);
  if (!session) return fail(std::move(session.error()));
  return keep_session(std::move(*session));
}

// The mode is the last path segment and the purpose is what the key signs. The two must be changed
// together, as link() and recover() do by passing matching pairs.
Result<Session> Api::link_device(std::string_view code, std::string_view device_name,
                                 std::string_view mode, SigningPurpose purpose) const {
  auto proof = challenge(purpose);
  if (!proof) return fail(std::move(proof.error()));
  LinkRequest body{.code = std::string(code),
                   .public_key = public_key(),
                   .device_name = std::string(device_name),
                   .nonce = std::move(proof->nonce),
                   .signature = std::move(proof->signature)};
  auto session = post_json<Session>({"v1", "devices", mode}, body);
  if (!session) return fail(std::move(session.error()));
  return keep_session(std::move(*session));
}

Result<Session> Api::link(std::string_view code, std::string_view device_name) const {
  return link_device(code, device_name, "link", SigningPurpose::Link);
}

Result<Session> Api::recover(std::string_view code, std::string_view device_name) const {
  return link_device(code, device_name, "recover", SigningPurpose::Recover);
}

Result<Me> Api::me() const { return signed_json<Me>(http::Method::Get, {"v1", "me"}); }

Result<Me> Api::update_me(const ProfileUpdate& update) const {
  return signed_json_with_body<Me>(http::Method::Patch, {"v1", "me"}, update);
}

Result<PictureSet> Api::set_picture(std::string_view image) const {
  auto response = authorized(picture_upload_request(url({"v1", "me", "picture"}), std::string(image)));
  if (!response) return fail(std::move(response.error()));
  return read_answer<PictureSet>(*response);
}

Status Api::clear_picture() const {
  // A success status is the whole result; the body is left unread.
  auto response = authorized(bearer_request(http::Method::Delete, url({"v1", "me", "picture"})));
  if (!response) return fail(std::move(response.error()));
  return {};
}

Result<IssuedCode> Api::create_link_code() const {
  return signed_json<IssuedCode>(http::Method::Post, {"v1", "me", "link-codes"});
}

Status Api::remove_device(int64_t id) const {
  const std::string id_text = std::to_string(id);
  auto response = authorized(bearer_request(http::Method::Delete, url({"v1", "me", "devices", id_text})));
  if (!response) return fail(std::move(response.error()));
  return {};
}

Result<TicketResponse> Api::ticket(std::string_view game) const {
  return signed_json_with_body<TicketResponse>(http::Method::Post, {"v1", "tickets"},
                                               TicketRequest{.game = std::string(game)});
}

Result<CatalogFetch> Api::catalog(std::optional<std::string> etag) const {
  auto response = authorized(catalog_request(url({"v1", "catalog"}), std::move(etag)));
  if (!response) return fail(std::move(response.error()));
  CatalogFetch fetched;
  // A 304 carries no catalog, so it has to be recognised before the body is parsed.
  if (response->status() == 304) {
    fetched.unchanged = true;
    return fetched;
  }
  // A tag that cannot be sent back is left out instead of failing the fetch. The catalog is still
  // used, and the next request asks for it whole.
  if (auto tag = response->header("etag"); tag && is_storable_etag(*tag)) fetched.etag = std::string(*tag);
  auto catalog = read_answer<Catalog>(*response);
  if (!catalog) return fail(std::move(catalog.error()));
  fetched.catalog = std::move(*catalog);
  return fetched;
}

Result<SignedManifest> Api::manifest(std::string_view manifest_url, CancelCheck cancel) const {
  // The manifest's path is appended to the base URL, so the request and its bearer token go to the
  // configured service.
  auto response = authorized(bearer_request(http::Method::Get, url_for_path(manifest_url)), std::move(cancel));
  if (!response) return fail(std::move(response.error()));
  return read_answer<SignedManifest>(*response);
}

// Returns with the body unread, for the caller to stream. Both 200 and 206 arrive here as
// successes, so after a non-zero offset the status tells whether the body starts at that offset or
// at the beginning.
Result<Response> Api::blob(std::string_view id, uint64_t offset, CancelCheck cancel) const {
  return authorized(blob_request(url({"v1", "blobs", id}), offset), std::move(cancel));
}

Result<std::string> Api::asset(std::string_view name) const {
  return signed_bytes(url({"v1", "assets", name}));
}

Result<std::string> Api::picture(std::string_view id) const {
  const std::string file = fmt::format("{}.png", id);
  // Pictures are fetched without a token, unlike assets, so showing one does not trigger a login.
  auto response = send(plain_request(http::Method::Get, url({"v1", "pictures", file})));
  if (!response) return fail(std::move(response.error()));
  return response->read_all();
}

}  // namespace korvane
