/*
 * Runs the portable updater through check, download and install against a loopback HTTPS server,
 * with files signed by a minisign key made for the test, and then tries version ordering on its
 * own. The fixture ties the parts together: `offer` puts an update description and a file on the
 * server, `updater` makes an updater that trusts the test's authority and key, and the `Release`
 * from `check` is passed on to `download` and `install`. The tests judge the outcome by the
 * returned text, by the requests the server recorded and by what lies in the install folder
 * afterwards. The server answers on threads of its own, so its replies and recorded targets are
 * shared under one mutex.
 */
#include "platform/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "platform/test_https_server.h"
#include "platform/test_minisign.h"

namespace korvane::update {
namespace {

using namespace std::chrono_literals;

// An HTTPS server on loopback that answers each path with what the test
// put there (404 elsewhere) and keeps the targets it was asked for.
class UpdateServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool stall = false;  // answer only when the server goes
  };

  // Returns early when no TLS server could be made; `port_` then stays 0 and `running()` is false,
  // which the fixture's SetUp turns into a failure. Otherwise the constructor returns only once
  // the server is listening, so a test can send requests at once.
  explicit UpdateServer(const TestTls& tls) : server_(make_https_server(tls.cert_pem, tls.key_pem)) {
    if (!server_) return;
    // The pattern takes GET requests for any path, so a request for a path without a reply is
    // recorded too before it gets its 404.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // Recorded before a stalled reply starts to wait, so a test can see that a request has
      // arrived while it is still unanswered.
      targets_.push_back(req.target);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      // A copy, because the wait below releases the mutex and `put` may replace this map entry in
      // the meantime.
      const Reply reply = it->second;
      // Waiting gives up the lock, so other requests, `put` and `targets` go on working while this
      // handler is held until the destructor sets `ending_`.
      if (reply.stall) stalls_done_.wait(lock, [&] { return ending_; });
      res.status = reply.status;
      if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
    });
    // Binding comes before the thread starts, so the port the system picked is known to `url()`
    // and the thread only has to listen.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // Without a joinable thread no server was ever started and there is nothing to stop. Otherwise
  // the stalled handlers must be released before the join, since the listening thread ends only
  // after its workers have finished.
  ~UpdateServer() {
    if (!thread_.joinable()) return;
    {
      // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
      // `ending_` and going to sleep.
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    stalls_done_.notify_all();
    server_->stop();
    thread_.join();
  }

  bool running() const { return port_ > 0; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Replaces an earlier reply for the same path, which lets one test change what is offered
  // between two checks.
  void put(std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[std::move(path)] = std::move(reply);
  }
  // Hands out a copy made under the lock, as a handler may append to the list at any moment.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stalls_done_;
  bool ending_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> targets_;
};

// The endpoint path after the placeholders are filled in for the running version 0.1.0. Replies
// are stored under it, so a wrong substitution ends in a 404 instead of an offer.
constexpr std::string_view kEndpointPath = "/v1/launcher/update/linux/x86_64/0.1.0";
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";

// `notes_json` is parsed as JSON, not taken as text, so that a caller can pass `null` as well as a
// quoted string; text that is not JSON makes the parse throw.
std::string description(std::string_view version, std::string_view notes_json, std::string_view url,
                        std::string_view signature) {
  nlohmann::json doc = {{"version", version}, {"url", url}, {"signature", signature}};
  doc["notes"] = nlohmann::json::parse(notes_json);
  return doc.dump();
}

// A program file in an install folder of its own, a key pair, a new program
// file signed for 0.2.0, and an update server that offers it.
class UpdaterTest : public ::testing::Test {
 protected:
  // The assertions come first because the members were already built: `server_` was given an empty
  // `TestTls` if `tls_` failed, and `tls_` may be dereferenced only after the first check.
  void SetUp() override {
    ASSERT_TRUE(tls_) << tls_.error();
    ASSERT_TRUE(server_.running());
    ASSERT_TRUE(key_.ok()) << "minisign is needed (scripts/packages)";
    write_file_text(dir_ / "ca.pem", tls_->ca_pem);
    std::filesystem::create_directories(install_dir());
    write_file_text(program(), kOldProgram);
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
    // `i * 13` alone would repeat every 256 bytes. Adding `i >> 8` shifts each block by one (byte
    // 0 is 0, byte 256 is 1), so the pattern repeats only after 65,536 bytes and a lost or
    // misplaced chunk shows up in the comparison.
    for (size_t i = 0; i < new_program_.size(); ++i) new_program_[i] = static_cast<char>(i * 13 + (i >> 8));
    // The copy to be signed lies outside the install folder, whose listing must show the program
    // file alone.
    write_file_text(dir_ / "korvane-0.2.0", new_program_);
  }

  std::filesystem::path install_dir() const { return dir_ / "install"; }
  std::filesystem::path program() const { return install_dir() / "korvane"; }

  // An empty `key_text` stands for the fixture's own key. The extra authority is what makes the
  // test server's certificate acceptable, and the signed version stays required by default.
  std::unique_ptr<Updater> updater(std::string key_text = {}) {
    return make_portable_updater(PortableConfig{
        .verification_key = key_text.empty() ? key_.public_key_text() : key_text,
        .current_version = "0.1.0",
        .program_file = program(),
        .extra_ca_file = (dir_ / "ca.pem").string(),
    });
  }

  CheckSettings settings(std::string endpoint = {}) const {
    if (endpoint.empty()) {
      endpoint = server_.url("/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}");
    }
    // Generous: a TLS handshake with a loaded machine or a sanitizer build can
    // take seconds, and nothing here tests a time-out.
    return CheckSettings{.endpoint = endpoint, .timeouts = {.connect = 30s, .read = 30s}};
  }

  // The endpoint offers `version` with this signature; the file is served
  // at /files/korvane.
  void offer(std::string_view version, std::string signature, std::string_view notes_json = R"("Faster.")",
             std::string file = {}) {
    server_.put(std::string(kEndpointPath),
                {200, description(version, notes_json, server_.url("/files/korvane"), signature)});
    // An empty `file` means the new program, so this helper cannot serve an empty file. `served_`
    // keeps the bytes so that a test can hand refused ones to `install`.
    served_ = file.empty() ? new_program_ : file;
    server_.put("/files/korvane", {200, served_, "application/octet-stream"});
  }

  // Signs the same bytes whatever the version; only the trusted comment changes. That lets a test
  // offer 0.2.0 with a genuine signature that names 0.3.0.
  std::string signed_new_program(std::string_view version = "0.2.0", bool legacy = false) {
    return key_.sign(dir_ / "korvane-0.2.0", update_trusted_comment(version), legacy);
  }

  // The program file is the old one, byte for byte, and alone in its folder.
  void expect_untouched() {
    EXPECT_EQ(read_file_text(program()), kOldProgram);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"korvane"});
  }

  // The order of these members matters: `server_` is built from `tls_`, and `key_` puts its files
  // under `dir_`, so each must come after what it uses.
  ScratchDir dir_;
  std::expected<TestTls, std::string> tls_ = make_test_tls();
  UpdateServer server_{tls_ ? *tls_ : TestTls{}};
  MinisignKey key_{dir_ / "keys"};
  std::string new_program_ = std::string(300'000, '\0');
  std::string served_;  // the file as the server last served it
};

TEST_F(UpdaterTest, AGoodUpdateIsCheckedDownloadedAndInstalled) {
  struct Case {
    const char* name;
    bool legacy;        // the plain "Ed" signature instead of the pre-hashed one
    bool encoded;       // the endpoint's placeholders percent-encoded
    const char* notes;  // as JSON
  };
  for (const Case& c : {Case{"pre-hashed", false, false, R"("Faster.")"},
                        Case{"legacy, encoded placeholders, no notes", true, true, "null"}}) {
    SCOPED_TRACE(c.name);
    // The first case ends with the new program installed, so the old one is put back for the
    // second.
    write_file_text(program(), kOldProgram);
    offer("0.2.0", signed_new_program("0.2.0", c.legacy), c.notes);
    auto up = updater();
    auto endpoint = c.encoded
                        ? server_.url("/v1/launcher/update/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/"
                                      "%7B%7Bcurrent_version%7D%7D")
                        : std::string();
    auto checked = up->check(settings(endpoint));
    ASSERT_TRUE(checked) << checked.error();
    // Two layers: the outer result says the check worked, the inner optional that it found an
    // update.
    ASSERT_TRUE(*checked);
    const Release& release = **checked;
    EXPECT_EQ(release.version, "0.2.0");
    EXPECT_EQ(release.notes, c.legacy ? std::nullopt : std::optional<std::string>("Faster."));
    EXPECT_EQ(release.url, server_.url("/files/korvane"));
    // Read before the download, which adds a target of its own to the list.
    EXPECT_EQ(server_.targets().back(), kEndpointPath);

    uint64_t received = 0;
    std::vector<std::optional<uint64_t>> totals;
    auto bytes = up->download(release, [&](uint64_t length, std::optional<uint64_t> total) {
      received += length;
      totals.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), new_program_);
    EXPECT_EQ(received, new_program_.size());
    ASSERT_FALSE(totals.empty());
    // The total must be known and the same at each chunk, not only at the last one.
    for (const auto& total : totals) EXPECT_EQ(total, new_program_.size());
    expect_untouched();  // downloading writes nothing

    auto installed = up->install(release, *bytes, true);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file_text(program()), new_program_);
    EXPECT_EQ(std::filesystem::status(program()).permissions(), std::filesystem::perms(0755));
    // `expect_untouched` no longer fits after an install, so the entries are counted: one means
    // that no temporary stayed beside the program file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(UpdaterTest, CancelledTransfersEndAndAnUpdateDownloadedBeforeStillInstalls) {
  offer("0.2.0", signed_new_program());
  auto up = updater();
  auto checked = up->check(settings());
  ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error());
  const Release release = **checked;
  // An empty sink is accepted; progress reports are optional.
  auto bytes = up->download(release, {});
  ASSERT_TRUE(bytes) << bytes.error();

  // A second download that the server never answers ends once the
  // transfers are cancelled, and so does every check after it, unasked.
  server_.put("/files/korvane", {200, new_program_, "application/octet-stream", true});
  // Runs on another thread because this call blocks until the transfer is cancelled. The loop
  // below waits for the third target (the check, the first download, this one), so the
  // cancellation hits a request that is truly in flight.
  auto stalled = std::async(std::launch::async, [&] { return up->download(release, {}); });
  while (server_.targets().size() < 3) std::this_thread::sleep_for(1ms);
  up->cancel_transfers();
  auto cancelled = stalled.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("the update download failed: ")) << cancelled.error();
  auto late = up->check(settings());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("the update endpoint could not be asked: ")) << late.error();
  // Still three: the late check failed without reaching the server.
  EXPECT_EQ(server_.targets().size(), 3u);
  expect_untouched();

  // Installs the bytes from the first download, since cancelling must stop only network work.
  auto installed = up->install(release, *bytes, false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file_text(program()), new_program_);
}

TEST_F(UpdaterTest, OnlyAGreaterVersionIsAnUpdate) {
  // A 204 is a successful check that holds no release, not an error.
  server_.put(std::string(kEndpointPath), {204, ""});
  auto up = updater();
  auto nothing = up->check(settings());
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, std::nullopt);
  // In order: equal, lower, a pre-release of the running version (which ranks below it), and a
  // build tag, which is ignored and so leaves the versions equal.
  for (std::string_view version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "0.1.0+build.7"}) {
    SCOPED_TRACE(version);
    offer(version, signed_new_program(version));
    auto checked = up->check(settings());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, std::nullopt);
  }
  // A pre-release of a later version still ranks above 0.1.0 and is offered.
  offer("0.1.1-beta", signed_new_program("0.1.1-beta"));
  auto beta = up->check(settings());
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->version, "0.1.1-beta");
  expect_untouched();
}

// Each refusal is a text, and the program file stays as it was with no
// temporary beside it, also when the refused bytes are handed to install.
TEST_F(UpdaterTest, EveryRefusalLeavesTheProgramFileAsItWas) {
  MinisignKey other_key(dir_ / "other-keys");
  ASSERT_TRUE(other_key.ok());
  write_file_text(dir_ / "something-else", "another file");
  const std::string good = signed_new_program();
  std::string edited_comment = signed_new_program("0.3.0");
  // Both texts have 13 characters, so only the named version changes. The comment now fits the
  // offered 0.2.0 and the file's signature still holds, which leaves the global signature over the
  // comment as the one thing that can refuse it.
  edited_comment.replace(edited_comment.find("version:0.3.0"), 13, "version:0.2.0");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string endpoint;  // empty: the server's
    std::string error;
  };
  const std::string url = server_.url("/files/korvane");
  // The cases share one server and one updater, so replies stay in place from case to case; each
  // case that reaches the server sets the endpoint's reply anew. The truncated file lacks just its
  // last byte (299,999 of 300,000).
  const Case cases[] = {
      {"an http endpoint", [] {}, "http://127.0.0.1:9/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}",
       "the update endpoint must use a secure protocol such as https"},
      {"a 500 answer", [&] { server_.put(std::string(kEndpointPath), {500, "{}"}); }, "",
       "the update endpoint did not answer with success: 500 Internal Server Error"},
      {"an answer that is no JSON", [&] { server_.put(std::string(kEndpointPath), {200, "<html>"}); }, "",
       "the update endpoint's answer is not a readable update description: it is not JSON"},
      {"an answer without a signature",
       [&] { server_.put(std::string(kEndpointPath), {200, R"({"version":"0.2.0","url":")" + url + "\"}"}); },
       "", "the update endpoint's answer is not a readable update description: missing field `signature`"},
      {"a version that is none",
       [&] { offer("2", good); }, "",
       "the update endpoint's answer is not a readable update description: the version 2 is not a "
       "semantic version"},
      {"a forged signature",
       [&] { offer("0.2.0", key_.sign(dir_ / "something-else", update_trusted_comment("0.2.0"))); }, "",
       "the update's signature does not verify"},
      {"another key", [&] { offer("0.2.0", other_key.sign(dir_ / "korvane-0.2.0", update_trusted_comment("0.2.0"))); },
       "", "the update is signed with the key "},
      {"a trusted comment naming another version", [&] { offer("0.2.0", signed_new_program("0.3.0")); }, "",
       "the update's signature does not name the version 0.2.0 it was signed for"},
      {"a version only as part of a word",
       [&] { offer("0.2.0", key_.sign(dir_ / "korvane-0.2.0", "timestamp:1 version:0.2.0.1")); }, "",
       "the update's signature does not name the version 0.2.0 it was signed for"},
      {"an edited trusted comment", [&] { offer("0.2.0", edited_comment); }, "",
       "the trusted comment of the update's signature does not verify"},
      {"a truncated file", [&] { offer("0.2.0", good, "null", new_program_.substr(0, 299'999)); }, "",
       "the update's signature does not verify"},
      {"a signature that is none", [&] { offer("0.2.0", "untrusted comment: x\nRWQ=\n"); }, "",
       "the update's signature is not a minisign signature"},
      {"a file over http",
       [&] {
         server_.put(std::string(kEndpointPath),
                     {200, description("0.2.0", "null", "http://127.0.0.1:9/korvane", good)});
       },
       "", "the update download must use a secure protocol such as https"},
      {"a missing file",
       [&] { server_.put(std::string(kEndpointPath), {200, description("0.2.0", "null", url + "-gone", good)}); },
       "", "the update download failed with status 404 Not Found"},
  };
  auto up = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto checked = up->check(settings(c.endpoint));
    std::string error;
    // A refusal may come from the check or from the download; the text of whichever failed is
    // compared below.
    if (!checked) {
      error = checked.error();
    } else {
      ASSERT_TRUE(*checked);
      auto bytes = up->download(**checked, {});
      ASSERT_FALSE(bytes);
      error = bytes.error();
      // Bytes that failed verification, handed to install anyway, are
      // refused the same way.
      if (!error.starts_with("the update download")) {
        // Skipped for failed transfers: those cases do not go through `offer`, so `served_` would
        // still hold an earlier case's file.
        auto installed = up->install(
            **checked, std::span(reinterpret_cast<const uint8_t*>(served_.data()), served_.size()), false);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), error);
      }
    }
    // Only the beginning is compared, because some messages go on with details such as a key id.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AKeyThatIsNoMinisignKeyFailsEveryCheck) {
  offer("0.2.0", signed_new_program());
  // The last key is cut at 140 characters, a multiple of four, so the cut leaves whole base64
  // groups and the refusal has to come from what they decode to.
  for (std::string key : {std::string("not base64!"), std::string("dW50cnVzdGVkIGNvbW1lbnQ6IHgK"),
                          key_.public_key_text().substr(0, 140)}) {
    SCOPED_TRACE(key);
    auto checked = updater(key)->check(settings());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the updater key is not a minisign public key");
  }
  // The key is judged before any request is made, so the server was never asked.
  EXPECT_TRUE(server_.targets().empty());
}

TEST_F(UpdaterTest, AnInstallThatCannotReplaceTheProgramLeavesNoTemporary) {
  offer("0.2.0", signed_new_program());
  // Built by hand because the fixture's `updater` always targets `program()`, while this test
  // needs a path that cannot be replaced.
  auto up = make_portable_updater(PortableConfig{
      .verification_key = key_.public_key_text(),
      .current_version = "0.1.0",
      .program_file = install_dir() / "busy",
      .extra_ca_file = (dir_ / "ca.pem").string(),
  });
  // A folder with something in it stands where the program file should be.
  std::filesystem::create_directories(install_dir() / "busy" / "inside");
  auto checked = up->check(settings());
  ASSERT_TRUE(checked && *checked);
  auto bytes = up->download(**checked, {});
  ASSERT_TRUE(bytes) << bytes.error();
  auto installed = up->install(**checked, *bytes, false);
  ASSERT_FALSE(installed);
  // The system's reason follows the colon and is left out of the comparison.
  EXPECT_TRUE(installed.error().starts_with("cannot put the new program file in place of busy in " +
                                            install_dir().string() + ": "))
      << installed.error();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(install_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order. `korvane` is in the list because SetUp put it there.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "korvane"}));
  EXPECT_TRUE(std::filesystem::exists(install_dir() / "busy" / "inside"));
}

TEST(UpdaterVersions, FollowSemanticVersionPrecedence) {
  struct Case {
    std::string_view a, b;
    std::optional<int> order;
  };
  // Covers numeric comparison (0.10.0 above 0.9.0, beta.2 below beta.11), a shorter pre-release
  // below its longer form, and numeric identifiers below alphabetic ones. The rows with no order
  // hold malformed versions: a missing part, a leading zero, an empty pre-release or build part, a
  // `v` prefix, an empty text.
  const Case cases[] = {
      {"0.1.0", "0.1.0", 0},         {"0.2.0", "0.1.0", 1},          {"0.10.0", "0.9.0", 1},
      {"1.0.0", "0.99.99", 1},       {"0.1.0-rc.1", "0.1.0", -1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0+a", "1.0.0+b", 0},
      {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
      {"1.0.0-01", "1.0.0", std::nullopt}, {"v1.0.0", "1.0.0", std::nullopt}, {"1.0.0+", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto order = compare_versions(c.a, c.b);
    // `compare_versions` promises only a sign, so the result is reduced to -1, 0 or 1: a 5 would
    // give 1 - 0 = 1, a -3 would give 0 - 1 = -1.
    auto sign = order ? std::optional<int>((*order > 0) - (*order < 0)) : std::nullopt;
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace korvane::update
