/*
 * Runs the client against a fake service on this machine and checks both ends of each exchange:
 * the result or error text the caller gets, and the requests the service logged. The fixtures
 * start the service, enter this test's device key as a device of "alice" and build an Api on the
 * service's base URL. A test then arranges a state or a fault, makes a call and reads the log,
 * which has to be cleared after any preparation that sent requests. Faults stay active until they
 * are removed or have used up their `times`, so a leftover one also hits later calls of the same
 * test.
 */
#include "core/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "platform/closed_port.h"
#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "proto/time.h"
#include "tools/fake_service.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using tools::Fault;
using tools::FakeService;
using tools::FakeServiceOptions;

std::string display(const CoreError& e) { return e.display(); }

// A service with one profile whose device is this test's key, and an Api on
// it with time-outs short enough for the stall cases, which stall far
// longer, and long enough for any answer of a loaded machine.
class ClientTest : public ::testing::Test {
 protected:
  // Only stores the options in the service; it is started in SetUp, where a failure can be
  // asserted. A derived fixture passes its own options through here.
  explicit ClientTest(FakeServiceOptions options = {}) : service_(std::move(options)) {}

  // The order matters: the base URL is read after the service has started, and the device is
  // entered with the public half of `key_` before an Api signs with that key, since a sign-in
  // needs a device the service knows.
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    uid_ = service_.add_profile("alice");
    device_id_ = service_.add_device(uid_, key_.public_key_text(), "desk (Linux)");
    auto api = Api::create(service_.base_url(), key_, kSettings);
    ASSERT_TRUE(api) << display(api.error());
    api_ = std::move(*api);
  }

  // Path and method of every logged request, in order.
  std::vector<std::string> log() const {
    // Paths are listed without their query, so a test that cares about the query reads
    // `requests()` itself.
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Signs in and then empties the log, so the expected request lists of a test begin with the call
  // under test and not with challenge and login. It calls `login` directly, which replaces
  // whatever session the Api held.
  void sign_in() {
    ASSERT_TRUE(api_->login());
    service_.clear_log();
  }

  // The read time-out of 3 s has to stay well under the 20 s stalls of the answer table and above
  // the 1.5 s stall of the cancel test, which must end by its token and not by a time-out.
  static constexpr http::Settings kSettings{.connect_timeout = 10s, .read_timeout = 3s};
  FakeService service_;
  // A new key for each test, shared by the service's device entry and the Api; a copy goes to
  // `Api::create`.
  DeviceKey key_ = DeviceKey::generate();
  std::string uid_;
  int64_t device_id_ = 0;
  std::shared_ptr<Api> api_;
};

// ---- construction and URLs ---------------------------------------------------

TEST(ApiCreate, RefusesWhatIsNoHttpBase) {
  // Covers an empty text, other schemes, a missing scheme, a missing host and a space in the host.
  // BadUrl has to return the text exactly as given, so the caller can show what was typed.
  for (std::string text : {"", "ftp://example.com/", "mailto:a@b", "example.com", "https://", "http://a b/",
                           "//example.com", "file:///x"}) {
    auto api = Api::create(text, DeviceKey::generate());
    ASSERT_FALSE(api) << text;
    const auto* bad = api.error().as<CoreError::BadUrl>();
    ASSERT_NE(bad, nullptr) << text;
    EXPECT_EQ(bad->text, text);
  }
  // An accepted base is normalized: scheme and host become lower case and the empty path becomes
  // "/".
  auto upper = Api::create("HTTPS://Example.COM", DeviceKey::generate());
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)->base().href(), "https://example.com/");
}

TEST(ApiCreate, BuildsUrlsFromSegments) {
  struct Case {
    std::string_view base;
    std::string_view path;  // for url_for_path
    std::string_view href;
  };
  // Pieces are appended to the base path, not resolved against it as a relative link would be.
  // "//elsewhere/x" splits into "", "", "elsewhere", "x", and each empty piece adds a slash,
  // giving "/api///elsewhere/x". Pieces of ".." are dropped, so "../../x" stays below "/api". A
  // '?' or '#' inside a piece is escaped, while the base's own query stays behind the new path.
  const Case cases[] = {
      {"http://h", "v1/me", "http://h/v1/me"},
      {"http://h/api", "v1/me", "http://h/api/v1/me"},
      {"http://h/api/", "v1/me", "http://h/api//v1/me"},
      {"http://h/?a=1", "v1/me", "http://h/v1/me?a=1"},
      {"http://h", "builds/x/manifest.json", "http://h/builds/x/manifest.json"},
      {"http://h", "/builds/x", "http://h/builds/x"},
      {"http://h", "a?b#c", "http://h/a%3Fb%23c"},
      {"http://h", "v1/usernames/..", "http://h/v1/usernames"},
      {"http://h/api", "../../x", "http://h/api/x"},
      {"http://h/api", "//elsewhere/x", "http://h/api///elsewhere/x"},
      // Pieces between slashes: "http:", "", "evil.example", "x"; the host stays.
      {"http://h/api", "http://evil.example/x", "http://h/api/http://evil.example/x"},
  };
  for (const auto& c : cases) {
    auto api = Api::create(c.base, DeviceKey::generate());
    ASSERT_TRUE(api) << c.base;
    Url url = (*api)->url_for_path(c.path);
    EXPECT_EQ(url.href(), c.href) << c.path;
    // The host is the rule that matters most here: a bearer token is sent to whatever URL comes
    // out, so no path may change it.
    EXPECT_EQ(url.host(), "h");
  }
  auto api = Api::create("http://h/", DeviceKey::generate());
  ASSERT_TRUE(api);
  // Ready-made segments follow the same rule for "..", but a slash within one is escaped to %2F
  // instead of splitting it, so a value such as a user name cannot add path levels.
  EXPECT_EQ((*api)->url({"v1", "usernames", ".."}).href(), "http://h/v1/usernames");
  EXPECT_EQ((*api)->url({"a/b c"}).href(), "http://h/a%2Fb%20c");
}

// The margin is strict: with 61 s left the token is handed out, with exactly 60 s left it is not.
// A caller that gets no token signs in first.
TEST(ApiSession, TokenKeepsASixtySecondMargin) {
  auto api = Api::create("http://h/", DeviceKey::generate());
  ASSERT_TRUE(api);
  Api& a = **api;
  EXPECT_EQ(a.token(), std::nullopt);
  a.set_session(Session{.token = "t", .expires_at = unix_now() + 61, .uid = "u"});
  EXPECT_EQ(a.token(), "t");
  a.set_session(Session{.token = "t", .expires_at = unix_now() + 60, .uid = "u"});
  EXPECT_EQ(a.token(), std::nullopt);
  // Subtracting the current time from the smallest int64_t would overflow, so this case catches a
  // margin computed that way; such a session has to count as ended.
  a.set_session(Session{.token = "t", .expires_at = std::numeric_limits<int64_t>::min(), .uid = "u"});
  EXPECT_EQ(a.token(), std::nullopt);
  // `keep_session` both stores the session and returns it, so a sign-in can hand its result on in
  // one step.
  Session kept = a.keep_session(Session{.token = "k", .expires_at = unix_now() + 3600, .uid = "u"});
  EXPECT_EQ(kept.token, "k");
  EXPECT_EQ(a.session()->token, "k");
  const std::string before = a.public_key();
  a.set_device_key(a.device_key());  // the same key still drops the session
  EXPECT_EQ(a.session(), std::nullopt);
  EXPECT_EQ(a.public_key(), before);
  DeviceKey other = DeviceKey::generate();
  a.set_device_key(other);
  EXPECT_EQ(a.public_key(), other.public_key_text());
}

TEST(ApiSession, TrimTrailingSlashes) {
  // The whole run of slashes at the end goes, even when nothing is left, while those inside the
  // text stay.
  EXPECT_EQ(trim_trailing_slashes("abc//"), "abc");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("http://h/a"), "http://h/a");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

// ---- every kind of answer ----------------------------------------------------


TEST_F(ClientTest, MapsEveryKindOfAnswer) {
  // The code is a real, usable invite, so the case without a fault gets a proper CodeInfo and the
  // other outcomes come from the fault alone.
  const std::string code = service_.add_invite();
  const std::string path = "/v1/codes/" + code;
  const std::string url = service_.base_url() + path;
  struct Case {
    std::string name;
    Fault fault;
    std::string display;  // the error's text; empty: a CodeInfo comes back
  };
  // Sends `body` as it stands, for answers that are no valid record or no JSON at all.
  auto body_fault = [](int status, std::string body) {
    return Fault{.status = status, .body = std::move(body)};
  };
  // Answers with an error code and a message; the client shows them as "message (error)", for
  // example "told so (banned)".
  auto error_fault = [](int status, std::string error) {
    return Fault{.status = status, .error = std::move(error), .message = "told so"};
  };
  // Three groups of outcomes. A success whose body does not decode is bad_response with the
  // reader's position: `{"kind":"invite"}` is 17 characters long, so the missing field is noticed
  // at column 17. Other error statuses keep the service's own code if the body holds both error
  // and message, and become bad_response otherwise. 502 to 504 are Offline whatever the body says,
  // while 500 is not. A failure after the head reads "body error", one before it "error sending
  // request".
  const std::vector<Case> cases = {
      {"200", Fault{}, ""},
      {"200 bad record", body_fault(200, R"({"kind":"invite"})"),
       "unexpected answer from the service: missing field `usable` at line 1 column 17 (bad_response)"},
      {"200 trailing", body_fault(200, R"({"kind":"invite","usable":true} x)"),
       "unexpected answer from the service: trailing characters at line 1 column 33 (bad_response)"},
      {"204 empty", body_fault(204, ""),
       "unexpected answer from the service: EOF while parsing a value at line 1 column 0 (bad_response)"},
      {"401 session_expired", error_fault(401, "session_expired"), "told so (session_expired)"},
      {"401 unauthorized", error_fault(401, "unauthorized"), "told so (unauthorized)"},
      {"401 unknown_device", error_fault(401, "unknown_device"), "told so (unknown_device)"},
      {"401 device_revoked", error_fault(401, "device_revoked"), "told so (device_revoked)"},
      {"403 banned", error_fault(403, "banned"), "told so (banned)"},
      {"404 no message", body_fault(404, R"({"error":"not_found"})"),
       "the service answered HTTP 404 (bad_response)"},
      {"416", error_fault(416, "range_not_satisfiable"), "told so (range_not_satisfiable)"},
      {"500 error body", error_fault(500, "internal"), "told so (internal)"},
      {"500 html", body_fault(500, "<html>oops</html>"), "the service answered HTTP 500 (bad_response)"},
      {"500 empty", body_fault(500, ""), "the service answered HTTP 500 (bad_response)"},
      {"502", error_fault(502, "x"), "cannot reach the Korvane service: the service answered HTTP 502 Bad Gateway"},
      {"503 error body", error_fault(503, "maintenance"),
       "cannot reach the Korvane service: the service answered HTTP 503 Service Unavailable"},
      {"504", body_fault(504, "gateway"),
       "cannot reach the Korvane service: the service answered HTTP 504 Gateway Timeout"},
      {"dropped mid-body", Fault{.drop_after = 5},
       "cannot reach the Korvane service: request or response body error for url (" + url + ")"},
      {"stalled body", Fault{.stall_at = 5, .stall_body = 20s},
       "cannot reach the Korvane service: request or response body error for url (" + url + ")"},
      {"stalled head", Fault{.stall = 20s},
       "cannot reach the Korvane service: error sending request for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    // One fault at a time on the same path; it is removed right after the call, before the checks,
    // so neither `continue` nor the next case meets it again.
    const int id = service_.add_fault(path, c.fault);
    auto info = api_->check_code(code);
    service_.remove_fault(id);
    if (c.display.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << display(info.error());
      EXPECT_EQ(info->kind, "invite");
      EXPECT_TRUE(info->usable);
      continue;
    }
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(display(info.error()), c.display) << c.name;
    // The expected text also decides the expected kind: the "cannot reach" prefix belongs to
    // Offline, anything else in this table to Service.
    const bool offline = c.display.starts_with("cannot reach");
    EXPECT_EQ(info.error().is<CoreError::Offline>(), offline) << c.name;
    if (const auto* s = info.error().as<CoreError::Service>()) {
      // The expected status is read from the first three characters of the case name, "404 no
      // message" giving 404. A new case that ends as a Service error therefore has to start its
      // name with the status.
      EXPECT_EQ(s->status, std::stoi(c.name.substr(0, 3))) << c.name;
    }
  }

  // Nothing listens on this port, so the connection itself fails. The text is the same as for a
  // stalled head, since in both cases no answer began.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  auto unreachable = Api::create(nowhere, key_, kSettings);
  ASSERT_TRUE(unreachable);
  auto refused = (*unreachable)->check_code(code);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "cannot reach the Korvane service: error sending request for url (" +
                                          nowhere + "/v1/codes/" + code + ")");
}

// 304 lies outside 200-299 but must not become an error in `send`; `catalog` turns it into
// `unchanged` without decoding a body.
TEST_F(ClientTest, NotModifiedPassesSend) {
  sign_in();
  auto first = api_->catalog(std::nullopt);
  ASSERT_TRUE(first) << display(first.error());
  ASSERT_TRUE(first->etag);
  // Sending the tag of the first answer back is what makes the service answer 304. The catalog
  // then stays unset, and the caller goes on with the copy it has.
  auto again = api_->catalog(first->etag);
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->catalog, std::nullopt);
  EXPECT_EQ(service_.requests("/v1/catalog").back().status, 304);
}

// ---- sign-in -----------------------------------------------------------------

TEST_F(ClientTest, SignsInWhenThereIsNoSession) {
  auto me = api_->me();
  ASSERT_TRUE(me) << display(me.error());
  EXPECT_EQ(me->profile.uid, uid_);
  EXPECT_EQ(log(), (std::vector<std::string>{"POST /v1/auth/challenge", "POST /v1/auth/login", "GET /v1/me"}));
  const auto requests = service_.requests();
  // Challenge and login are what produce the token, so they have to travel without one; the call
  // itself then carries the token of the session that was kept.
  EXPECT_EQ(requests[0].authorization(), std::nullopt);
  EXPECT_EQ(requests[1].authorization(), std::nullopt);
  EXPECT_EQ(requests[1].content_type(), "application/json");
  EXPECT_EQ(requests[2].authorization(), "Bearer " + api_->session()->token);
  EXPECT_EQ(api_->session()->uid, uid_);

  // The session is reused while it lasts.
  service_.clear_log();
  ASSERT_TRUE(api_->me());
  EXPECT_EQ(log(), (std::vector<std::string>{"GET /v1/me"}));
}

TEST_F(ClientTest, ReLogsInOnceWhenTheSessionExpiredAndRebuildsTheBody) {
  sign_in();
  const std::string old_token = api_->session()->token;
  // The sessions end on the service's side only. The client still takes its token for good and
  // learns of the end from the 401 to its first attempt.
  service_.expire_sessions();
  auto me = api_->update_me(ProfileUpdate{.username = std::string("bob"), .device_name = std::nullopt});
  ASSERT_TRUE(me) << display(me.error());
  EXPECT_EQ(me->profile.username, "bob");
  EXPECT_EQ(log(), (std::vector<std::string>{"PATCH /v1/me", "POST /v1/auth/challenge", "POST /v1/auth/login",
                                             "PATCH /v1/me"}));
  const auto patches = service_.requests("/v1/me", "PATCH");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].status, 401);
  // An unset optional is written as null instead of being left out.
  EXPECT_EQ(patches[0].body, R"({"username":"bob","device_name":null})");
  EXPECT_EQ(patches[1].body, patches[0].body);
  EXPECT_EQ(patches[1].content_type(), "application/json");
  EXPECT_EQ(patches[0].authorization(), "Bearer " + old_token);
  // The request builder runs once per attempt, so the second PATCH has the same body but the token
  // of the new session. Sending the first request again would meet the same 401.
  EXPECT_NE(patches[1].authorization(), patches[0].authorization());
  EXPECT_EQ(patches[1].authorization(), "Bearer " + api_->session()->token);

  // A picture upload sends the whole image again on its second attempt.
  service_.clear_log();
  service_.expire_sessions();
  const std::string png = tools::make_png(64, 64, 1, 2, 3);
  ASSERT_TRUE(api_->set_picture(png));
  const auto puts = service_.requests("/v1/me/picture", "PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].status, 401);
  EXPECT_EQ(puts[0].body, png);
  EXPECT_EQ(puts[1].body, png);
  // One login, because the log was cleared before the upload; the session of the first half had
  // been expired again.
  EXPECT_EQ(service_.count("/v1/auth/login"), 1u);
}

TEST_F(ClientTest, ASecondRefusalIsFinal) {
  sign_in();
  // Without `times` the fault stays, so the attempt after the new login is refused too. That
  // refusal is returned to the caller; otherwise the client would sign in and retry without end.
  service_.add_fault("/v1/me", Fault{.status = 401, .error = "unauthorized", .message = "no"});
  auto me = api_->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(display(me.error()), "no (unauthorized)");
  EXPECT_EQ(log(), (std::vector<std::string>{"GET /v1/me", "POST /v1/auth/challenge", "POST /v1/auth/login",
                                             "GET /v1/me"}));

  // No session at all: a login, the request, a second login, the request.
  api_->set_session(std::nullopt);
  service_.clear_log();
  // The login that fills in a missing token does not use up the one renewal after a 401, hence two
  // logins for two attempts.
  EXPECT_FALSE(api_->me());
  EXPECT_EQ(service_.count("/v1/auth/login"), 2u);
  EXPECT_EQ(service_.count("/v1/me"), 2u);
}

TEST_F(ClientTest, OnlyTheTwoSessionCodesOn401TriggerALogin) {
  sign_in();
  // A renewal needs both the status 401 and one of the two codes, compared exactly: other
  // capitals, a trailing space, or the right code under 403 or 400 leave the refusal final.
  // Signing in again could not help a banned or revoked device.
  const std::vector<std::pair<int, std::string>> final_refusals = {
      {401, "banned"}, {401, "device_revoked"}, {401, "unknown_device"}, {401, "Session_Expired"},
      {401, "session_expired "}, {403, "session_expired"}, {400, "unauthorized"}};
  for (const auto& [status, error] : final_refusals) {
    service_.clear_log();
    const int id = service_.add_fault("/v1/me", Fault{.status = status, .error = error, .message = "m"});
    auto me = api_->me();
    service_.remove_fault(id);
    ASSERT_FALSE(me);
    const auto* s = me.error().as<CoreError::Service>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, status);
    EXPECT_EQ(s->error, error);
    // A single request shows that neither a login nor a second attempt followed.
    EXPECT_EQ(log(), (std::vector<std::string>{"GET /v1/me"})) << status << " " << error;
  }
}

TEST_F(ClientTest, AFailedReLoginKeepsTheOldSession) {
  sign_in();
  const Session old = *api_->session();
  // The first fault refuses one GET to start the renewal; the second makes that renewal fail at
  // its first step.
  service_.add_fault("/v1/me", Fault{.status = 401, .error = "session_expired", .message = "m", .times = 1});
  service_.add_fault("/v1/auth/challenge", Fault{.status = 503});
  auto me = api_->me();
  ASSERT_FALSE(me);
  // The caller sees why the renewal failed, here Offline, and not the 401 that led to it.
  EXPECT_EQ(display(me.error()), "cannot reach the Korvane service: the service answered HTTP 503 Service Unavailable");
  // The session is replaced only by a login that succeeded, so an outage does not sign the user
  // out.
  EXPECT_EQ(api_->session(), old);
}

TEST_F(ClientTest, ASessionAboutToEndIsRenewedFirst) {
  sign_in();
  Session soon = *api_->session();
  // 30 s is inside the 60 s margin: the service would still accept this token, but the client
  // signs in before the call instead of risking that it ends on the way.
  soon.expires_at = unix_now() + 30;
  api_->set_session(soon);
  ASSERT_TRUE(api_->me());
  EXPECT_EQ(log(), (std::vector<std::string>{"POST /v1/auth/challenge", "POST /v1/auth/login", "GET /v1/me"}));
}

TEST_F(ClientTest, ASessionAlreadyPastIsUsedForItsOwnCallOnly) {
  service_.advance_clock(-7200);  // the service issues sessions that ended an hour ago
  // The new session is already past by this computer's clock, so `token` would not hand it out.
  // The call has to use the token straight from the login result, or a wrong clock on either side
  // would make signed-in calls impossible.
  ASSERT_TRUE(api_->me());
  EXPECT_EQ(log(), (std::vector<std::string>{"POST /v1/auth/challenge", "POST /v1/auth/login", "GET /v1/me"}));
  EXPECT_EQ(service_.requests("/v1/me").at(0).authorization(), "Bearer " + api_->session()->token);
  service_.clear_log();
  ASSERT_TRUE(api_->me());
  EXPECT_EQ(service_.count("/v1/auth/login"), 1u) << "the next call signs in again";
}

TEST_F(ClientTest, ALoginRefusalIsTheCallsError) {
  service_.revoke_device(device_id_);
  auto me = api_->me();
  ASSERT_FALSE(me);
  const auto* s = me.error().as<CoreError::Service>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->error, "device_revoked");
  // With no session to begin with, the refused login ends the call before its own request is sent.
  EXPECT_EQ(service_.count("/v1/me"), 0u);
}

// ---- headers refused before sending ------------------------------------------

TEST_F(ClientTest, ATokenOrTagWithLineBreaksIsRefusedBeforeSending) {
  // A line break in a header value would start a header of its own, and control characters are not
  // allowed there either. The request fails while it is built, which is reported as Offline, and
  // the empty log shows that nothing went out. The expiry an hour ahead makes `token` hand the bad
  // text out.
  for (std::string bad : {"tok\r\nX-Injected: 1", "tok\n", "tok\x01"}) {
    api_->set_session(Session{.token = bad, .expires_at = unix_now() + 3600, .uid = uid_});
    service_.clear_log();
    auto me = api_->me();
    ASSERT_FALSE(me);
    EXPECT_EQ(display(me.error()), "cannot reach the Korvane service: builder error");
    EXPECT_TRUE(service_.requests().empty());
  }
  // Replaces the malformed token by a real one, so the failure below can come only from the tag.
  sign_in();
  auto catalog = api_->catalog(std::string("\"v1\"\r\nX-Injected: 1"));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(display(catalog.error()), "cannot reach the Korvane service: builder error");
  EXPECT_TRUE(service_.requests().empty());
}

// ---- endpoints ---------------------------------------------------------------

TEST_F(ClientTest, UsernameCheckWithAndWithoutInvite) {
  const std::string invite = service_.add_invite();
  // An invite stands in for a session: someone who is still registering has no profile to sign in
  // with, so the check goes out without a token and without a login.
  auto with_invite = api_->check_username("a b", invite);
  ASSERT_TRUE(with_invite) << display(with_invite.error());
  EXPECT_FALSE(with_invite->available);
  auto anonymous = service_.requests("/v1/usernames");
  ASSERT_EQ(anonymous.size(), 1u);
  // Path and query escape differently: a space is %20 in the path but '+' in the query, where '&'
  // becomes %26 so that it cannot start another parameter.
  EXPECT_EQ(anonymous[0].path, "/v1/usernames/a%20b");
  EXPECT_EQ(anonymous[0].query, "code=" + invite);
  EXPECT_EQ(anonymous[0].authorization(), std::nullopt);
  EXPECT_EQ(service_.count("/v1/auth"), 0u);

  service_.clear_log();
  // The service may refuse these invites; what matters is what was asked.
  (void)api_->check_username("x", "");
  (void)api_->check_username("x", "a b&c");
  auto empty_and_spaced = service_.requests("/v1/usernames");
  ASSERT_EQ(empty_and_spaced.size(), 2u);
  // An empty invite still counts as given and is sent as "code="; only nullopt selects the
  // signed-in form of the check.
  EXPECT_EQ(empty_and_spaced[0].query, "code=");
  EXPECT_EQ(empty_and_spaced[1].query, "code=a+b%26c");

  service_.clear_log();
  auto signed_in = api_->check_username("bobby", std::nullopt);
  ASSERT_TRUE(signed_in) << display(signed_in.error());
  EXPECT_TRUE(signed_in->available);
  auto checks = service_.requests("/v1/usernames");
  ASSERT_EQ(checks.size(), 1u);
  // Without an invite there is no query at all, and the token tells the service who is asking.
  EXPECT_EQ(checks[0].query, "");
  EXPECT_TRUE(checks[0].authorization().has_value());
}

TEST_F(ClientTest, CatalogTagsAreSentAndKeptOnlyWhenValid) {
  sign_in();
  auto plain = api_->catalog(std::nullopt);
  ASSERT_TRUE(plain) << display(plain.error());
  EXPECT_FALSE(plain->unchanged);
  ASSERT_TRUE(plain->catalog);
  EXPECT_EQ(service_.requests("/v1/catalog").back().if_none_match(), std::nullopt);
  EXPECT_EQ(plain->etag, service_.catalog_etag());

  // A tag that does not match is sent unchanged, weak prefix included, and brings the full catalog
  // back.
  auto tagged = api_->catalog(std::string("W/\"other\""));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(service_.requests("/v1/catalog").back().if_none_match(), "W/\"other\"");
  EXPECT_FALSE(tagged->unchanged);

  struct Case {
    std::string sent;
    std::optional<std::string> kept;
  };
  // A kept tag is later sent as a header value. An empty one and one with bytes beyond ASCII are
  // therefore dropped, without failing the fetch; a tab and a space inside the tag are fine.
  const Case cases[] = {{"", std::nullopt}, {"\"caf\xc3\xa9\"", std::nullopt}, {"W/\"a\tb c\"", "W/\"a\tb c\""}};
  for (const auto& c : cases) {
    service_.set_catalog_etag(c.sent);
    auto got = api_->catalog(std::nullopt);
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(got->etag, c.kept) << c.sent;
  }
}

TEST_F(ClientTest, RequestShapesOfTheSignedInEndpoints) {
  sign_in();
  const std::string png = tools::make_png(64, 64, 10, 20, 30);
  auto picture = api_->set_picture(png);
  ASSERT_TRUE(picture) << display(picture.error());
  auto put = service_.requests("/v1/me/picture", "PUT");
  ASSERT_EQ(put.size(), 1u);
  // The image goes out as raw bytes with no Content-Type, unlike the JSON bodies further down.
  EXPECT_EQ(put[0].content_type(), std::nullopt);
  EXPECT_EQ(put[0].body, png);
  auto bytes = api_->picture(picture->picture);
  ASSERT_TRUE(bytes) << display(bytes.error());
  EXPECT_EQ(*bytes, png);
  // Pictures are read without a token, even though the client is signed in; assets, below, do
  // carry one.
  EXPECT_EQ(service_.requests("/v1/pictures/" + picture->picture + ".png").at(0).authorization(), std::nullopt);

  ASSERT_TRUE(api_->clear_picture());
  EXPECT_EQ(service_.count("/v1/me/picture", "DELETE"), 1u);

  auto code = api_->create_link_code();
  ASSERT_TRUE(code) << display(code.error());
  EXPECT_TRUE(code->code.starts_with("LNK-"));

  // The id is written as a plain signed decimal. The smallest int64_t is included because it has
  // no positive counterpart, which breaks a conversion that negates first.
  for (auto [id, path] : {std::pair<int64_t, std::string_view>{-1, "/v1/me/devices/-1"},
                          {0, "/v1/me/devices/0"},
                          {std::numeric_limits<int64_t>::min(), "/v1/me/devices/-9223372036854775808"}}) {
    auto removed = api_->remove_device(id);
    ASSERT_FALSE(removed);  // no such device
    EXPECT_EQ(service_.requests("/v1/me/devices/").back().path, path);
  }

  service_.put_game({.id = "game-one", .title = "One"});
  auto ticket = api_->ticket("game-one");
  ASSERT_TRUE(ticket) << display(ticket.error());
  auto posted = service_.requests("/v1/tickets");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"game":"game-one"})");
  EXPECT_EQ(posted[0].content_type(), "application/json");

  const std::string asset = service_.put_asset(png);
  auto fetched = api_->asset(asset);
  ASSERT_TRUE(fetched) << display(fetched.error());
  EXPECT_EQ(*fetched, png);
  EXPECT_TRUE(service_.requests("/v1/assets/").at(0).authorization().has_value());

  // Goes through the log of the whole test, which has not been cleared since the sign-in: requests
  // without a body name no content type, and the transport adds neither User-Agent nor Expect of
  // its own.
  for (const auto& r : service_.requests()) {
    if (r.body.empty()) {
      EXPECT_EQ(r.content_type(), std::nullopt) << r.method << " " << r.path;
    }
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    EXPECT_EQ(r.header("Expect"), std::nullopt);
  }
}

TEST_F(ClientTest, CodesRegistrationAndLinking) {
  const std::string invite = service_.add_invite();
  auto info = api_->check_code(invite);
  ASSERT_TRUE(info) << display(info.error());
  EXPECT_EQ(info->kind, "invite");
  EXPECT_EQ(service_.requests("/v1/codes/").at(0).authorization(), std::nullopt);

  // Registration needs a key the service has not seen; the fixture's key already belongs to a
  // device of "alice".
  auto fresh = Api::create(service_.base_url(), DeviceKey::generate(), kSettings);
  ASSERT_TRUE(fresh);
  auto session = (*fresh)->register_profile(invite, "newbie", "box (Linux)");
  ASSERT_TRUE(session) << display(session.error());
  // The session that comes with the registration also becomes the current one, so the next
  // signed-in call needs no login.
  EXPECT_EQ((*fresh)->session(), *session);
  auto registered = service_.requests("/v1/profiles");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].authorization(), std::nullopt);
  // The public key is what ties the new profile to this client: later sign-ins are proved with its
  // private half.
  EXPECT_NE(registered[0].body.find("\"public_key\":\"" + (*fresh)->public_key() + "\""), std::string::npos);

  const std::string link_code = service_.add_code(CodeKind::Link, uid_);
  auto second = Api::create(service_.base_url(), DeviceKey::generate(), kSettings);
  ASSERT_TRUE(second);
  auto linked = (*second)->link(link_code, "laptop (Linux)");
  ASSERT_TRUE(linked) << display(linked.error());
  EXPECT_EQ(linked->uid, uid_);
  auto me = (*second)->me();
  ASSERT_TRUE(me);
  // The fixture's desk and this laptop: linking adds a device to the existing profile instead of
  // making a new one.
  EXPECT_EQ(me->devices.size(), 2u);

  // Requests with a proof are sent once: a refusal is final.
  service_.clear_log();
  auto again = (*second)->link(link_code, "laptop (Linux)");
  ASSERT_FALSE(again);
  EXPECT_EQ(service_.count("/v1/devices/link"), 1u);
}

// ---- manifests stay under the base URL -----------------------------------------

class ClientUnderPathTest : public ClientTest {
 protected:
  // The base path gives the URLs something to climb out of; with a base at the root, "../../x"
  // would end at "/x" either way.
  ClientUnderPathTest() : ClientTest(FakeServiceOptions{.base_path = "/api"}) {}
};

TEST_F(ClientUnderPathTest, ManifestUrlsAreSegmentsUnderTheBase) {
  sign_in();
  service_.put_manifest("x", R"({"manifest":"{}","signature":"s","notes":"n","published_at":1})");
  // Both ".." pieces are dropped, so this reaches the manifest stored as "x" under the base.
  auto climbed = api_->manifest("../../x");
  ASSERT_TRUE(climbed) << display(climbed.error());
  EXPECT_EQ(climbed->notes, "n");
  // The two calls below fail because the service has nothing at those paths. What counts is that
  // they arrived here and not at the host they name.
  auto other_host = api_->manifest("//elsewhere/x");
  ASSERT_FALSE(other_host);
  auto absolute = api_->manifest("http://127.0.0.2:1/x");
  ASSERT_FALSE(absolute);
  const auto requests = service_.requests();
  // Three logged requests for three calls: each one came to the configured service, and the token
  // with it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/x");
  EXPECT_EQ(requests[1].path, "/api///elsewhere/x");
  EXPECT_EQ(requests[2].path, "/api/http://127.0.0.2:1/x");
  for (const auto& r : requests) EXPECT_EQ(r.authorization(), "Bearer " + api_->session()->token);
}

// ---- blobs -----------------------------------------------------------------------

TEST_F(ClientTest, BlobsStreamWithRangesAndCancel) {
  sign_in();
  // 3 MiB is more than the largest piece of 1 MiB allowed below, so the body has to arrive in
  // several pieces.
  std::string blob(3 << 20, '\0');
  // The product alone repeats every 256 bytes; the added block number makes neighbouring blocks of
  // 1 KiB differ, byte 0 being 0 and byte 1024 being 1. A lost or swapped piece shows up in the
  // comparison.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31 + (i >> 10));
  const std::string id(64, 'a');
  service_.put_blob(id, blob);

  auto whole = api_->blob(id, 0);
  ASSERT_TRUE(whole) << display(whole.error());
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->content_length(), blob.size());
  std::string got;
  ASSERT_TRUE(whole->stream_to([&](std::span<const uint8_t> chunk) -> Status {
    EXPECT_LE(chunk.size(), size_t{1} << 20);
    // The piece is valid only until the next one is read, so it has to be copied here.
    got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(got == blob);
  EXPECT_EQ(service_.requests("/v1/blobs/").back().range(), std::nullopt);

  // Resumes after the first MiB: 206 confirms that the service honoured the range, and the body
  // holds just the remaining 2 MiB.
  auto rest = api_->blob(id, 1048576);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status(), 206);
  EXPECT_EQ(service_.requests("/v1/blobs/").back().range(), "bytes=1048576-");
  auto tail = rest->read_all();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(*tail == blob.substr(1048576));

  // An offset equal to the size is the first one past the end, as when a finished download is
  // resumed. The 416 keeps its status so the caller can recognize this case.
  auto past = api_->blob(id, blob.size());
  ASSERT_FALSE(past);
  ASSERT_NE(past.error().as<CoreError::Service>(), nullptr);
  EXPECT_EQ(past.error().as<CoreError::Service>()->status, 416);

  // A sink's error stops the transfer and comes back unchanged.
  auto stopped = api_->blob(id, 0);
  ASSERT_TRUE(stopped);
  auto sink_error = stopped->stream_to([](std::span<const uint8_t>) -> Status {
    return fail(CoreError::DiskFull{10, 1});
  });
  ASSERT_FALSE(sink_error);
  EXPECT_TRUE(sink_error.error().is<CoreError::DiskFull>());

  // Cancelling while the body is read.
  CancelToken token;
  // The head and the first 1000 bytes arrive before the stall, so `blob` succeeds and the cancel
  // has to take effect in `read_all`. This shows that the check given to `blob` also covers the
  // body.
  service_.add_fault("/v1/blobs/", Fault{.stall_at = 1000, .stall_body = 1500ms, .times = 1});
  auto slow = api_->blob(id, 0, cancel_check(token));
  ASSERT_TRUE(slow);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto cancelled = slow->read_all();
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<CoreError::Cancelled>());

  // Cancelled before the answer: no request needs to finish.
  CancelToken already;
  already.cancel();
  auto early = api_->blob(id, 0, cancel_check(already));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is<CoreError::Cancelled>());
}

TEST_F(ClientTest, CloseEndsWhatIsInFlightAndRefusesWhatComesAfter) {
  // Time-outs far beyond any wait here: only the close can end the stalls.
  auto created = Api::create(service_.base_url(), key_, http::Settings{.read_timeout = 300s});
  ASSERT_TRUE(created);
  // A separate Api, so that the fixture's `api_` stays open for the last check.
  const std::shared_ptr<Api> api = std::move(*created);
  // Signing in now leaves the blob call below with a token, so its only request is the one that
  // stalls.
  ASSERT_TRUE(api->login());
  const std::string id(64, 'b');
  service_.put_blob(id, std::string(64 << 10, 'x'));
  service_.add_fault("/v1/codes/", Fault{.stall = 300s});
  service_.add_fault("/v1/blobs/", Fault{.stall_at = 1000, .stall_body = 300s});

  // One waits for the head of its answer, one in the middle of a body.
  auto head = std::async(std::launch::async, [&] { return api->check_code("KRV-0000-0000"); });
  auto body = std::async(std::launch::async, [&]() -> Status {
    auto answer = api->blob(id, 0);
    if (!answer) return fail(std::move(answer.error()));
    auto read = answer->read_all();
    if (!read) return fail(std::move(read.error()));
    return {};
  });
  // Closing before both requests have reached the service would test the refusal of new calls
  // instead of the end of running ones. The deadline keeps a failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (service_.in_flight() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(service_.in_flight(), 2);
  api->close();
  // `get` returns long before the 300 s of stall and time-out only if the close woke the waiting
  // thread.
  auto stalled_head = head.get();
  ASSERT_FALSE(stalled_head);
  EXPECT_TRUE(stalled_head.error().is<CoreError::Cancelled>()) << display(stalled_head.error());
  auto stalled_body = body.get();
  ASSERT_FALSE(stalled_body);
  EXPECT_TRUE(stalled_body.error().is<CoreError::Cancelled>()) << display(stalled_body.error());

  const size_t asked = service_.requests().size();
  auto late = api->me();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<CoreError::Cancelled>()) << display(late.error());
  // The token is still good, so the call gets as far as sending and is refused there; an unchanged
  // count shows that nothing reached the service.
  EXPECT_EQ(service_.requests().size(), asked);
  // Another client of the same service is not touched.
  EXPECT_TRUE(api_->login());
}

TEST_F(ClientTest, ConcurrentBlobTransfersShareOneApi) {
  sign_in();
  std::vector<std::string> ids;
  // Each blob is filled with the character its id is made of, so a transfer that received another
  // one's bytes is noticed.
  for (char c : {'1', '2', '3'}) {
    ids.emplace_back(64, c);
    service_.put_blob(ids.back(), std::string(1 << 20, c));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    // `id` is captured by value because the loop variable is gone once the iteration ends; what is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, id] {
      for (int i = 0; i < 3; ++i) {
        auto answer = api_->blob(id, 0);
        // A failed transfer is simply not counted. Three threads with three transfers each have to
        // reach 9, checked once on the main thread.
        if (!answer) continue;
        auto body = answer->read_all();
        if (body && *body == std::string(1 << 20, id[0])) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 9);
}

// ---- TLS -------------------------------------------------------------------------

// The service over HTTPS with a certificate of an authority made for the
// test; the client trusts that authority through its settings only.
class ClientOverTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: without a certificate the service was built with empty PEM texts, and its
    // start would hide the real reason.
    ASSERT_TRUE(tls_) << tls_.error();
    ASSERT_TRUE(service_.start());
    write_file_text(scratch_ / "ca.pem", tls_->ca_pem);
    uid_ = service_.add_profile("alice");
    service_.add_device(uid_, key_.public_key_text(), "desk (Linux)");
  }

  // Builds a client that also trusts the authority in `ca_file`. A function with a return value
  // cannot use ASSERT, so a failure is recorded here and answered as nullptr, which the callers
  // assert on.
  std::shared_ptr<Api> api(std::string ca_file) {
    http::Settings settings{.connect_timeout = 30s, .read_timeout = 30s};
    settings.extra_ca_file = std::move(ca_file);
    auto api = Api::create(service_.base_url(), key_, settings);
    EXPECT_TRUE(api) << display(api.error());
    return api ? *api : nullptr;
  }

  // Declared ahead of `service_`, whose initializer reads it; members are initialized in the order
  // of their declaration.
  std::expected<TestTls, std::string> tls_ = make_test_tls();
  FakeService service_{FakeServiceOptions{
      .tls = tools::TlsIdentity{tls_ ? tls_->cert_pem : "", tls_ ? tls_->key_pem : ""}}};
  ScratchDir scratch_;
  DeviceKey key_ = DeviceKey::generate();
  std::string uid_;
};

TEST_F(ClientOverTlsTest, SignsInReadsTheCatalogAndDownloadsABlob) {
  ASSERT_TRUE(service_.base_url().starts_with("https://127.0.0.1:"));
  tools::FakeGame game;
  game.id = "starfall";
  game.title = "Starfall";
  game.builds["linux-x86_64"] = {"1.0", 3, "v1/builds/starfall/1.0"};
  service_.put_game(game);
  std::string blob(1 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string id(64, 'b');
  service_.put_blob(id, blob);

  // Trusting the test's authority is what lets the handshake succeed; the settings of this one Api
  // carry that trust.
  auto client = api((scratch_ / "ca.pem").string());
  ASSERT_TRUE(client);
  auto session = client->login();
  ASSERT_TRUE(session) << display(session.error());
  auto catalog = client->catalog(std::nullopt);
  ASSERT_TRUE(catalog) << display(catalog.error());
  ASSERT_TRUE(catalog->catalog);
  ASSERT_EQ(catalog->catalog->games.size(), 1u);
  EXPECT_EQ(catalog->catalog->games[0].id, "starfall");
  auto answer = client->blob(id, 0);
  ASSERT_TRUE(answer) << display(answer.error());
  auto body = answer->read_all();
  ASSERT_TRUE(body) << display(body.error());
  EXPECT_TRUE(*body == blob);
  // No request was refused along the way, so the single login served both the catalog and the
  // blob.
  for (const auto& r : service_.requests()) EXPECT_LT(r.status, 300) << r.path;
}

TEST_F(ClientOverTlsTest, RefusesACertificateOfAnotherAuthority) {
  auto other = make_test_tls("Another CA");
  ASSERT_TRUE(other);
  write_file_text(scratch_ / "other.pem", other->ca_pem);
  // The service's authority is unknown in both rounds: once no extra file is named, once the file
  // holds a different authority. The second shows that naming some file does not turn the check
  // off.
  for (const std::string& ca_file : {std::string(), (scratch_ / "other.pem").string()}) {
    SCOPED_TRACE(ca_file);
    auto client = api(ca_file);
    ASSERT_TRUE(client);
    auto session = client->login();
    ASSERT_FALSE(session);
    ASSERT_TRUE(session.error().is<CoreError::Offline>()) << display(session.error());
    // The challenge is the first request of a login, so its URL is the one in the text. A refused
    // certificate reads like other failures to connect.
    EXPECT_EQ(display(session.error()), "cannot reach the Korvane service: error sending request for url (" +
                                            service_.base_url() + "/v1/auth/challenge)");
  }
  // The handshake fails before any HTTP is sent, so the service has nothing to log.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace korvane
