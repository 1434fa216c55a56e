/*
 * Performs HTTP requests over libcurl and hands the answer's body out piece by piece. Client::send
 * checks the request, takes a multi and easy handle pair from the shared Pool and drives it on the
 * calling thread until the final head has arrived. curl's callbacks write into an Exchange, whose
 * address must stay fixed, so Answer owns it through a pointer. Answer::next_chunk continues the
 * same loop on demand, and the pair returns to the Pool at the body's end or when the Exchange
 * dies. Pairs share DNS and TLS session caches, while open connections stay with their own multi.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

namespace korvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for socket activity may last before the cancel check
// and the idle clock are looked at again.
constexpr std::chrono::milliseconds kPollSlice{50};
// Received bytes kept before the transfer is paused until the caller takes
// them: bounds memory per transfer whatever the body's size.
constexpr size_t kChunkLimit = size_t{256} << 10;
// Idle (multi, easy) pairs kept for their open connections.
constexpr size_t kIdleTransfers = 8;

// Folds ASCII letters only, whatever the locale; strings of different lengths are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The characters HTTP allows in a header name. Space, colon and line breaks are not among them, so
// a name cannot end early or start another line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::once_flag global_init_once;
// Written once under global_init_once and kept, so after a failed initialisation each later
// Client::create reports the same error without trying again.
CURLcode global_init_result = CURLE_OK;

// curl opens its sockets without close-on-exec; a started game must inherit
// none of them.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM file; none when the file cannot be read or
// holds none.
std::vector<Certificate> read_certificates(const std::string& path) {
  std::vector<Certificate> certs;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  return certs;
}

}  // namespace

// One multi handle with one easy handle: the multi keeps the connections,
// so a pair taken from the pool again reuses them.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // True only between a successful curl_multi_add_handle and the matching removal, which makes
  // detach() harmless to repeat.
  bool attached = false;

  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The order matters: curl wants an easy handle removed from its multi before either is cleaned
  // up. Either pointer may be null when its creation failed.
  ~Transfer() {
    detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }
};

// State shared by a Client and the Exchanges it started. Each Exchange holds a shared_ptr to it,
// so an Answer may outlive its Client and still give its pair back.
struct Client::Pool {
  Settings settings;
  std::vector<Certificate> extra_cas;
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by curl_lock_data; curl takes them
  // through the callbacks set in Client::create.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // Guards `idle` only.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> idle;

  // curl refuses to clean up a share that an easy handle still uses, so the idle pairs go first.
  // The share's callbacks lock share_locks, which still exist while this body runs.
  ~Pool() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Takes the pair released last, or makes a new one outside the lock. Answers null when curl
  // cannot create a handle. A reused pair still carries its old options, which send() resets.
  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    if (t->multi == nullptr || t->easy == nullptr) return nullptr;
    return t;
  }

  // Detaches first, so that no idle pair has a transfer in progress. When eight pairs are already
  // idle this one is destroyed, and its connections close with it.
  void release(std::unique_ptr<Transfer> t) {
    t->detach();
    std::lock_guard lock(mutex);
    if (idle.size() < kIdleTransfers) idle.push_back(std::move(t));
  }

  // libcurl has loaded the system's authorities into the context of a new
  // connection; the extra ones join them. Adding one that is there already
  // is no error.
  static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    // The store takes its own reference to each certificate, so extra_cas stays the owner of its
    // own and can serve every new connection.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : static_cast<Pool*>(user)->extra_cas) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    return CURLE_OK;
  }
};

// Everything one request needs from send() to the end of its body. curl holds raw pointers to this
// object, to `body` and to `header_list`, so it must neither move nor die while the transfer is
// attached.
struct Answer::Exchange {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Transfer> transfer;
  curl_slist* header_list = nullptr;
  std::string body;  // the request body; curl reads it in place
  std::string url;
  CancelCheck cancelled;
  std::chrono::milliseconds read_timeout{};

  // The head of the answer being received. Interim (1xx) heads and heads of
  // redirects that curl follows are dropped when the next one starts.
  uint16_t status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool location_seen = false;
  std::string location;
  bool head_done = false;
  int redirects_followed = 0;
  std::string insecure_redirect;  // a redirect off https that was refused

  std::string chunk;     // body bytes received and not yet handed out
  bool handed = false;   // `chunk` was handed out and may be dropped
  bool paused = false;   // curl holds further bytes until unpaused
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool cancel_seen = false;
  bool idle_expired = false;
  std::optional<Failure> failure;  // sticky once set
  // Start of the idle clock. send() sets it, on_body moves it with each piece accepted, and
  // next_chunk restarts it before waiting. Header lines do not move it, so connecting, sending and
  // waiting for the head share one read_timeout.
  Clock::time_point last_progress;

  // Detaching comes first because curl reads the header list and the request body in place; only
  // then may they be freed. This also returns the pair when send() gives up early.
  ~Exchange() {
    if (transfer) {
      transfer->detach();  // an unfinished transfer closes its connection
      if (pool) pool->release(std::move(transfer));
    }
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // A Build failure carries no URL, since the URL itself may be what was refused.
  Failure make_failure(Step step, std::string detail) const {
    return Failure{step, step == Step::Build ? std::string() : url, std::move(detail)};
  }

  // The order of the checks decides the step. Cancellation wins, then a refused redirect, which
  // curl itself reports only as a write error. The same code can mean two things: an unsupported
  // scheme is a Build failure in the first URL, but a Redirect failure once redirects_followed is
  // above 0.
  Failure classify(CURLcode code) const {
    if (cancel_seen || code == CURLE_ABORTED_BY_CALLBACK) {
      return make_failure(Step::Cancelled, "cancelled");
    }
    if (!insecure_redirect.empty()) {
      Failure failure = make_failure(Step::Redirect, "a redirect leaves https");
      failure.insecure_redirect = insecure_redirect;
      return failure;
    }
    const std::string detail = curl_easy_strerror(code);
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (redirects_followed > 0 &&
         (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT))) {
      return make_failure(Step::Redirect, detail);
    }
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      return make_failure(Step::Build, detail);
    }
    return make_failure(head_done ? Step::Body : Step::Send, detail);
  }

  // Runs the transfer until `ready()` holds or it has finished. Fails on
  // cancellation, on the idle time-out, or when curl itself fails.
  template <typename Ready>
  std::optional<Failure> drive(Ready ready) {
    CURLM* multi = transfer->multi;
    while (true) {
      // Asked here as well as in on_progress, so that a cancel is noticed between waits even if
      // curl makes no progress call.
      if (cancelled && cancelled()) {
        cancel_seen = true;
        return make_failure(Step::Cancelled, "cancelled");
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return make_failure(head_done ? Step::Body : Step::Send,
                                              curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer->easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Tested before the result, so bytes that arrived together with an error are still handed
      // out; next_chunk reports the error on its following call.
      if (ready()) return std::nullopt;
      if (finished) {
        if (result != CURLE_OK) return classify(result);
        // A transfer can end well without `ready()` ever holding, as with an empty body, so
        // callers must look at the state themselves.
        return std::nullopt;
      }
      const auto now = Clock::now();
      const auto deadline = last_progress + read_timeout;
      if (now >= deadline) {
        idle_expired = true;
        return make_failure(head_done ? Step::Body : Step::Send, "read time-out");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // With 3 s left this waits 50 ms, with 20 ms left it waits 20. A remainder under a
      // millisecond truncates to 0 and is raised to 1, so the loop does not spin.
      const int wait_ms = static_cast<int>(std::clamp(left, std::chrono::milliseconds{1}, kPollSlice).count());
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return make_failure(head_done ? Step::Body : Step::Send,
                                              curl_multi_strerror(mc));
    }
  }

  // curl calls this once per header line. A status line starts a fresh head, other lines fill it,
  // and the blank line decides whether the head is interim, a redirect to follow or the final one.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (x->head_done) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      x->headers.clear();
      x->location_seen = false;
      x->location.clear();
      x->reason.clear();
      x->status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        unsigned code = 0;
        // For "HTTP/1.1 404 Not Found", `rest` is "404 Not Found": three digits give 404 and the
        // text from index 4 is the reason. "HTTP/2 200" leaves the reason empty. Anything but
        // three digits leaves the status at 0.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
        if (ec == std::errc() && end == rest.data() + 3) x->status = static_cast<uint16_t>(code);
        if (rest.size() > 4) x->reason = std::string(rest.substr(4));
        while (!x->reason.empty() && x->reason.back() == ' ') x->reason.pop_back();
      }
    } else if (line.empty()) {
      if (x->status >= 100 && x->status < 200) {
        // an interim answer; the real one follows
      } else if (x->status >= 300 && x->status < 400 && x->location_seen) {
        if (x->leaves_https()) {
          x->insecure_redirect = x->location;
          // Any count other than `length` makes curl stop with an error; classify() recognises the
          // case by insecure_redirect.
          return 0;  // ends the transfer before curl follows it
        }
        ++x->redirects_followed;  // curl follows every 3xx that names a Location
      } else {
        // Also reached by a 3xx without a Location, which is handed to the caller as an ordinary
        // answer.
        x->head_done = true;
      }
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Repeated names are kept as separate entries in the order received; a line without a
        // colon is dropped.
        Header h{std::string(line.substr(0, colon)), std::string(value), false};
        if (iequals(h.name, "location")) {
          x->location_seen = true;
          x->location = h.value;
        }
        x->headers.push_back(std::move(h));
      }
    }
    return length;
  }

  // The Location of the head just received would take this hop off https:
  // it names a scheme of its own that is not https while the hop is on
  // https. A reference without a scheme ("/x", "//host/x") keeps the hop's.
  bool leaves_https() const {
    char* current = nullptr;
    if (curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
      return false;
    }
    const auto scheme_of = [](std::string_view url) -> std::optional<std::string_view> {
      const size_t colon = url.find(':');
      if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
      }
      const std::string_view scheme = url.substr(0, colon);
      const bool valid = std::ranges::all_of(scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
      if (!valid) return std::nullopt;
      return scheme;
    };
    const auto from = scheme_of(current);
    const auto to = scheme_of(location);
    return from && iequals(*from, "https") && to && !iequals(*to, "https");
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t length = size * count;
    // Ends the wait in send() even if body bytes come without a head that on_header recognised.
    x->head_done = true;
    // The size is tested before appending, so `chunk` may pass the limit by one piece: 262143 held
    // bytes still accept the next one, 262144 pause. On a pause curl keeps the refused bytes and
    // delivers them again after next_chunk unpauses.
    if (x->chunk.size() >= kChunkLimit) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    x->chunk.append(data, length);
    x->last_progress = Clock::now();
    return length;
  }

  // curl calls this while it works inside curl_multi_perform; a non-zero answer aborts the
  // transfer with CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (x->cancelled && x->cancelled()) {
      x->cancel_seen = true;
      return 1;
    }
    return 0;
  }
};

Request& Request::add_header(std::string name, std::string value, bool sensitive) {
  headers.push_back(Header{std::move(name), std::move(value), sensitive});
  return *this;
}

namespace {

// Credentials in a URL's userinfo are a secret and stay out of texts.
std::string without_userinfo(std::string shown) {
  if (const size_t scheme_end = shown.find("://"); scheme_end != std::string::npos) {
    const size_t start = scheme_end + 3;
    const size_t authority_end = std::min(shown.find_first_of("/?#", start), shown.size());
    const size_t at = shown.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= start && at < authority_end) shown.erase(start, at + 1 - start);
  }
  return shown;
}

}  // namespace

// The detail given to make_failure is not part of this text. Both URLs pass through
// without_userinfo first.
std::string Failure::text() const {
  std::string_view step_text;
  switch (step) {
    case Step::Build: step_text = "builder error"; break;
    case Step::Send: step_text = "error sending request"; break;
    case Step::Body: step_text = "request or response body error"; break;
    case Step::Redirect: step_text = "error following redirect"; break;
    case Step::Cancelled: step_text = "request cancelled"; break;
  }
  std::string out(step_text);
  if (!url.empty()) {
    out += " for url (";
    out += without_userinfo(url);
    out += ')';
  }
  if (step == Step::Redirect && !insecure_redirect.empty()) {
    out += ": the redirect to ";
    out += without_userinfo(insecure_redirect);
    out += " leaves https";
  }
  return out;
}

// Line breaks are refused because they would let a value start another header. The cast matters
// where char is signed: a UTF-8 byte such as 0xC3 would be negative, and so count as below 0x20.
// send() applies this to the URL as well.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Answers an empty view for a status not listed, such as 418, so callers must allow for that.
// HTTP/2 answers carry no reason of their own.
std::string_view canonical_reason(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

// --- Answer -----------------------------------------------------------------

Answer::Answer(std::unique_ptr<Exchange> exchange) : x_(std::move(exchange)) {}
// Defaulted here because destroying an Exchange needs its full definition. A moved-from Answer
// holds a null x_, and its accessors must not be called.
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

uint16_t Answer::status() const { return x_->status; }
const std::string& Answer::reason() const { return x_->reason; }
const std::vector<Header>& Answer::headers() const { return x_->headers; }
// The URL as requested; following redirects does not change it.
const std::string& Answer::url() const { return x_->url; }

// The first match wins when a name repeats. The view points into this Answer's headers and lives
// no longer than they do.
std::optional<std::string_view> Answer::header(std::string_view name) const {
  for (const auto& h : x_->headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The whole value must be one number that fits: "12, 12", "+5", an overflow or trailing text all
// count as no length.
std::optional<uint64_t> Answer::content_length() const {
  auto text = header("content-length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Answers the next bytes, an empty span at the end of the body, or a failure that repeats on every
// later call. The span points into `chunk` and is valid only until the next call, which clears it.
// Calls after the end keep answering an empty span.
Outcome<std::span<const uint8_t>> Answer::next_chunk() {
  Exchange& x = *x_;
  if (x.failure) return std::unexpected(*x.failure);
  if (x.handed) {
    x.chunk.clear();
    x.handed = false;
  }
  if (x.chunk.empty() && x.transfer) {
    // The idle clock counts only while we wait, not while the caller works.
    x.last_progress = Clock::now();
    if (x.paused) {
      // Cleared before unpausing because curl_easy_pause may call on_body at once, which can fill
      // `chunk` and even pause again. That is also why `chunk` is tested once more before driving.
      x.paused = false;
      curl_easy_pause(x.transfer->easy, CURLPAUSE_CONT);
    }
    if (x.chunk.empty() && !x.finished) {
      if (auto failed = x.drive([&] { return !x.chunk.empty(); })) {
        x.failure = std::move(failed);
        x.transfer->detach();
      }
    }
  }
  if (!x.chunk.empty()) {
    x.handed = true;
    return std::span(reinterpret_cast<const uint8_t*>(x.chunk.data()), x.chunk.size());
  }
  if (x.failure) return std::unexpected(*x.failure);
  if (x.finished && x.result != CURLE_OK) {
    x.failure = x.classify(x.result);
    return std::unexpected(*x.failure);
  }
  // Moving the pair out leaves `transfer` null, which keeps later calls and ~Exchange from
  // touching a pair that another request may already use.
  if (x.transfer) x.pool->release(std::move(x.transfer));  // complete: its connection stays open
  return std::span<const uint8_t>();
}

Outcome<std::string> Answer::read_all(size_t cap) {
  std::string out;
  // A large body (a build's manifest) grown by doubling would pass through
  // copies of up to twice its size.
  if (const auto length = content_length(); length && *length <= cap) out.reserve(*length);
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    // Checked before appending, so `out` never exceeds the cap. With a cap of 10, pieces of 6 and
    // 4 bytes pass and one further byte fails. The failure is stored so that next_chunk repeats
    // it.
    if (out.size() + chunk->size() > cap) {
      x_->failure = x_->make_failure(Step::Body, "the body is larger than the limit");
      if (x_->transfer) x_->transfer->detach();
      return std::unexpected(*x_->failure);
    }
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

// --- Client -----------------------------------------------------------------

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

const Settings& Client::settings() const { return pool_->settings; }

Outcome<Client> Client::create(Settings settings) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) {
    return std::unexpected(Failure{Step::Build, {}, curl_easy_strerror(global_init_result)});
  }
  auto pool = std::make_shared<Pool>();
  if (!settings.extra_ca_file.empty()) {
    pool->extra_cas = read_certificates(settings.extra_ca_file);
    // A configured file that yields no certificate fails here, at creation, rather than later as a
    // failed TLS handshake.
    if (pool->extra_cas.empty()) {
      return std::unexpected(
          Failure{Step::Build, {}, "no certificate could be read from " + settings.extra_ca_file});
    }
  }
  pool->settings = std::move(settings);
  pool->share = curl_share_init();
  if (pool->share == nullptr) return std::unexpected(Failure{Step::Build, {}, "curl_share_init failed"});
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[data].unlock();
  };
  // The unary plus turns each lambda into a plain function pointer, which a variadic call like
  // this needs.
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(pool));
}

Outcome<Answer> Client::send(Request request) const {
  auto build_failure = [](std::string detail) {
    return std::unexpected(Failure{Step::Build, {}, std::move(detail)});
  };
  // All checks come before a pair is taken, so a refused request does not touch the pool.
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::ranges::all_of(h.name, is_token_char)) {
      return build_failure("invalid header name");
    }
    if (!is_valid_header_value(h.value)) return build_failure("invalid header value");
  }
  if (request.url.empty() || !is_valid_header_value(request.url) ||
      request.url.find_first_of(" \t") != std::string::npos) {
    return build_failure("invalid URL");
  }

  auto x = std::make_unique<Answer::Exchange>();
  x->pool = pool_;
  // From here on, each early return destroys the Exchange, which gives the pair back and frees the
  // header list.
  x->transfer = pool_->acquire();
  if (!x->transfer) return build_failure("cannot create a transfer");
  x->url = request.url;
  x->cancelled = std::move(request.cancelled);
  x->read_timeout = pool_->settings.read_timeout;

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    has_content_type = has_content_type || iequals(h.name, "content-type");
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": ";  // "Name;" is curl's form of an empty value
    line += h.value;
    // On failure curl_slist_append answers null and leaves the old list intact, so it is assigned
    // only after the check; otherwise the list would leak.
    curl_slist* grown = curl_slist_append(x->header_list, line.c_str());
    if (grown == nullptr) return build_failure("out of memory");
    x->header_list = grown;
  }
  // curl would add "Expect: 100-continue" to large bodies and a form
  // Content-Type to every POST; an empty value removes them.
  for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (line == nullptr) continue;
    curl_slist* grown = curl_slist_append(x->header_list, line);
    if (grown == nullptr) return build_failure("out of memory");
    x->header_list = grown;
  }

  CURL* e = x->transfer->easy;
  // A pooled handle still points at the previous request's Exchange and keeps its method and
  // headers. The reset drops these options but keeps the live connections.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(pool_->settings.max_redirects));
  // When a redirect leads to another host, curl does not pass the credentials on.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl also require that the certificate names the host being contacted.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!pool_->extra_cas.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, pool_.get());
    // Not every TLS backend of libcurl supports this option, so its result is checked; ignoring it
    // would lose the extra authorities unnoticed.
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Pool::add_extra_cas) != CURLE_OK) {
      return build_failure("this libcurl cannot take extra certificate authorities");
    }
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool_->settings.connect_timeout.count()));
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Offers HTTP/2 over TLS only; plain http requests stay on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The URL is already normalised; curl must not rewrite its path.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Answer::Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Answer::Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Answer::Exchange::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, x.get());
  // Without this curl would not call on_progress at all.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // Post, Put and Patch count as having a body even when none was given, so they go out with a
  // length of 0.
  const bool with_body = request.body.has_value() || request.method == Method::Post ||
                         request.method == Method::Put || request.method == Method::Patch;
  if (with_body) {
    x->body = request.body.value_or(std::string());
    // The explicit size lets the body contain NUL bytes. curl does not copy the data, so it points
    // into the Exchange and not into `request`, which ends with this call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x->body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // POSTFIELDS has made the request a POST and HTTPGET a GET; CUSTOMREQUEST replaces just the
  // method word where that is not the one wanted.
  switch (request.method) {
    case Method::Get:
      if (with_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Post: break;
    case Method::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Patch: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }

  if (curl_multi_add_handle(x->transfer->multi, e) != CURLM_OK) {
    return build_failure("cannot start the transfer");
  }
  // Set only once the handle was added, so that detach() does not remove one the multi does not
  // know.
  x->transfer->attached = true;
  x->last_progress = Clock::now();
  // Body bytes that came in with the head already wait in `chunk` for the first next_chunk.
  if (auto failed = x->drive([&] { return x->head_done; })) return std::unexpected(std::move(*failed));
  if (!x->head_done) {
    // Finished without a head we could read (e.g. HTTP/0.9): take curl's view.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code <= 0 || code > 999) return std::unexpected(x->make_failure(Step::Send, "no answer head"));
    x->status = static_cast<uint16_t>(code);
    x->head_done = true;
  }
  return Answer(std::move(x));
}

}  // namespace korvane::http
