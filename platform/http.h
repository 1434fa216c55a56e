// The HTTP transport: one small interface over libcurl through which every
// request of the launcher goes. A `Client` sends a prepared `Request` and
// hands back the `Answer` as soon as its head has arrived; the body is then
// pulled chunk by chunk (`next_chunk`, never whole in memory) or read whole
// under a cap (`read_all`).
//
// What the transport always does, whatever the caller asks: TLS certificates
// and host names are verified; only http and https are spoken, also on
// redirects, which are followed at most `max_redirects` times and lose the
// Authorization header when they leave the host (or port, or scheme), and
// never take a request that is on https off it (to http or anything else);
// header
// names and values are checked before anything is sent (a CR, LF or other
// control character refuses the request); no User-Agent, no Expect, no
// Accept-Encoding and no Content-Type of its own are sent. HTTP/2 is used over
// TLS when the server offers it, HTTP/1.1 otherwise. Connections are kept and
// reused between requests. Time-outs: `connect_timeout` to set up a
// connection; `read_timeout` from the start of a request until the head, and
// then for each further piece of the body; no overall limit.
//
// Cancellation: a request may carry a `CancelCheck`, polled (at least every
// 50 ms, and from libcurl's progress callback) while the head is awaited and
// while the body is read. When it answers true the transfer stops and the
// call fails with the step `Cancelled`.
//
// Thread safety: a `Client` is a handle to a shared connection pool; copies
// share it, and `send` may be called from any number of threads at once. An
// `Answer` belongs to one thread at a time (it may be moved between threads)
// and may outlive the `Client` that made it. Sensitive header values are
// never put into error texts or any other output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// Answers true once the transfer should stop. Called from the thread that
// drives the transfer; must be cheap and must not block.
using CancelCheck = std::function<bool()>;

enum class Method { Get, Post, Put, Patch, Delete };

struct Header {
  std::string name;
  std::string value;
  // A secret (a bearer token): never shown anywhere. Over HTTP/2 the
  // Authorization header is always sent "never indexed" (nghttp2 does so by
  // itself); libcurl offers no such switch for other header names.
  bool sensitive = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute http or https URL
  std::vector<Header> headers;
  // The bytes sent as the body; none sends no body (a POST then sends an
  // empty one with Content-Length 0).
  std::optional<std::string> body;
  CancelCheck cancelled;

  Request& add_header(std::string name, std::string value, bool sensitive = false);
};

// The step at which a request failed; its text names only the step and the
// URL, never the cause behind it.
enum class Step {
  Build,      // the request could not be made: a bad header or URL
  Send,       // connecting, TLS, sending, waiting for the head (time-out included)
  Body,       // reading the body (idle time-out, a dropped connection, an over-long body)
  Redirect,   // following a redirect (too many, to another scheme, or off https)
  Cancelled,  // the request's CancelCheck answered true
};

struct Failure {
  Step step = Step::Send;
  std::string url{};     // the request's URL; empty for Build failures
  std::string detail{};  // libcurl's own explanation, for debugging only
  // A Redirect refused because it leaves https: where it would have gone.
  std::string insecure_redirect{};

  // "error sending request for url (http://...)" and the like: one line.
  // A redirect that leaves https adds ": the redirect to <url> leaves https".
  std::string text() const;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

// Bodies read whole are small JSON answers and pictures; anything larger is
// refused as an unreadable body rather than growing without limit.
inline constexpr size_t kDefaultBodyCap = size_t{64} << 20;

struct Settings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};
  int max_redirects = 10;
  // A PEM file of certificate authorities trusted besides the system's
  // (empty: none). Tests and the demo run the service with a certificate of
  // a CA of their own; it comes from the configuration only, never from the
  // environment. A file that holds no readable certificate makes `create`
  // fail.
  std::string extra_ca_file{};
};

class Answer {
 public:
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();  // drops an unread body; its connection is then closed

  uint16_t status() const;
  // The reason phrase as the server wrote it; empty over HTTP/2.
  const std::string& reason() const;
  // Every header of the final answer, in order, names as received.
  const std::vector<Header>& headers() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length as a number; none when absent or not a number.
  std::optional<uint64_t> content_length() const;
  // The URL the request was sent to.
  const std::string& url() const;

  // The next piece of the body; an empty span once the body is complete.
  // The span stays valid until the next call. After a failure every later
  // call fails the same way.
  Outcome<std::span<const uint8_t>> next_chunk();
  // The rest of the body; more than `cap` bytes fail as a Body failure.
  Outcome<std::string> read_all(size_t cap = kDefaultBodyCap);

  struct Exchange;  // the transfer in progress; internal

 private:
  friend class Client;
  explicit Answer(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> x_;
};

class Client {
 public:
  // Fails (step Build) when libcurl cannot be set up or the extra CA file
  // cannot be read.
  static Outcome<Client> create(Settings settings = {});

  // Sends the request and waits for the head of the final answer. Any
  // status is an answer; only transport failures are failures.
  Outcome<Answer> send(Request request) const;

  const Settings& settings() const;

  struct Pool;  // internal

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

// The standard reason phrase of a status ("Bad Gateway" for 502), or an
// empty text for one without.
std::string_view canonical_reason(uint16_t status);

// True when `value` may be sent as a header value: no control characters
// other than tab, no DEL.
bool is_valid_header_value(std::string_view value);

}  // namespace korvane::http
