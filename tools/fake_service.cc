#include "tools/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include "platform/test_https_server.h"
#include "platform/updater.h"
#include "proto/base64.h"
#include "proto/codes.h"
#include "proto/hash.h"
#include "proto/keys.h"
#include "proto/random.h"
#include "proto/time.h"

namespace korvane::tools {

namespace {

// Ordered so that answers keep the member order of the records.
using json = nlohmann::ordered_json;

// Digits and capitals without I, L, O and U. new_code reduces a byte modulo 32 to index this, so
// the length must stay 32.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kPlatformOrder[] = {"linux-x86_64", "windows-x86_64", "macos-universal"};
// The most a BodySender hands over in one call. Stopping is checked between pieces, so a smaller
// piece also means a quicker stop.
constexpr size_t kChunk = 64 * 1024;

// The sizes are compared first because std::equal gets no end for b. The casts matter because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string random_text(size_t bytes) {
  auto raw = random_bytes(bytes);
  return base64_encode(std::span<const uint8_t>(raw));
}

// Returns -1 for a character that is not a hexadecimal digit, which percent_decode takes as "not
// an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken or cut-off escape is copied as it stands: "%zz" and a final "%2" come out unchanged.
// With plus_is_space set, "a%20b+c" gives "a b c"; paths pass false, so a plus stays a plus there.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The segments of a path that starts with "/", each percent-decoded.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // Decoding comes after the split, so an escaped slash stays inside its segment. A trailing
    // slash adds an empty last segment: "/v1/me/" has three segments and does not match the two of
    // "/v1/me".
    segments.push_back(percent_decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The first pair with the name wins. A name without "=" gives an empty string, while a name that
// does not occur gives nullopt, so a caller can tell the two apart.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The service reads codes as loosely as people type them (letter case,
// dashes, blanks, look-alike letters), as the launcher's own parser does.
std::optional<std::pair<CodeKind, std::string>> canonical_code(std::string_view text) {
  // parse_code gives the spelling that the codes map uses as its key, so lookups by typed text
  // must pass through here.
  auto code = parse_code(text);
  if (!code) return std::nullopt;
  return std::pair{code->kind, code->text};
}

// What the service answers: status, headers and a body that may be a slice
// of a shared buffer (blobs are served without copying).
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::shared_ptr<const std::string> data;
  // The slice of data to send. A length of 0 makes respond send headers only, so data may be null
  // then.
  size_t offset = 0;
  size_t length = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer body_answer(int status, std::string body, std::string content_type = "application/json") {
  Answer a;
  a.status = status;
  a.content_type = std::move(content_type);
  // The size has to be read before the string is moved into the shared buffer.
  a.length = body.size();
  a.data = std::make_shared<const std::string>(std::move(body));
  return a;
}

Answer json_answer(const json& value, int status = 200) {
  return body_answer(status, value.dump());
}

// Refusals share one JSON shape: a short code in "error" for the client to branch on, and a
// sentence in "message" for people.
Answer error_answer(int status, std::string_view code, std::string_view message) {
  return json_answer(json{{"error", code}, {"message", message}}, status);
}

Answer empty_answer(int status) {
  Answer a;
  a.status = status;
  // Cleared so that respond sets no Content-Type on an answer without a body.
  a.content_type.clear();
  return a;
}

Answer shared_answer(std::shared_ptr<const std::string> data, std::string content_type) {
  Answer a;
  a.content_type = std::move(content_type);
  a.length = data->size();
  a.data = std::move(data);
  return a;
}

// A sign-in, stored under its token. It names the device too, so removing one device ends that
// device's sessions and leaves the profile's others alone.
struct Session {
  std::string uid;
  int64_t device_id = 0;
  int64_t expires_at = 0;
  // Set by expire_sessions to end a session at once, without moving the clock that codes and
  // challenges share.
  bool expired = false;
};

// Who sent a request, as authenticate found out from the session.
struct Caller {
  std::string uid;
  int64_t device_id = 0;
};

// The parts of a request the endpoints look at.
struct Call {
  // A reference to the library's request, so a Call must not outlive the handle() call that built
  // it.
  const httplib::Request& req;
  std::vector<std::string> segments;  // decoded, after the base path
  std::string query;
  bool ignore_range = false;
};

// One member that json_body demands. A nullable member must still be present, but may be null.
struct BodyField {
  const char* name;
  bool nullable = false;
};

// Judges a picture by its leading bytes, not by anything the client says about it. Returns an
// empty view for an unknown format.
std::string_view image_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return "png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return "jpg";
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return "webp";
  return {};
}

std::string content_type_for(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

// Reads four bytes, most significant first, without a bounds check. The caller makes sure that at
// + 4 lies within the bytes.
uint32_t read_be32(std::string_view bytes, size_t at) {
  return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

// Written in small letters because username_problem lowers a name before comparing it with these.
constexpr std::string_view kReservedNames[] = {"admin",   "korvane", "root",
                                               "support", "system",  "moderator"};

}  // namespace

std::string_view code_kind_word(CodeKind kind) {
  switch (kind) {
    case CodeKind::Invite:
      return "invite";
    case CodeKind::Link:
      return "link";
    case CodeKind::Recover:
      return "recover";
  }
  return "invite";
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The server's state and its request handling. Four mutexes guard separate parts: state_mutex the
// data, fault_mutex the rules, log_mutex the log and its entries, stop_mutex the sleeping
// requests. No code here holds two of them at once, which rules out a deadlock between them; keep
// it so when adding a lock.
struct FakeService::Impl {
  explicit Impl(FakeServiceOptions opts) : options(std::move(opts)), key(PublisherKey::generate()) {
    // Trailing slashes go because route expects the base path to end right before the next "/".
    // "/api/" is kept as "/api", and "/" as no base path.
    while (!options.base_path.empty() && options.base_path.back() == '/')
      options.base_path.pop_back();
  }

  FakeServiceOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Under stop_mutex, like releases, since the wait in pause reads both.
  bool stopping = false;
  uint64_t releases = 0;  // how often release_stalls ran

  // ---- state, under state_mutex ----
  mutable std::mutex state_mutex;
  // Seconds added to the real clock, so that expiry can be tried without waiting.
  int64_t clock_offset = 0;
  int64_t session_lifetime = 3600;
  int64_t challenge_lifetime = 300;
  int64_t ticket_lifetime = 3600;
  int64_t link_code_lifetime = 600;
  size_t max_picture = size_t{1} << 20;
  std::map<std::string, FakeProfile> profiles;
  std::map<int64_t, FakeDevice> devices;
  int64_t next_device_id = 1;
  // Keyed by the code's canonical text. Used codes stay in the map, marked as used.
  std::map<std::string, FakeCode> codes;
  std::map<std::string, int64_t> challenges;  // nonce -> expiry
  std::map<std::string, Session> sessions;    // token -> session
  size_t sessions_issued = 0;
  std::vector<FakeTicket> tickets;
  // Keyed by the SHA-256 of the bytes. The bytes here and in the maps below are shared, so an
  // answer still being streamed keeps its buffer alive when the entry is replaced or erased.
  std::map<std::string, std::shared_ptr<const std::string>> pictures;
  std::vector<FakeGame> games;
  // When set, served in place of the catalog built from games, even if it is not valid JSON.
  std::optional<std::string> raw_catalog;
  std::optional<std::string> etag_override;
  std::map<std::string, std::shared_ptr<const std::string>> blobs;
  std::map<std::string, std::shared_ptr<const std::string>> assets;
  std::map<std::string, std::shared_ptr<const std::string>> manifests;  // url without leading "/"
  std::optional<LauncherUpdate> launcher;
  std::shared_ptr<const std::string> launcher_bytes;
  PublisherKey key;

  // ---- faults ----
  struct Rule {
    int id = 0;
    FaultRule rule;
    size_t hits = 0;
  };
  mutable std::mutex fault_mutex;
  std::vector<Rule> rules;
  int next_fault = 1;

  // ---- log ----
  mutable std::mutex log_mutex;
  // Shared pointers, because a request goes on updating its entry after it was logged, even if
  // clear_log has emptied the list meanwhile.
  std::vector<std::shared_ptr<LoggedRequest>> log;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  // Reads clock_offset, so the caller must hold state_mutex.
  int64_t now() const { return unix_now() + clock_offset; }

  // Stores one setting under state_mutex. It takes the lock itself, so endpoints, which already
  // run under it, must not call this.
  template <typename T>
  void set(T Impl::*field, T value) {
    std::lock_guard lock(state_mutex);
    this->*field = std::move(value);
  }

  // Sleeps unless the server is stopping (false then) or the stalls are
  // released.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(stop_mutex);
    // Remembering the count makes a release end just the waits already under way; a pause that
    // begins later takes the new count and sleeps in full.
    const uint64_t released = releases;
    stop_cv.wait_for(lock, duration, [&] { return stopping || releases != released; });
    return !stopping;
  }
  bool is_stopping() {
    std::lock_guard lock(stop_mutex);
    return stopping;
  }

  void enter_flight() {
    int now_in = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum to now_in. A failed exchange reloads seen, so the loop ends as soon as
    // another thread has stored a value at least as large.
    while (now_in > seen && !max_in_flight.compare_exchange_weak(seen, now_in)) {
    }
  }
  void leave_flight() { --in_flight; }

  // Returns a copy of the first rule that matches, in the order they were added. A count of 0
  // means the rule is used up and a later one may match instead; a negative count is never
  // lowered, so the rule applies without limit.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(fault_mutex);
    for (auto& r : rules) {
      const FaultRule& rule = r.rule;
      if (!rule.method.empty() && rule.method != method) continue;
      bool match = rule.prefix ? path.starts_with(rule.path) : path == rule.path;
      if (!match || rule.fault.times == 0) continue;
      Fault fault = rule.fault;
      if (r.rule.fault.times > 0) --r.rule.fault.times;
      ++r.hits;
      return fault;
    }
    return std::nullopt;
  }

  // ---- serving ----

  void handle(const httplib::Request& req, httplib::Response& res) {
    auto entry = std::make_shared<LoggedRequest>();
    std::string_view target = req.target;
    size_t q = target.find('?');
    entry->method = req.method;
    entry->path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) entry->query = std::string(target.substr(q + 1));
    for (const auto& [name, value] : req.headers) entry->headers.emplace_back(name, value);
    entry->body = req.body;
    {
      std::lock_guard lock(log_mutex);
      log.push_back(entry);
    }
    // Counted only once logged: a test that sees a request in flight finds
    // it in the log too.
    enter_flight();

    // The service interprets Range itself (206, 416, or the whole blob when a
    // fault says so); left in place, the library would cut every body to the
    // range again. The request object is the server's own, not a const one.
    const_cast<httplib::Request&>(req).ranges.clear();

    std::optional<Fault> fault = take_fault(entry->method, entry->path);
    if (fault) {
      // The entry is in the log already and requests() may be copying it, so later changes to it
      // need log_mutex.
      std::lock_guard lock(log_mutex);
      entry->faulted = true;
    }
    // The stall comes before the endpoint runs and without a lock held, so other requests proceed
    // and this one sees the state as it is after the wait.
    if (fault && fault->stall.count() > 0) pause(fault->stall);

    Answer answer;
    // A fault with a status replaces the endpoint altogether: no state changes, and no nonce or
    // code is used up. Without a body of its own it gets the usual error shape.
    if (fault && fault->status != 0) {
      answer = fault->body ? body_answer(fault->status, *fault->body, fault->content_type)
                           : error_answer(fault->status, fault->error, fault->message);
    } else {
      Call call{req, {}, entry->query, fault && fault->ignore_range};
      // A throw from an endpoint, such as at() on a missing profile, becomes a 500 that still goes
      // through respond, so the request is counted out and logged like any other.
      try {
        answer = route(call, entry->path);
      } catch (const std::exception& e) {
        answer = error_answer(500, "internal", std::string("the fake service failed: ") + e.what());
      }
    }
    respond(res, std::move(answer), fault ? *fault : Fault{}, entry);
  }

  // Streams a body and applies the transport faults to it.
  struct BodySender {
    Impl* impl;
    Answer answer;
    Fault fault;
    std::shared_ptr<LoggedRequest> entry;
    uint64_t served = 0;
    bool stalled = false;

    // The library calls this again and again until the whole body is sent; offset counts from the
    // start of this body. Returning false breaks the transfer off.
    bool send(size_t offset, size_t remaining, httplib::DataSink& sink) {
      if (impl->is_stopping()) return false;
      size_t chunk = std::min(remaining, kChunk);
      // Each piece is worth a twentieth of a second: at 100000 bytes a second, 5000 bytes and then
      // a 50 ms pause. At least one byte is sent, or a rate below 20 would make no progress.
      if (fault.rate > 0) chunk = std::min<size_t>(chunk, std::max<uint64_t>(1, fault.rate / 20));
      // Shortens the piece so that the cut falls on the exact byte. With drop_after 100000 the
      // calls send 65536 and 34464 bytes, and the third returns false. A value of 0 sends no body
      // at all.
      if (fault.drop_after) {
        if (offset >= *fault.drop_after) return false;
        chunk = std::min<size_t>(chunk, *fault.drop_after - offset);
      }
      // The piece before the stall is trimmed to end right at stall_at; the next call then starts
      // there and sleeps. The flag keeps it to one stall per answer.
      if (fault.stall_at && !stalled) {
        if (offset >= *fault.stall_at) {
          stalled = true;
          if (!impl->pause(fault.stall_body)) return false;
        } else {
          chunk = std::min<size_t>(chunk, *fault.stall_at - offset);
        }
      }
      // For a range answer, answer.offset is where the slice begins in the blob, so byte 0 of this
      // body is not byte 0 of the buffer.
      const char* from = answer.data->data() + answer.offset + offset;
      bool ok;
      if (fault.corrupt_at && *fault.corrupt_at >= offset && *fault.corrupt_at < offset + chunk) {
        // The buffer is shared with the stored blob and with other answers, so the flipped byte
        // goes into a copy. All eight bits are inverted, which guarantees that the byte differs.
        std::string copy(from, chunk);
        copy[*fault.corrupt_at - offset] = static_cast<char>(~copy[*fault.corrupt_at - offset]);
        ok = sink.write(copy.data(), copy.size());
      } else {
        ok = sink.write(from, chunk);
      }
      if (!ok) return false;
      served += chunk;
      // The pause follows from what was sent in this piece, which includes pieces shortened by
      // another fault.
      if (fault.rate > 0) {
        if (!impl->pause(std::chrono::milliseconds(chunk * 1000 / fault.rate))) return false;
      }
      return true;
    }
  };

  void respond(httplib::Response& res, Answer answer, Fault fault,
               std::shared_ptr<LoggedRequest> entry) {
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    {
      std::lock_guard lock(log_mutex);
      entry->status = answer.status;
    }
    // Without a body there is no content provider whose completion could count the request out, so
    // it happens here. Each path through respond must call leave_flight once.
    if (answer.length == 0) {
      if (!answer.content_type.empty()) res.set_header("Content-Type", answer.content_type);
      leave_flight();
      return;
    }
    // Both are copied out first because answer is moved into the sender before the provider is
    // set.
    std::string content_type = answer.content_type;
    size_t length = answer.length;
    auto sender =
        std::make_shared<BodySender>(BodySender{this, std::move(answer), std::move(fault), entry});
    res.set_content_provider(
        length, content_type,
        [sender](size_t offset, size_t remaining, httplib::DataSink& sink) {
          return sender->send(offset, remaining, sink);
        },
        [this, sender, length](bool success) {
          {
            // Runs when the transfer has ended, whole or not. Fewer bytes than the length count as
            // dropped even if the library reports success.
            std::lock_guard lock(log_mutex);
            sender->entry->bytes_served = sender->served;
            sender->entry->dropped = !success || sender->served < length;
          }
          // Last, so that whoever sees no request in flight finds the byte counts in the log
          // already filled in.
          leave_flight();
        });
  }

  using Handler = Answer (Impl::*)(Call&);
  // A method and path pattern with the member function that answers it. Patterns are compared
  // segment by segment and must have the same number of segments as the request.
  struct Route {
    const char* method;
    std::vector<std::string_view> pattern;  // "*" matches one segment
    Handler handler;
  };

  static const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"POST", {"v1", "auth", "challenge"}, &Impl::challenge},
        {"POST", {"v1", "auth", "login"}, &Impl::login},
        {"GET", {"v1", "codes", "*"}, &Impl::check_code},
        {"GET", {"v1", "usernames", "*"}, &Impl::check_username},
        {"POST", {"v1", "profiles"}, &Impl::register_profile},
        {"POST", {"v1", "devices", "link"}, &Impl::link},
        {"POST", {"v1", "devices", "recover"}, &Impl::recover},
        {"GET", {"v1", "me"}, &Impl::me},
        {"PATCH", {"v1", "me"}, &Impl::update_me},
        {"PUT", {"v1", "me", "picture"}, &Impl::set_picture},
        {"DELETE", {"v1", "me", "picture"}, &Impl::clear_picture},
        {"POST", {"v1", "me", "link-codes"}, &Impl::create_link_code},
        {"DELETE", {"v1", "me", "devices", "*"}, &Impl::remove_device},
        {"POST", {"v1", "tickets"}, &Impl::ticket},
        {"GET", {"v1", "catalog"}, &Impl::catalog},
        {"GET", {"v1", "blobs", "*"}, &Impl::blob},
        {"GET", {"v1", "assets", "*"}, &Impl::asset},
        {"GET", {"v1", "pictures", "*"}, &Impl::picture},
        {"GET", {"v1", "launcher", "update", "*", "*", "*"}, &Impl::launcher_update},
        {"GET", {"v1", "launcher", "files", "*", "korvane"}, &Impl::launcher_file},
    };
    return table;
  }

  Answer route(Call& call, const std::string& raw_path) {
    std::string_view path = raw_path;
    const std::string& base = options.base_path;
    if (!base.empty()) {
      // The base path must end at a segment border: with "/api", "/api/v1/me" passes and
      // "/apix/v1/me" does not.
      if (!path.starts_with(base) || (path.size() > base.size() && path[base.size()] != '/')) {
        return error_answer(404, "not_found", "no such endpoint");
      }
      path.remove_prefix(base.size());
    }
    call.segments = split_path(path);
    const std::string& method = call.req.method;
    // Held for the whole endpoint, so endpoints run one at a time and see each other's changes
    // complete. They must not call FakeService's locking methods or set(), as the mutex is not
    // recursive. Bodies are streamed later, without it.
    std::lock_guard lock(state_mutex);
    bool path_known = false;
    for (const Route& r : routes()) {
      if (r.pattern.size() != call.segments.size()) continue;
      bool match = true;
      for (size_t i = 0; i < r.pattern.size() && match; ++i) {
        match = r.pattern[i] == "*" || r.pattern[i] == call.segments[i];
      }
      if (!match) continue;
      // Remembers that the path exists under another method, which turns the final 404 into a 405.
      path_known = true;
      if (method == r.method) return (this->*r.handler)(call);
    }
    // Manifest addresses are free-form, so they are looked up as a whole once no endpoint has
    // answered. The decoded segments are joined without a leading slash, the form that
    // put_manifest stores.
    std::string joined;
    for (size_t i = 0; i < call.segments.size(); ++i) {
      if (i) joined += '/';
      joined += call.segments[i];
    }
    if (auto it = manifests.find(joined); it != manifests.end()) {
      if (method != "GET") return error_answer(405, "method_not_allowed", "use GET");
      auto caller = authenticate(call);
      if (auto* refusal = std::get_if<Answer>(&caller)) return std::move(*refusal);
      return shared_answer(it->second, "application/json");
    }
    if (path_known)
      return error_answer(405, "method_not_allowed", "this endpoint does not take " + method);
    return error_answer(404, "not_found", "no such endpoint");
  }

  // ---- request checks ----

  std::optional<Answer> no_body(const Call& call) {
    // Any body is refused, even an empty JSON object, so that a client sending one by mistake is
    // noticed. A lone Content-Type is refused only under strict_content_type.
    if (!call.req.body.empty())
      return error_answer(400, "bad_request", "this request takes no body");
    if (options.strict_content_type && call.req.has_header("Content-Type")) {
      return error_answer(415, "unsupported_media_type",
                          "this request takes no body and no Content-Type");
    }
    return std::nullopt;
  }

  // The JSON object body of a request: exactly these members, each a string
  // (or null where allowed).
  std::variant<json, Answer> json_body(const Call& call, std::initializer_list<BodyField> fields) {
    std::string type = call.req.get_header_value("Content-Type");
    // Parameters after a semicolon, such as a charset, are accepted.
    if (type != "application/json" && !type.starts_with("application/json;")) {
      return error_answer(415, "unsupported_media_type", "send the body as application/json");
    }
    // The last argument turns off exceptions, so broken JSON comes back as a discarded value and
    // is answered with 400 rather than 500.
    json body = json::parse(call.req.body, nullptr, false);
    if (body.is_discarded()) return error_answer(400, "bad_request", "the body is not JSON");
    if (!body.is_object()) return error_answer(400, "bad_request", "the body is not a JSON object");
    for (const auto& [name, value] : body.items()) {
      bool known = std::any_of(fields.begin(), fields.end(),
                               [&](const BodyField& f) { return name == f.name; });
      if (!known) return error_answer(400, "bad_request", "unknown field `" + name + "`");
    }
    // After this loop each listed member is present and is a string, or null where allowed.
    // Endpoints rely on it and read the members without further checks.
    for (const BodyField& f : fields) {
      if (!body.contains(f.name))
        return error_answer(400, "bad_request", std::string("missing field `") + f.name + "`");
      const json& value = body[f.name];
      if (!(value.is_string() || (f.nullable && value.is_null()))) {
        return error_answer(400, "bad_request",
                            std::string("field `") + f.name + "` must be a string");
      }
    }
    return body;
  }

  // Finds the caller from the bearer token. The order of the checks decides which error a client
  // sees: an unknown session, then an expired one, then a missing device or profile, then a
  // removed device, and a ban last.
  std::variant<Caller, Answer> authenticate(const Call& call) {
    std::string header = call.req.get_header_value("Authorization");
    // Seven is the length of "Bearer " itself, so a header without a token is refused here.
    if (!header.starts_with("Bearer ") || header.size() == 7) {
      return error_answer(401, "unauthorized", "sign in first");
    }
    auto it = sessions.find(header.substr(7));
    if (it == sessions.end()) return error_answer(401, "unauthorized", "this session is not known");
    Session& s = it->second;
    // The second named by expires_at is already too late; the other expiry checks treat it alike.
    if (s.expired || now() >= s.expires_at)
      return error_answer(401, "session_expired", "the session has expired");
    auto device = devices.find(s.device_id);
    auto profile = profiles.find(s.uid);
    if (device == devices.end() || profile == profiles.end()) {
      return error_answer(401, "unknown_device", "this device key belongs to no profile");
    }
    if (device->second.revoked) {
      return error_answer(401, "device_revoked", "this device was removed from its profile");
    }
    if (profile->second.banned) return error_answer(403, "banned", "this profile is banned");
    device->second.last_seen_at = now();
    return Caller{s.uid, s.device_id};
  }

  // Checks a signed device proof; a nonce serves one proof, good or bad.
  std::optional<Answer> check_proof(std::string_view purpose, const std::string& public_key,
                                    const std::string& nonce, const std::string& signature) {
    // A malformed key is refused before the nonce is touched, so that nonce can still be used.
    if (!parse_public_key(public_key)) {
      return error_answer(400, "bad_request", "public_key is not a base64url Ed25519 key");
    }
    auto it = challenges.find(nonce);
    if (it == challenges.end())
      return error_answer(401, "bad_challenge", "this nonce was not issued or is used up");
    int64_t expires = it->second;
    // Erased before the expiry and the signature are judged, so a failed attempt also uses up the
    // nonce and the client needs a new challenge.
    challenges.erase(it);
    if (now() >= expires)
      return error_answer(401, "challenge_expired", "the challenge has expired");
    // The signed text is spelled out here rather than taken from the client's
    // helper, so that a client that signs the wrong text is refused.
    std::string message = "korvane/v1/" + std::string(purpose) + "/" + nonce;
    // The purpose is part of the signed text, so a signature made for "login" does not pass for
    // "register", even with the same nonce.
    if (!verify_signature(public_key, message, signature)) {
      return error_answer(401, "bad_signature", "the signature does not match the key and nonce");
    }
    return std::nullopt;
  }

  // The map is ordered by id and bind_device hands out rising ids, so the last match is the
  // newest. The pointer stays valid until that device is erased.
  FakeDevice* device_for_key(const std::string& public_key) {
    FakeDevice* found = nullptr;
    for (auto& [id, d] : devices) {
      if (d.public_key == public_key) found = &d;  // the newest binding wins
    }
    return found;
  }

  // A key that joins a profile must not be in use, revoked or banned.
  std::optional<Answer> check_new_key(const std::string& public_key) {
    FakeDevice* d = device_for_key(public_key);
    if (!d) return std::nullopt;
    if (d->revoked)
      return error_answer(401, "device_revoked", "this device key was removed from its profile");
    if (profiles.at(d->uid).banned) return error_answer(403, "banned", "this profile is banned");
    return error_answer(409, "device_exists", "this device key already belongs to a profile");
  }

  // The code a request names, if it is of the kind wanted and still usable.
  std::variant<FakeCode*, Answer> usable_code(const std::string& text, CodeKind wanted) {
    auto canon = canonical_code(text);
    if (!canon) return error_answer(400, "bad_code", "this is not a code");
    // The kind comes from the text alone, so a code for another purpose is named as such even when
    // it was never issued.
    if (canon->first != wanted)
      return error_answer(400, "wrong_code_kind", "this code is for something else");
    auto it = codes.find(canon->second);
    // Unknown, used and expired codes get the same answer. An expiry of 0 means the code does not
    // expire. The code is not marked as used here; the caller does that after its remaining
    // checks.
    if (it == codes.end() || it->second.used ||
        (it->second.expires_at != 0 && now() >= it->second.expires_at)) {
      return error_answer(400, "code_unusable", "this code is unknown, used or expired");
    }
    return &it->second;
  }

  // Returns a one-word reason, or nullopt for a name that may be used. The words go to clients as
  // they are, as the reason in check_username or the error code in username_refusal. own_uid
  // leaves the caller's own profile out of the "taken" check, so users may change the letter case
  // of their name.
  std::optional<std::string> username_problem(const std::string& name, const std::string& own_uid) {
    if (name.size() < 3) return "too_short";
    if (name.size() > 16) return "too_long";
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
        return "bad_character";
    }
    std::string lower = lower_ascii(name);
    // The compare is on the whole name in small letters: "Admin" is reserved, "admin2" is not.
    for (std::string_view r : kReservedNames) {
      if (lower == r) return "reserved";
    }
    for (const auto& [uid, p] : profiles) {
      if (uid != own_uid && lower_ascii(p.username) == lower) return "taken";
    }
    return std::nullopt;
  }

  Answer username_refusal(const std::string& reason) {
    if (reason == "taken") return error_answer(409, "username_taken", "this username is taken");
    return error_answer(400, reason, "this username cannot be used");
  }

  // Issues a token for a device that must exist already, since at() throws otherwise. Earlier
  // sessions of the device stay valid.
  Answer new_session(const std::string& uid, int64_t device_id) {
    std::string token = random_text(32);
    int64_t expires = now() + session_lifetime;
    sessions[token] = Session{uid, device_id, expires, false};
    ++sessions_issued;
    devices.at(device_id).last_seen_at = now();
    return json_answer(json{{"token", token}, {"expires_at", expires}, {"uid", uid}});
  }

  int64_t bind_device(const std::string& uid, const std::string& public_key,
                      const std::string& name) {
    // The counter only goes up, so an id is never reused and the highest id for a key is its
    // newest binding.
    int64_t id = next_device_id++;
    devices[id] = FakeDevice{id, uid, public_key, name, now(), now(), false};
    return id;
  }

  std::string new_uid() {
    auto raw = random_bytes(8);
    std::string uid;
    push_hex(std::span<const uint8_t>(raw), uid);
    return uid;
  }

  std::string new_code(CodeKind kind, const std::string& uid, int64_t expires_at) {
    // Draws again when the text is already a key, including that of a used code, so a code is
    // never overwritten.
    while (true) {
      auto raw = random_bytes(8);
      std::string body;
      // One symbol per byte. 256 is a multiple of 32, so each symbol is equally likely; a byte of
      // 42 gives index 10, the letter A.
      for (uint8_t b : raw) body.push_back(kCodeAlphabet[b % 32]);
      std::string text =
          std::string(code_prefix(kind)) + "-" + body.substr(0, 4) + "-" + body.substr(4);
      if (codes.contains(text)) continue;
      codes[text] = FakeCode{text, kind, uid, expires_at, false};
      return text;
    }
  }

  json me_json(const Caller& caller) {
    const FakeProfile& p = profiles.at(caller.uid);
    json list = json::array();
    for (const auto& [id, d] : devices) {
      // Removed devices stay in the map but are not shown to the profile's owner.
      if (d.uid != caller.uid || d.revoked) continue;
      list.push_back(json{{"id", d.id},
                          {"name", d.name},
                          {"created_at", d.created_at},
                          {"last_seen_at", d.last_seen_at},
                          {"current", d.id == caller.device_id}});
    }
    return json{{"profile", json{{"uid", p.uid}, {"username", p.username}, {"picture", p.picture}}},
                {"devices", std::move(list)}};
  }

// Ends the endpoint with the refusal if the check returned one. It contains a return, so it works
// only inside functions that return an Answer.
#define KORVANE_REFUSE_IF(expr)  \
  if (auto refusal_ = (expr)) {  \
    return std::move(*refusal_); \
  }
// Ends the endpoint if the variant holds an Answer; otherwise var becomes a reference to its first
// alternative. It expands to several statements that declare names, so it needs a braced block and
// cannot be the sole body of an if.
#define KORVANE_TAKE(var, expr)                              \
  auto var##_result = (expr);                                \
  if (auto* refusal_ = std::get_if<Answer>(&var##_result)) { \
    return std::move(*refusal_);                             \
  }                                                          \
  auto& var = std::get<0>(var##_result)

  // ---- endpoints ----

  Answer challenge(Call& call) {
    KORVANE_REFUSE_IF(no_body(call));
    std::string nonce = random_text(32);
    // The expiry is fixed when the nonce is issued, so a later change of the lifetime affects new
    // challenges only.
    challenges[nonce] = now() + challenge_lifetime;
    return json_answer(json{{"nonce", nonce}, {"expires_in", challenge_lifetime}});
  }

  Answer login(Call& call) {
    KORVANE_TAKE(body, json_body(call, {{"public_key"}, {"nonce"}, {"signature"}}));
    std::string key = body["public_key"];
    // The proof comes before the device lookup, so whether a key is known is told only to whoever
    // can sign with it.
    KORVANE_REFUSE_IF(check_proof("login", key, body["nonce"], body["signature"]));
    FakeDevice* d = device_for_key(key);
    if (!d) return error_answer(401, "unknown_device", "this device key belongs to no profile");
    if (d->revoked)
      return error_answer(401, "device_revoked", "this device was removed from its profile");
    if (profiles.at(d->uid).banned) return error_answer(403, "banned", "this profile is banned");
    return new_session(d->uid, d->id);
  }

  Answer check_code(Call& call) {
    KORVANE_REFUSE_IF(no_body(call));
    auto canon = canonical_code(call.segments[2]);
    if (!canon) return error_answer(400, "bad_code", "this is not a code");
    auto it = codes.find(canon->second);
    // A well-formed code that was never issued is not an error here; it comes back as not usable,
    // with the kind its text names.
    bool usable = it != codes.end() && !it->second.used &&
                  (it->second.expires_at == 0 || now() < it->second.expires_at);
    return json_answer(json{{"kind", code_kind_word(canon->first)}, {"usable", usable}});
  }

  Answer check_username(Call& call) {
    KORVANE_REFUSE_IF(no_body(call));
    std::string own;
    // Two kinds of caller may ask: someone with an invite who has no profile yet, and someone
    // signed in. An invite that does not pass is refused without falling back to the session.
    if (auto invite = query_value(call.query, "code")) {
      KORVANE_TAKE(code, usable_code(*invite, CodeKind::Invite));
      (void)code;
    } else {
      KORVANE_TAKE(caller, authenticate(call));
      own = caller.uid;
    }
    auto problem = username_problem(call.segments[2], own);
    return json_answer(
        json{{"available", !problem}, {"reason", problem ? json(*problem) : json(nullptr)}});
  }

  Answer register_profile(Call& call) {
    KORVANE_TAKE(
        body,
        json_body(
            call,
            {{"code"}, {"username"}, {"public_key"}, {"device_name"}, {"nonce"}, {"signature"}}));
    std::string key = body["public_key"];
    KORVANE_REFUSE_IF(check_proof("register", key, body["nonce"], body["signature"]));
    KORVANE_REFUSE_IF(check_new_key(key));
    KORVANE_TAKE(code, usable_code(body["code"], CodeKind::Invite));
    std::string username = body["username"];
    if (auto problem = username_problem(username, {})) return username_refusal(*problem);
    // Marked as used only once the name was accepted, so a refused name leaves the invite for
    // another try. The nonce is gone by then, and that try needs a new challenge.
    code->used = true;
    std::string uid = new_uid();
    profiles[uid] = FakeProfile{uid, username, "", false};
    int64_t device = bind_device(uid, key, body["device_name"]);
    return new_session(uid, device);
  }

  // Binds a new key to the profile that the code names, for both linking and recovering. The
  // purpose and the code kind must belong together, as the callers below pair them.
  Answer join(Call& call, std::string_view purpose, CodeKind kind) {
    KORVANE_TAKE(
        body,
        json_body(call, {{"code"}, {"public_key"}, {"device_name"}, {"nonce"}, {"signature"}}));
    std::string key = body["public_key"];
    KORVANE_REFUSE_IF(check_proof(purpose, key, body["nonce"], body["signature"]));
    KORVANE_REFUSE_IF(check_new_key(key));
    KORVANE_TAKE(code, usable_code(body["code"], kind));
    auto profile = profiles.find(code->uid);
    if (profile == profiles.end())
      return error_answer(400, "code_unusable", "this code's profile is gone");
    if (profile->second.banned) return error_answer(403, "banned", "this profile is banned");
    code->used = true;
    int64_t device = bind_device(code->uid, key, body["device_name"]);
    return new_session(code->uid, device);
  }
  Answer link(Call& call) { return join(call, "link", CodeKind::Link); }
  Answer recover(Call& call) { return join(call, "recover", CodeKind::Recover); }

  Answer me(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_REFUSE_IF(no_body(call));
    return json_answer(me_json(caller));
  }

  Answer update_me(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_TAKE(body, json_body(call, {{"username", true}, {"device_name", true}}));
    // Both members must be sent, and null means "leave as it is". Both are checked before either
    // is written, so a refused device name does not leave a changed username behind.
    if (body["username"].is_string()) {
      std::string name = body["username"];
      if (auto problem = username_problem(name, caller.uid)) return username_refusal(*problem);
    }
    if (body["device_name"].is_string() && body["device_name"].get<std::string>().empty()) {
      return error_answer(400, "bad_device_name", "a device needs a name");
    }
    if (body["username"].is_string()) profiles.at(caller.uid).username = body["username"];
    if (body["device_name"].is_string()) devices.at(caller.device_id).name = body["device_name"];
    return json_answer(me_json(caller));
  }

  Answer set_picture(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    if (options.strict_content_type && call.req.has_header("Content-Type")) {
      return error_answer(415, "unsupported_media_type",
                          "send the picture as raw bytes without a Content-Type");
    }
    const std::string& bytes = call.req.body;
    // A picture of exactly max_picture bytes still passes.
    if (bytes.size() > max_picture)
      return error_answer(413, "too_large", "the picture is too large");
    std::string_view type = image_type(bytes);
    if (type.empty()) return error_answer(400, "bad_image", "use a PNG, JPEG or WebP picture");
    // Only PNG sizes are read; JPEG and WebP pass unmeasured.
    if (type == "png") {
      // A PNG starts with 8 bytes of signature, then the first chunk's length and type, 4 bytes
      // each. Width and height follow at 16 and 20, so 24 bytes must be there before they are
      // read.
      if (bytes.size() < 24) return error_answer(400, "bad_image", "the PNG is cut short");
      if (read_be32(bytes, 16) < 64 || read_be32(bytes, 20) < 64) {
        return error_answer(400, "image_too_small", "the picture must be at least 64 x 64 pixels");
      }
    }
    // The hash of the bytes is the id, so the same picture uploaded by two profiles is stored
    // once.
    std::string id = sha256_hex(std::string_view(bytes));
    pictures[id] = std::make_shared<const std::string>(bytes);
    profiles.at(caller.uid).picture = id;
    return json_answer(json{{"picture", id}});
  }

  Answer clear_picture(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_REFUSE_IF(no_body(call));
    // Drops the profile's reference only. The bytes stay in pictures, where another profile may
    // point at the same id.
    profiles.at(caller.uid).picture.clear();
    return empty_answer(204);
  }

  Answer create_link_code(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_REFUSE_IF(no_body(call));
    int64_t expires = now() + link_code_lifetime;
    std::string text = new_code(CodeKind::Link, caller.uid, expires);
    return json_answer(json{{"code", text}, {"expires_at", expires}});
  }

  Answer remove_device(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_REFUSE_IF(no_body(call));
    const std::string& text = call.segments[3];
    int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The parser stops at the first character that is not part of a number, so the end is compared
    // too: "12x" is refused rather than read as 12.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return error_answer(400, "bad_request", "a device id is a decimal number");
    }
    // Not "unknown_device": that code tells the client its own key is unknown.
    auto it = devices.find(id);
    // Another profile's device gets the same answer as one that does not exist.
    if (it == devices.end() || it->second.uid != caller.uid || it->second.revoked) {
      return error_answer(404, "no_such_device", "the profile has no such device");
    }
    if (id == caller.device_id)
      return error_answer(409, "cannot_remove_current", "a device cannot remove itself");
    // Kept and marked rather than erased, so that a later request or login with its key is told
    // device_revoked instead of unknown_device.
    it->second.revoked = true;
    return empty_answer(204);
  }

  Answer ticket(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    KORVANE_TAKE(body, json_body(call, {{"game"}}));
    std::string game = body["game"];
    // Checked against games even when a raw catalog is being served, so a game that appears only
    // in the raw text gets no ticket.
    bool known =
        std::any_of(games.begin(), games.end(), [&](const FakeGame& g) { return g.id == game; });
    if (!known) return error_answer(404, "unknown_game", "the catalog has no such game");
    FakeTicket t{random_text(24), game, caller.uid, now() + ticket_lifetime};
    tickets.push_back(t);
    return json_answer(json{{"ticket", t.ticket}, {"expires_at", t.expires_at}});
  }

  std::string catalog_text() const {
    if (raw_catalog) return *raw_catalog;
    json list = json::array();
    for (const FakeGame& g : games) {
      json builds = json::object();
      auto add = [&](const std::string& name, const FakeBuild& b) {
        builds[name] =
            json{{"version", b.version}, {"size", b.size}, {"manifest_url", b.manifest_url}};
      };
      // The platforms in kPlatformOrder come first and in that order; any others follow. The
      // ordered JSON type keeps the order, and the ETag is a hash of this text, so a different
      // order would look like a new catalog.
      for (std::string_view platform : kPlatformOrder) {
        if (auto it = g.builds.find(std::string(platform)); it != g.builds.end())
          add(it->first, it->second);
      }
      for (const auto& [name, b] : g.builds) {
        if (std::find(std::begin(kPlatformOrder), std::end(kPlatformOrder), name) ==
            std::end(kPlatformOrder)) {
          add(name, b);
        }
      }
      list.push_back(json{{"id", g.id},
                          {"title", g.title},
                          {"description", g.description},
                          {"sort", g.sort},
                          {"cover", g.cover},
                          {"banner", g.banner},
                          {"icon", g.icon},
                          {"builds", std::move(builds)}});
    }
    return json{{"games", std::move(list)}}.dump();
  }

  // Unless overridden, the tag follows from the body alone, so it changes just when the catalog
  // text does. The quotes are part of an ETag's syntax.
  std::string etag_for(const std::string& body) const {
    if (etag_override) return *etag_override;
    return "\"" + sha256_hex(std::string_view(body)).substr(0, 20) + "\"";
  }

  Answer catalog(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    (void)caller;
    KORVANE_REFUSE_IF(no_body(call));
    std::string body = catalog_text();
    std::string etag = etag_for(body);
    std::string wanted = call.req.get_header_value("If-None-Match");
    Answer a;
    // The tags are compared as plain text: a list of tags or a weak "W/" form does not match and
    // gets the full catalog. An empty override turns off both the 304 and the ETag header.
    if (!etag.empty() && !wanted.empty() && wanted == etag) {
      a = empty_answer(304);
    } else {
      a = body_answer(200, std::move(body));
    }
    if (!etag.empty()) a.headers.emplace_back("ETag", etag);
    return a;
  }

  Answer blob(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    (void)caller;
    KORVANE_REFUSE_IF(no_body(call));
    auto it = blobs.find(call.segments[2]);
    if (it == blobs.end()) return error_answer(404, "not_found", "no such blob");
    Answer a = shared_answer(it->second, "application/octet-stream");
    a.headers.emplace_back("Accept-Ranges", "bytes");
    std::string range = call.req.get_header_value("Range");
    // With ignore_range set the client gets a 200 and the whole blob, though it asked for a part.
    if (range.empty() || call.ignore_range) return a;
    // One range "bytes=N-" or "bytes=N-M"; other forms get the whole blob, as
    // a server may answer any Range with 200.
    if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) return a;
    std::string_view bounds = std::string_view(range).substr(6);
    size_t dash = bounds.find('-');
    // A dash in first place asks for the last N bytes ("bytes=-500"), a form that is answered with
    // the whole blob.
    if (dash == std::string_view::npos || dash == 0) return a;
    uint64_t first = 0, last = UINT64_MAX;
    auto [p1, e1] = std::from_chars(bounds.data(), bounds.data() + dash, first);
    if (e1 != std::errc() || p1 != bounds.data() + dash) return a;
    // With nothing after the dash, last keeps its maximum and is cut to the end of the blob below.
    if (dash + 1 < bounds.size()) {
      auto [p2, e2] = std::from_chars(bounds.data() + dash + 1, bounds.data() + bounds.size(), last);
      if (e2 != std::errc() || p2 != bounds.data() + bounds.size() || last < first) return a;
    }
    uint64_t size = it->second->size();
    // For an empty blob any start is past the end, so each range that parses gets a 416.
    if (first >= size) {
      Answer refusal =
          error_answer(416, "range_not_satisfiable", "the range starts at or past the end");
      refusal.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refusal;
    }
    // Both ends are inclusive. For a blob of 1000 bytes, "bytes=200-" gives last = 999, a length
    // of 800 and "bytes 200-999/1000".
    last = std::min(last, size - 1);
    a.status = 206;
    a.offset = first;
    a.length = last - first + 1;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" + std::to_string(size));
    return a;
  }

  Answer asset(Call& call) {
    KORVANE_TAKE(caller, authenticate(call));
    (void)caller;
    KORVANE_REFUSE_IF(no_body(call));
    const std::string& name = call.segments[2];
    auto it = assets.find(name);
    if (it == assets.end()) return error_answer(404, "not_found", "no such asset");
    size_t dot = name.rfind('.');
    // The type comes from the text after the last dot of the name, the extension that was given to
    // put_asset.
    return shared_answer(it->second,
                         content_type_for(dot == std::string::npos ? "" : name.substr(dot + 1)));
  }

  Answer picture(Call& call) {
    // Answered without a session, unlike assets and blobs.
    KORVANE_REFUSE_IF(no_body(call));
    const std::string& name = call.segments[2];
    if (!name.ends_with(".png")) return error_answer(404, "not_found", "no such picture");
    auto it = pictures.find(name.substr(0, name.size() - 4));
    if (it == pictures.end()) return error_answer(404, "not_found", "no such picture");
    return shared_answer(it->second, "image/png");
  }

  std::string origin() const {
    return std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           options.base_path;
  }

  // The launcher's own update: asked without signing in, by the target,
  // the processor and the running version.
  Answer launcher_update(Call& call) {
    KORVANE_REFUSE_IF(no_body(call));
    const std::string& current = call.segments[5];
    // A text compares with itself only when it is a version.
    if (!update::compare_versions(current, current)) {
      return error_answer(400, "bad_request", "the current version is not a semantic version");
    }
    // Has no value when no update is published or when the versions cannot be compared. That case,
    // a version that is not newer and another platform are all answered with 204, which means
    // nothing to install.
    const auto order = launcher ? update::compare_versions(launcher->version, current) : std::nullopt;
    if (!order || *order <= 0 || call.segments[3] != "linux" || call.segments[4] != "x86_64") {
      return empty_answer(204);
    }
    json body = {{"version", launcher->version},
                 {"notes", launcher->notes ? json(*launcher->notes) : json(nullptr)},
                 {"url", origin() + "/v1/launcher/files/" + launcher->version + "/korvane"},
                 {"signature", launcher->signature}};
    return json_answer(body);
  }

  Answer launcher_file(Call& call) {
    KORVANE_REFUSE_IF(no_body(call));
    // Only the published version can be fetched; once another is published, the earlier address
    // gives 404.
    if (!launcher || call.segments[3] != launcher->version) {
      return error_answer(404, "not_found", "no such launcher file");
    }
    return shared_answer(launcher_bytes, "application/octet-stream");
  }

#undef KORVANE_REFUSE_IF
#undef KORVANE_TAKE
};

// ---- FakeService ----

FakeService::FakeService(FakeServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The listening thread uses impl_, so it has to be joined before impl_ is destroyed.
FakeService::~FakeService() { stop(); }

Status FakeService::start() {
  Impl& s = *impl_;
  // Calling start on a running service does nothing and succeeds.
  if (s.thread.joinable()) return {};
  if (!s.server) {
    s.server = s.options.tls ? make_https_server(s.options.tls->cert_pem, s.options.tls->key_pem) : std::make_unique<httplib::Server>();
    if (!s.server) return fail(CoreError::io("the fake service cannot use its TLS certificate"));
  }
  // A stalled or slowed answer holds its thread the whole time, so with a single thread it would
  // block the other requests.
  size_t threads = std::max<size_t>(s.options.threads, 2);
  // The library takes ownership of the pool.
  s.server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.server->set_keep_alive_timeout(std::max<time_t>(1, s.options.keep_alive.count()));
  // The library waits 5 s for a request or a handshake; a loaded machine (or
  // a sanitizer build of the client) may take longer.
  s.server->set_read_timeout(30, 0);
  s.server->set_write_timeout(30, 0);
  // A head and a small body go out as separate writes; with Nagle's rule
  // the body then waits for the client's delayed acknowledgement (some
  // 40 ms), which would throttle every small blob to the same few per second.
  s.server->set_tcp_nodelay(true);
  // As a real front server does, keep a connection for many requests (the
  // library's own default closes it after five).
  s.server->set_keep_alive_max_count(1000);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  // Each method is registered for all paths, so that unknown paths and wrong methods also reach
  // handle, where they are logged and answered in the service's own error shape.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // A last resort for exceptions outside the endpoints, since handle turns those of the endpoints
  // into answers itself.
  s.server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"error":"internal","message":"the fake service failed"})",
                        "application/json");
      });
  // Port 0 lets the system pick a free one. Binding happens here and not in the thread, so a
  // failure can be returned and the port is known when start returns.
  int port = s.options.port == 0
                 ? s.server->bind_to_any_port("127.0.0.1")
                 : (s.server->bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
  if (port <= 0) return fail(CoreError::io("the fake service cannot bind 127.0.0.1"));
  s.port = port;
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  for (int i = 0; i < 5000 && !s.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void FakeService::release_stalls() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    // Changed under the mutex, so that a pause between its check and its sleep cannot miss the
    // wake-up.
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
}

void FakeService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stop_mutex);
    // Sleeping requests are woken first. Otherwise the join below would wait until each stall had
    // run out.
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  if (s.thread.joinable()) {
    s.server->stop();
    s.thread.join();
  }
}

uint16_t FakeService::port() const { return static_cast<uint16_t>(impl_->port); }

std::string FakeService::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + impl_->options.base_path;
}

// Holds state_mutex to the end of the scope. A method that calls another locking method must do so
// before this line.
#define LOCKED std::lock_guard lock_(impl_->state_mutex)

int64_t FakeService::now() const {
  LOCKED;
  return impl_->now();
}
// Affects sessions, challenges, codes and tickets together. A negative number moves the clock
// back.
void FakeService::advance_clock(int64_t seconds) {
  LOCKED;
  impl_->clock_offset += seconds;
}
void FakeService::set_session_lifetime(int64_t seconds) {
  // The expiry is computed when a session is issued, so existing sessions keep theirs. The three
  // lifetimes below work the same way.
  impl_->set(&Impl::session_lifetime, seconds);
}
void FakeService::set_challenge_lifetime(int64_t seconds) {
  impl_->set(&Impl::challenge_lifetime, seconds);
}
void FakeService::set_ticket_lifetime(int64_t seconds) {
  impl_->set(&Impl::ticket_lifetime, seconds);
}
void FakeService::set_link_code_lifetime(int64_t seconds) {
  impl_->set(&Impl::link_code_lifetime, seconds);
}
void FakeService::set_max_picture_size(size_t bytes) { impl_->set(&Impl::max_picture, bytes); }

// Stores the name as given, without the checks that username_problem makes for requests.
std::string FakeService::add_profile(std::string username) {
  LOCKED;
  std::string uid = impl_->new_uid();
  impl_->profiles[uid] = FakeProfile{uid, std::move(username), "", false};
  return uid;
}

int64_t FakeService::add_device(const std::string& uid, std::string public_key, std::string name) {
  LOCKED;
  return impl_->bind_device(uid, public_key, name);
}

// An expires_at of 0 makes a code that does not expire. The uid is the profile that a link or
// recover code leads to.
std::string FakeService::add_code(CodeKind kind, std::string uid, int64_t expires_at) {
  LOCKED;
  return impl_->new_code(kind, uid, expires_at);
}

FakeAccount FakeService::add_account(std::string username, std::string public_key,
                                     std::string device_name) {
  // One lock covers both steps, so no request sees the profile without its device.
  LOCKED;
  std::string uid = impl_->new_uid();
  impl_->profiles[uid] = FakeProfile{uid, std::move(username), "", false};
  return FakeAccount{uid, impl_->bind_device(uid, public_key, device_name)};
}

// Devices go too, so their keys count as new and can register again. Tickets already issued and
// uploaded pictures stay.
void FakeService::delete_profile(const std::string& uid) {
  LOCKED;
  impl_->profiles.erase(uid);
  std::erase_if(impl_->devices, [&](const auto& d) { return d.second.uid == uid; });
  std::erase_if(impl_->sessions, [&](const auto& s) { return s.second.uid == uid; });
  std::erase_if(impl_->codes, [&](const auto& c) { return c.second.uid == uid; });
}

void FakeService::ban(const std::string& uid, bool banned) {
  LOCKED;
  if (auto it = impl_->profiles.find(uid); it != impl_->profiles.end()) it->second.banned = banned;
}

void FakeService::revoke_device(int64_t device_id) {
  LOCKED;
  if (auto it = impl_->devices.find(device_id); it != impl_->devices.end())
    it->second.revoked = true;
}

void FakeService::expire_sessions() {
  LOCKED;
  // The sessions stay known, so clients are told session_expired. After drop_sessions the same
  // token is answered as unauthorized.
  for (auto& [token, s] : impl_->sessions) s.expired = true;
}

void FakeService::drop_sessions() {
  LOCKED;
  impl_->sessions.clear();
}

void FakeService::set_username(const std::string& uid, std::string username) {
  LOCKED;
  if (auto it = impl_->profiles.find(uid); it != impl_->profiles.end())
    it->second.username = std::move(username);
}

std::optional<FakeProfile> FakeService::profile(const std::string& uid) const {
  LOCKED;
  auto it = impl_->profiles.find(uid);
  if (it == impl_->profiles.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeProfile> FakeService::profile_by_username(const std::string& username) const {
  LOCKED;
  for (const auto& [uid, p] : impl_->profiles) {
    // An exact match, letter case included, unlike the check for taken names.
    if (p.username == username) return p;
  }
  return std::nullopt;
}

std::optional<FakeDevice> FakeService::device_by_key(const std::string& public_key) const {
  LOCKED;
  FakeDevice* d = impl_->device_for_key(public_key);
  if (!d) return std::nullopt;
  return *d;
}

// Removed devices are included, with their revoked mark.
std::vector<FakeDevice> FakeService::devices(const std::string& uid) const {
  LOCKED;
  std::vector<FakeDevice> out;
  for (const auto& [id, d] : impl_->devices) {
    if (d.uid == uid) out.push_back(d);
  }
  return out;
}

std::optional<FakeCode> FakeService::code(std::string_view text) const {
  // Accepts any spelling that the service itself would. Parsing touches no shared state and so
  // comes before the lock.
  auto canon = canonical_code(text);
  if (!canon) return std::nullopt;
  LOCKED;
  auto it = impl_->codes.find(canon->second);
  if (it == impl_->codes.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeCode> FakeService::codes() const {
  LOCKED;
  std::vector<FakeCode> out;
  for (const auto& [text, c] : impl_->codes) out.push_back(c);
  return out;
}

std::vector<FakeTicket> FakeService::tickets() const {
  LOCKED;
  return impl_->tickets;
}

size_t FakeService::sessions_issued() const {
  LOCKED;
  return impl_->sessions_issued;
}

std::optional<std::string> FakeService::picture(const std::string& id) const {
  LOCKED;
  auto it = impl_->pictures.find(id);
  if (it == impl_->pictures.end()) return std::nullopt;
  return *it->second;
}

// Skips the size and format checks of the upload endpoint, so any bytes can be given to a profile.
// They are stored even if the uid is unknown.
std::string FakeService::set_picture(const std::string& uid, std::string bytes) {
  std::string id = sha256_hex(std::string_view(bytes));
  LOCKED;
  impl_->pictures[id] = std::make_shared<const std::string>(std::move(bytes));
  if (auto it = impl_->profiles.find(uid); it != impl_->profiles.end()) it->second.picture = id;
  return id;
}

void FakeService::put_game(FakeGame game) {
  LOCKED;
  for (FakeGame& g : impl_->games) {
    if (g.id == game.id) {
      // Replaces the whole entry, builds included, but keeps its place in the catalog.
      g = std::move(game);
      return;
    }
  }
  impl_->games.push_back(std::move(game));
}

void FakeService::remove_game(const std::string& id) {
  LOCKED;
  std::erase_if(impl_->games, [&](const FakeGame& g) { return g.id == id; });
}

std::optional<FakeGame> FakeService::game(const std::string& id) const {
  LOCKED;
  for (const FakeGame& g : impl_->games) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

void FakeService::set_raw_catalog(std::optional<std::string> body) {
  LOCKED;
  impl_->raw_catalog = std::move(body);
}

void FakeService::set_catalog_etag(std::optional<std::string> etag) {
  LOCKED;
  impl_->etag_override = std::move(etag);
}

std::string FakeService::catalog_etag() const {
  LOCKED;
  return impl_->etag_for(impl_->catalog_text());
}

std::string FakeService::catalog_body() const {
  LOCKED;
  return impl_->catalog_text();
}

void FakeService::put_blob(std::string id, std::string compressed) {
  LOCKED;
  impl_->blobs[std::move(id)] = std::make_shared<const std::string>(std::move(compressed));
}

void FakeService::publish_launcher_update(LauncherUpdate update) {
  LOCKED;
  // Copied before the update is moved into launcher on the next line.
  impl_->launcher_bytes = std::make_shared<const std::string>(update.file);
  impl_->launcher = std::move(update);
}

void FakeService::withdraw_launcher_update() {
  LOCKED;
  impl_->launcher.reset();
  impl_->launcher_bytes.reset();
}

bool FakeService::has_blob(const std::string& id) const {
  LOCKED;
  return impl_->blobs.contains(id);
}

// Later requests for the blob get 404, while a transfer already under way finishes from its shared
// buffer.
void FakeService::remove_blob(const std::string& id) {
  LOCKED;
  impl_->blobs.erase(id);
}

// Leading slashes are dropped so that the key has the form route looks up. An existing manifest at
// the address is replaced.
void FakeService::put_manifest(std::string manifest_url, std::string body) {
  while (manifest_url.starts_with('/')) manifest_url.erase(0, 1);
  LOCKED;
  impl_->manifests[std::move(manifest_url)] = std::make_shared<const std::string>(std::move(body));
}

std::string FakeService::put_asset(std::string bytes, std::string_view ext) {
  // The name comes from the bytes, so the same picture stored twice gives one asset, and a changed
  // picture gets a new name. ext is given without the dot.
  std::string name = sha256_hex(std::string_view(bytes)) + "." + std::string(ext);
  LOCKED;
  impl_->assets[name] = std::make_shared<const std::string>(std::move(bytes));
  return name;
}

const PublisherKey& FakeService::publisher_key() const { return impl_->key; }

Result<PublishedBuild> FakeService::publish(std::vector<BuildFile> files, PublishOptions options) {
  auto build = publish_files(std::move(files), options, impl_->key);
  if (build) add_build(*build);
  return build;
}

void FakeService::add_build(const PublishedBuild& build) {
  // Blobs and manifest go in before the catalog entry, so a client that sees the new version can
  // fetch all of it. Both calls lock for themselves, which is why LOCKED comes after them.
  for (const auto& [id, bytes] : build.blobs) put_blob(id, bytes);
  put_manifest(build.manifest_url, build.signed_manifest_json());
  LOCKED;
  FakeBuild entry{build.version, build.size, build.manifest_url};
  for (FakeGame& g : impl_->games) {
    if (g.id == build.game) {
      // Replaces the build of this platform only; the game's other platforms and its texts stay.
      g.builds[build.platform] = entry;
      return;
    }
  }
  FakeGame g;
  g.id = build.game;
  // A game not yet in the catalog gets its id as title and a place after the existing ones;
  // put_game can supply the rest.
  g.title = build.game;
  g.sort = static_cast<int64_t>(impl_->games.size());
  g.builds[build.platform] = entry;
  impl_->games.push_back(std::move(g));
}

// Reads a folder with catalog.json, the manifests it names and a blobs folder. Games are added as
// they are read, so an error part of the way leaves the earlier ones in place.
Status FakeService::load_store(const std::filesystem::path& store) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
  };
  auto text = read(store / "catalog.json");
  if (!text) return fail(CoreError::io("cannot read " + (store / "catalog.json").string()));
  nlohmann::json catalog = nlohmann::json::parse(*text, nullptr, false);
  if (catalog.is_discarded() || !catalog.contains("games") || !catalog["games"].is_array()) {
    return fail(CoreError::io((store / "catalog.json").string() + " is not a catalog"));
  }
  try {
    for (const auto& g : catalog["games"]) {
      // A missing member or a wrong type throws one of the JSON library's exceptions, which the
      // handler below turns into a failure that names the file.
      FakeGame game{g.at("id"),    g.at("title"),  g.at("description"), g.at("sort"),
                    g.at("cover"), g.at("banner"), g.at("icon"),        {}};
      for (const auto& [platform, b] : g.at("builds").items()) {
        FakeBuild build{b.at("version"), b.at("size"), b.at("manifest_url")};
        // The manifest goes in before the game, so the catalog does not list a build whose
        // manifest cannot be read.
        auto manifest = read(store / build.manifest_url);
        if (!manifest) return fail(CoreError::io("cannot read the manifest " + build.manifest_url));
        put_manifest(build.manifest_url, std::move(*manifest));
        game.builds[platform] = std::move(build);
      }
      put_game(std::move(game));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(CoreError::io((store / "catalog.json").string() + ": " + e.what()));
  }
  std::error_code ec;
  // With the error code given, a store without a blobs folder yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(store / "blobs", ec)) {
    std::string id = entry.path().filename().string();
    // Files whose name is not a hash are passed over.
    if (!is_sha256_hex(id) || !entry.is_regular_file()) continue;
    auto bytes = read(entry.path());
    if (!bytes) return fail(CoreError::io("cannot read " + entry.path().string()));
    put_blob(id, std::move(*bytes));
  }
  return {};
}

#undef LOCKED

int FakeService::add_fault(FaultRule rule) {
  std::lock_guard lock(impl_->fault_mutex);
  int id = impl_->next_fault++;
  // Appended at the end, so an older rule that matches the same request goes first until it is
  // used up.
  impl_->rules.push_back(Impl::Rule{id, std::move(rule), 0});
  return id;
}

void FakeService::remove_fault(int id) {
  std::lock_guard lock(impl_->fault_mutex);
  std::erase_if(impl_->rules, [id](const Impl::Rule& r) { return r.id == id; });
}

void FakeService::clear_faults() {
  std::lock_guard lock(impl_->fault_mutex);
  impl_->rules.clear();
}

// Gives 0 for an id that was removed or never existed, so read the count before removing the rule.
size_t FakeService::fault_hits(int id) const {
  std::lock_guard lock(impl_->fault_mutex);
  for (const auto& r : impl_->rules) {
    if (r.id == id) return r.hits;
  }
  return 0;
}

std::vector<LoggedRequest> FakeService::requests() const { return requests({}, {}); }

// Returns copies, so the result does not change while requests go on. An empty prefix or method
// matches everything.
std::vector<LoggedRequest> FakeService::requests(std::string_view path_prefix,
                                                 std::string_view method) const {
  std::lock_guard lock(impl_->log_mutex);
  std::vector<LoggedRequest> out;
  for (const auto& entry : impl_->log) {
    if (!entry->path.starts_with(path_prefix)) continue;
    if (!method.empty() && entry->method != method) continue;
    out.push_back(*entry);
  }
  return out;
}

size_t FakeService::count(std::string_view path_prefix, std::string_view method) const {
  return requests(path_prefix, method).size();
}

void FakeService::clear_log() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
}

int FakeService::max_in_flight() const { return impl_->max_in_flight.load(); }
int FakeService::in_flight() const { return impl_->in_flight.load(); }
// Restarts from the number of requests under way rather than from 0, because those still count.
void FakeService::reset_max_in_flight() { impl_->max_in_flight.store(impl_->in_flight.load()); }

// ---- pictures ----

namespace {

// PNG needs CRC-32 and Adler-32; both are a few lines, and zlib is not one of
// the project's libraries.
uint32_t crc32(std::string_view bytes) {
  // Built once, on first use. Each entry is the remainder of one byte value, so the loop below
  // handles a byte with one lookup instead of eight shifts.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end are both part of the CRC-32 that PNG uses;
  // without either, readers reject the chunk.
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A PNG chunk: length, type, data, checksum. The length counts the data alone, while the checksum
// covers the type as well.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put_be32(out, crc32(body));
}

}  // namespace

std::string make_png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{width} * height * 3);
  for (size_t i = 0; i < size_t{width} * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  return make_png(width, height, rgb);
}

std::string make_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
  const size_t row = size_t{width} * 3;
  // Pixels that do not match the size give an empty string instead of a picture.
  if (rgb.size() != row * height) return {};
  std::string raw;
  raw.reserve((row + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(rgb.data() + y * row), row);
  }
  // zlib stream of stored (uncompressed) deflate blocks.
  std::string z = "\x78\x01";
  size_t at = 0;
  // A do loop, so that a picture without rows still gets the one final block that the stream
  // needs.
  do {
    // A stored block has a 16-bit length, so 65535 is its limit. A 300 by 400 picture has 901 *
    // 400 = 360400 raw bytes: five full blocks and one of 32725.
    size_t n = std::min<size_t>(raw.size() - at, 65535);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    // The length is repeated with its bits inverted, low byte first, as the format demands for a
    // stored block.
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 over the raw bytes, without the block headers. Reducing at each step keeps both sums
  // below 65521, so neither can overflow.
  uint32_t a = 1, bsum = 0;
  for (char ch : raw) {
    a = (a + static_cast<uint8_t>(ch)) % 65521;
    bsum = (bsum + a) % 65521;
  }
  put_be32(z, (bsum << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes, at which it would
  // otherwise end.
  ihdr.append(std::string("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace korvane::tools
