#include "platform/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/closed_port.h"
#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "platform/test_https_server.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that answers with whatever bytes the test
// scripts, so that drops, stalls and odd heads can be staged exactly.
class RawServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string head;  // the raw head, request line included
    std::string body;
    int connection = 0;
    std::optional<std::string> header(std::string_view name) const {
      std::string lower_head;
      for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string key = "\r\n";
      for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      key += ':';
      const size_t at = lower_head.find(key);
      if (at == std::string::npos) return std::nullopt;
      size_t start = at + key.size();
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  };
  enum class After { Keep, Close, Hold };
  struct Reply {
    std::string bytes;
    After after = After::Keep;
    // Written one after another with `gap` between them, after `bytes`.
    std::vector<std::string> pieces = {};
    std::chrono::milliseconds gap = 0ms;
  };
  using Handler = std::function<Reply(const Seen&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  uint16_t port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_; }
  // Waits until `n` requests have arrived.
  void wait_for_requests(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return seen_.size() >= n || stop_; });
  }

 private:
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void accept_loop() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int id = ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd, int id) {
    std::string buffer;
    char tmp[65536];
    while (true) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(fd)) return (void)::close(fd);
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return (void)::close(fd);
        buffer.append(tmp, static_cast<size_t>(n));
      }
      Seen s;
      s.connection = id;
      s.head = buffer.substr(0, head_end + 2);
      buffer.erase(0, head_end + 4);
      s.method = s.head.substr(0, s.head.find(' '));
      const size_t t = s.head.find(' ') + 1;
      s.target = s.head.substr(t, s.head.find(' ', t) - t);
      const size_t length = std::stoul(s.header("content-length").value_or("0"));
      while (buffer.size() < length) {
        if (!readable(fd)) return (void)::close(fd);
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return (void)::close(fd);
        buffer.append(tmp, static_cast<size_t>(n));
      }
      s.body = buffer.substr(0, length);
      buffer.erase(0, length);
      Reply reply = handler_(s);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        cv_.notify_all();
      }
      bool ok = send_all(fd, reply.bytes);
      for (const auto& piece : reply.pieces) {
        if (!ok || stop_) break;
        std::this_thread::sleep_for(reply.gap);
        ok = send_all(fd, piece);
      }
      if (!ok || reply.after == After::Close) break;
      if (reply.after == After::Hold) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_.load(); });
        break;
      }
    }
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

std::string ok_reply(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

RawServer::Handler always(std::string bytes) {
  return [bytes](const RawServer::Seen&) { return RawServer::Reply{bytes}; };
}

Client make_client(Settings settings = {}) {
  auto client = Client::create(settings);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, GetReadsStatusHeadersAndBody) {
  RawServer server(always("HTTP/1.1 201 Created\r\nETag: \"v1\"\r\nX-Two: a\r\nx-two: b\r\n"
                          "Content-Length: 5\r\n\r\nhello"));
  auto answer = make_client().send(get(server.url("/a/b?c=d")));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status(), 201);
  EXPECT_EQ(answer->reason(), "Created");
  EXPECT_EQ(answer->header("etag"), "\"v1\"");
  EXPECT_EQ(answer->header("X-TWO"), "a");
  EXPECT_EQ(answer->content_length(), 5u);
  EXPECT_EQ(answer->read_all(), "hello");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a/b?c=d");
  for (auto name : {"user-agent", "accept-encoding", "expect", "content-type", "content-length"}) {
    EXPECT_EQ(seen[0].header(name), std::nullopt) << name;
  }
}

TEST(HttpClient, MethodsAndBodiesAreSentAsGiven) {
  RawServer server(always(ok_reply("")));
  Client client = make_client();
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::string_view method_text;
  };
  const std::string big(2 << 20, 'x');  // large enough for curl's Expect: 100-continue
  const Case cases[] = {
      {Method::Post, std::string(R"({"a":1})"), "application/json", "POST"},
      {Method::Post, std::nullopt, std::nullopt, "POST"},
      {Method::Put, big, std::nullopt, "PUT"},
      {Method::Patch, std::string("{}"), "application/json", "PATCH"},
      {Method::Delete, std::nullopt, std::nullopt, "DELETE"},
  };
  for (const auto& c : cases) {
    Request r = get(server.url("/x"));
    r.method = c.method;
    r.body = c.body;
    if (c.content_type) r.add_header("Content-Type", *c.content_type);
    auto answer = client.send(r);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->read_all());
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(seen[i].method, c.method_text);
    EXPECT_EQ(seen[i].body, c.body.value_or(""));
    EXPECT_EQ(seen[i].header("content-type"), c.content_type) << c.method_text;
    EXPECT_EQ(seen[i].header("expect"), std::nullopt);
    if (c.method != Method::Delete) {
      EXPECT_EQ(seen[i].header("content-length"), std::to_string(c.body.value_or("").size()));
    }
  }
}

TEST(HttpClient, RefusesBadHeadersBeforeSending) {
  RawServer server(always(ok_reply("")));
  Client client = make_client();
  for (std::string value : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x01", "a\x7f"}) {
    Request r = get(server.url());
    r.add_header("Authorization", "Bearer " + value, true);
    auto answer = client.send(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, Step::Build);
    EXPECT_EQ(answer.error().text(), "builder error");
  }
  for (std::string name : std::vector<std::string>{"Bad Name", "Bad:Name", "", "X\r\nY"}) {
    Request r = get(server.url());
    r.add_header(name, "v");
    EXPECT_FALSE(client.send(r));
  }
  EXPECT_EQ(server.connections(), 0);
  // Tabs and non-ASCII bytes are legal in a value.
  Request fine = get(server.url());
  fine.add_header("X-Tag", "W/\"a\tb\xc3\xa4\"");
  EXPECT_TRUE(client.send(fine));
}

TEST(HttpClient, ReusesConnections) {
  RawServer server(always(ok_reply("one")));
  Client client = make_client();
  for (int i = 0; i < 4; ++i) {
    auto answer = client.send(get(server.url()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->read_all(), "one");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ServesConcurrentRequestsFromManyThreads) {
  RawServer server([](const RawServer::Seen& s) { return RawServer::Reply{ok_reply(s.target)}; });
  Client client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = client.send(get(server.url(path)));
        if (answer && answer->read_all() == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 60);
  EXPECT_LE(server.connections(), 6 + 1);
}

TEST(HttpClient, StreamsLargeBodiesInBoundedChunks) {
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 12));
  RawServer server(always(ok_reply(body)));
  auto answer = make_client().send(get(server.url()));
  ASSERT_TRUE(answer);
  std::string got;
  size_t largest = 0;
  while (true) {
    auto chunk = answer->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().text();
    if (chunk->empty()) break;
    largest = std::max(largest, chunk->size());
    got.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  EXPECT_TRUE(got == body);
  EXPECT_LE(largest, size_t{1} << 20);
  // Once complete, the end stays the end.
  auto again = answer->next_chunk();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(HttpClient, ReadAllHonoursItsCap) {
  RawServer server(always(ok_reply(std::string(5000, 'x'))));
  auto answer = make_client().send(get(server.url("/big")));
  ASSERT_TRUE(answer);
  auto body = answer->read_all(4096);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().step, Step::Body);
  EXPECT_EQ(body.error().text(), "request or response body error for url (" + server.url("/big") + ")");
}

TEST(HttpClient, InterimAndEmptyAnswers) {
  RawServer server([](const RawServer::Seen& s) {
    if (s.target == "/interim") {
      return RawServer::Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" +
                              ok_reply("done")};
    }
    return RawServer::Reply{"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"};
  });
  Client client = make_client();
  auto interim = client.send(get(server.url("/interim")));
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status(), 200);
  EXPECT_EQ(interim->header("link"), std::nullopt);
  EXPECT_EQ(interim->read_all(), "done");
  auto not_modified = client.send(get(server.url("/nm")));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status(), 304);
  EXPECT_EQ(not_modified->header("etag"), "\"e\"");
  auto end = not_modified->next_chunk();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}


TEST(HttpClient, TransportFailuresNameTheirStep) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1/me";
  // The held answers stall far longer than the read time-out, which is
  // long enough for any answer of a loaded machine.
  Client client = make_client(Settings{.connect_timeout = 10s, .read_timeout = 2s});
  auto no_server = client.send(get(refused));
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().step, Step::Send);
  EXPECT_EQ(no_server.error().text(), "error sending request for url (" + refused + ")");

  RawServer dropping([](const RawServer::Seen& s) {
    if (s.target == "/drop") {
      return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a'),
                              RawServer::After::Close};
    }
    if (s.target == "/no-head") return RawServer::Reply{"", RawServer::After::Hold};
    if (s.target == "/half-head") return RawServer::Reply{"HTTP/1.1 200 OK\r\n", RawServer::After::Hold};
    if (s.target == "/close-at-once") return RawServer::Reply{"", RawServer::After::Close};
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a'),
                            RawServer::After::Hold};
  });
  auto dropped = client.send(get(dropping.url("/drop")));
  ASSERT_TRUE(dropped);
  auto first = dropped->next_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 100u);  // what arrived is handed over before the failure
  auto rest = dropped->read_all();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().step, Step::Body);
  EXPECT_EQ(rest.error().text(), "request or response body error for url (" + dropping.url("/drop") + ")");

  for (auto path : {"/no-head", "/half-head", "/close-at-once"}) {
    auto stalled_head = client.send(get(dropping.url(path)));
    ASSERT_FALSE(stalled_head) << path;
    EXPECT_EQ(stalled_head.error().step, Step::Send) << path;
    EXPECT_EQ(stalled_head.error().text(), "error sending request for url (" + dropping.url(path) + ")");
  }

  auto stalled_body = client.send(get(dropping.url("/stall")));
  ASSERT_TRUE(stalled_body);
  auto body = stalled_body->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().step, Step::Body);
  // The failure sticks.
  auto after = stalled_body->next_chunk();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().step, Step::Body);
}

TEST(HttpClient, ReadTimeoutIsPerPieceNotOverall) {
  std::vector<std::string> pieces(20, std::string(10, 'p'));
  RawServer server([&](const RawServer::Seen&) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", RawServer::After::Keep,
                            pieces, 100ms};
  });
  // 20 pieces 100 ms apart last about 2 s, far beyond the 1 s per piece.
  auto answer = make_client(Settings{.read_timeout = 1s}).send(get(server.url()));
  ASSERT_TRUE(answer);
  auto body = answer->read_all();
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->size(), 200u);
}

TEST(HttpClient, CancelsWhileWaitingForTheHeadAndWhileReading) {
  RawServer server([](const RawServer::Seen& s) {
    if (s.target == "/head") return RawServer::Reply{"", RawServer::After::Hold};
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", RawServer::After::Hold};
  });
  Client client = make_client();  // default 60 s read time-out: only cancelling ends these
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    server.wait_for_requests(1);
    stop = true;
  });
  Request head = get(server.url("/head"));
  head.cancelled = [&] { return stop.load(); };
  auto waiting = client.send(head);
  canceller.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().step, Step::Cancelled);

  std::atomic<bool> stop_body{false};
  Request body = get(server.url("/body"));
  body.cancelled = [&] { return stop_body.load(); };
  auto reading = client.send(body);
  ASSERT_TRUE(reading);
  auto first = reading->next_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    stop_body = true;
  });
  auto next = reading->next_chunk();
  later.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().step, Step::Cancelled);
}

TEST(HttpClient, FollowsRedirectsWithinLimitsAndGuardsAuthorization) {
  RawServer other(always(ok_reply("elsewhere")));
  std::atomic<int> hops{0};
  RawServer server([&](const RawServer::Seen& s) {
    auto redirect = [](const std::string& to) {
      return RawServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 3\r\n\r\nabc"};
    };
    if (s.target == "/same") return redirect("/final");
    if (s.target == "/other") return redirect(other.url("/landing"));
    if (s.target == "/ftp") return redirect("ftp://127.0.0.1/x");
    if (s.target.starts_with("/loop")) return redirect("/loop" + std::to_string(++hops));
    return RawServer::Reply{ok_reply("final")};
  });
  Client client = make_client();
  auto with_token = [&](std::string path) {
    Request r = get(server.url(path));
    r.add_header("Authorization", "Bearer secret-token", true);
    return client.send(r);
  };

  auto same = with_token("/same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status(), 200);
  EXPECT_EQ(same->header("location"), std::nullopt);
  EXPECT_EQ(same->read_all(), "final");
  EXPECT_EQ(server.seen().back().header("authorization"), "Bearer secret-token");

  auto moved = with_token("/other");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->read_all(), "elsewhere");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].header("authorization"), std::nullopt);

  auto ftp = with_token("/ftp");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().step, Step::Redirect);
  EXPECT_EQ(ftp.error().text(), "error following redirect for url (" + server.url("/ftp") + ")");

  auto loop = with_token("/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().step, Step::Redirect);
  EXPECT_EQ(hops, 11);  // the original request and ten redirects followed
}

// A redirect may not take a request that is on https off it: an https-only
// rule (the update endpoint, the service) would be sidestepped.
TEST(HttpClient, ARedirectThatLeavesHttpsIsRefusedNamingBothUrls) {
  auto tls = make_test_tls();
  ASSERT_TRUE(tls);
  ScratchDir dir;
  write_file_text(dir / "ca.pem", tls->ca_pem);
  RawServer plain([&](const RawServer::Seen& s) {
    return RawServer::Reply{ok_reply("plain " + s.target)};
  });
  auto secure = make_https_server(tls->cert_pem, tls->key_pem);
  ASSERT_TRUE(secure);
  int port = 0;
  const auto url = [&](std::string_view path) { return "https://127.0.0.1:" + std::to_string(port) + std::string(path); };
  secure->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const std::map<std::string, std::string> moves = {
        {"/to-http", plain.url("/landing")},
        {"/to-HTTP", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/upper"},
        {"/with-userinfo", "http://user:secret@127.0.0.1:" + std::to_string(plain.port()) + "/u"},
        {"/relative", "/final"},
        {"/scheme-relative", "//127.0.0.1:" + std::to_string(port) + "/final"},
        {"/to-https", url("/final")},
        {"/twice", url("/to-http")},
    };
    if (auto move = moves.find(req.path); move != moves.end()) {
      res.status = 302;
      res.set_header("Location", move->second);
      return;
    }
    res.set_content("secure " + req.path, "text/plain");
  });
  port = secure->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serving([&] { secure->listen_after_bind(); });
  struct Stop {
    httplib::SSLServer& server;
    ~Stop() { server.stop(); }
  } stop{*secure};
  while (!secure->is_running()) std::this_thread::sleep_for(1ms);
  Client client = make_client(Settings{.extra_ca_file = (dir / "ca.pem").string()});

  struct Case {
    std::string path;
    std::string answer;  // empty: refused
    std::string to;      // the refused redirect's target, as shown
  };
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
  const Case cases[] = {
      {"/to-http", "", plain_base + "/landing"},
      {"/to-HTTP", "", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/upper"},
      {"/with-userinfo", "", plain_base + "/u"},
      {"/twice", "", plain_base + "/landing"},
      {"/relative", "secure /final", ""},
      {"/scheme-relative", "secure /final", ""},
      {"/to-https", "secure /final", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = client.send(get(url(c.path)));
    if (!c.answer.empty()) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->read_all(), c.answer);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, Step::Redirect);
    EXPECT_EQ(answer.error().text(), "error following redirect for url (" + url(c.path) + "): the redirect to " +
                                         c.to + " leaves https");
  }
  EXPECT_TRUE(plain.seen().empty());
  // From http a redirect may go anywhere http and https are spoken.
  RawServer start([&](const RawServer::Seen&) {
    return RawServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + url("/final") + "\r\nContent-Length: 0\r\n\r\n"};
  });
  auto upgraded = client.send(get(start.url("/up")));
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(upgraded->read_all(), "secure /final");
}

TEST(HttpClient, ConnectionSocketsAreCloseOnExec) {
  RawServer server(always(ok_reply("x")));
  Client client = make_client();
  auto answer = client.send(get(server.url()));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->read_all());
  // The kept connection must not leak into a started game. (libcurl's own
  // AF_UNIX wake-up pair is not close-on-exec; spawning closes every
  // descriptor above 2 in the child for that reason.)
  int inet_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    if (domain != AF_INET && domain != AF_INET6) continue;
    ++inet_sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(inet_sockets, 3);  // listener, the server's end, the client's end
}

// An authority made for the test signs the server's certificate; the client
// trusts it only when its settings name a file that holds it.
TEST(HttpClient, TrustsAnExtraAuthorityOnlyFromItsSettings) {
  auto tls = make_test_tls();
  auto other = make_test_tls("Another CA");
  ASSERT_TRUE(tls && other);
  ScratchDir dir;
  write_file_text(dir / "ca.pem", tls->ca_pem);
  write_file_text(dir / "other.pem", other->ca_pem);
  write_file_text(dir / "both.pem", other->ca_pem + tls->ca_pem);
  write_file_text(dir / "garbage.pem", "not a certificate\n");

  auto server = make_https_server(tls->cert_pem, tls->key_pem);
  ASSERT_TRUE(server);
  server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serving([&] { server->listen_after_bind(); });
  // Stopped on every way out of the test, a failed assertion's included, so
  // that the thread is joined.
  struct StopServer {
    httplib::Server* server;
    ~StopServer() { server->stop(); }
  } stop_server{server.get()};
  while (!server->is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";

  struct Case {
    std::string ca_file;
    bool trusted;
  };
  for (const Case& c : {Case{(dir / "ca.pem").string(), true}, Case{(dir / "both.pem").string(), true},
                        Case{"", false}, Case{(dir / "other.pem").string(), false}}) {
    SCOPED_TRACE(c.ca_file);
    auto client = Client::create(Settings{.read_timeout = 30s, .extra_ca_file = c.ca_file});
    ASSERT_TRUE(client);
    auto answer = client->send(get(url));
    if (c.trusted) {
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->read_all(), "hi");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().step, Step::Send);
      EXPECT_EQ(answer.error().text(), "error sending request for url (" + url + ")");
    }
  }
  for (const auto& unreadable : {dir / "garbage.pem", dir / "missing.pem"}) {
    auto client = Client::create(Settings{.extra_ca_file = unreadable.string()});
    ASSERT_FALSE(client) << unreadable;
    EXPECT_EQ(client.error().step, Step::Build);
    EXPECT_EQ(client.error().detail, "no certificate could be read from " + unreadable.string());
  }
}

TEST(HttpClient, FailureTextsHideUserinfo) {
  EXPECT_EQ((Failure{Step::Send, "http://user:secret@h:81/a@b?c@d"}).text(),
            "error sending request for url (http://h:81/a@b?c@d)");
  EXPECT_EQ((Failure{Step::Body, "https://h/x"}).text(), "request or response body error for url (https://h/x)");
  EXPECT_EQ((Failure{Step::Redirect, "http://h/p?q=a@b"}).text(), "error following redirect for url (http://h/p?q=a@b)");
  EXPECT_EQ((Failure{Step::Build, ""}).text(), "builder error");
}

TEST(HttpClient, CanonicalReasons) {
  EXPECT_EQ(canonical_reason(502), "Bad Gateway");
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  EXPECT_EQ(canonical_reason(504), "Gateway Timeout");
  EXPECT_EQ(canonical_reason(599), "");
}

}  // namespace
}  // namespace korvane::http
