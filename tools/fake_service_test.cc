/*
 * Drives the fake service through real HTTP requests and checks both the answers and the service's
 * own record of them. Most tests follow one path: seed a profile and a device directly in the
 * service, sign a fresh challenge with the device key to log in, then use the returned token for
 * catalog, blob or asset requests. Faults and published builds are set up on the service object
 * between requests, so the order of calls within a test matters. The last test builds its own
 * HTTPS service and lets the launcher's updater check, download and install from it.
 */
#include "tools/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "platform/test_minisign.h"
#include "platform/updater.h"
#include "proto/hash.h"
#include "proto/keys.h"
#include "tools/demo_catalog.h"

namespace korvane::tools {
namespace {

using json = nlohmann::json;

// Gives each test a running service of its own with a plain HTTP client, so profiles, faults and
// request logs do not carry over from one test to the next.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // service that did not start. The client comes second because it needs the port of the started
    // service.
    ASSERT_TRUE(fake.start());
    client = std::make_unique<httplib::Client>("127.0.0.1", fake.port());
  }

  // Without an answer it records a failure and returns a null json, whose members then compare
  // unequal to the expected text. A body that is not JSON gives a discarded value instead of a
  // parse exception.
  json post_json(const std::string& path, const json& body, int expected_status) {
    auto res = client->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Asks for a new challenge on every call. A nonce is good for one login, so signed bodies are
  // built afresh unless a test means to replay one.
  std::string nonce() {
    auto res = client->Post("/v1/auth/challenge");
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body)["nonce"];
  }

  // Passing another purpose gives a body that is complete and carries a live nonce, so the
  // signature is the one thing wrong with it.
  json login_body(const DeviceKey& key, SigningPurpose purpose = SigningPurpose::Login) {
    std::string n = nonce();
    return {
        {"public_key", key.public_key_text()}, {"nonce", n}, {"signature", key.sign(purpose, n)}};
  }

  // The headers are taken by value because the token is added to them; a caller passes only what
  // is special to its request, such as Range or If-None-Match.
  httplib::Result get(const std::string& path, const std::string& token,
                      httplib::Headers extra = {}) {
    extra.emplace("Authorization", "Bearer " + token);
    return client->Get(path, extra);
  }

  // Declared before the client and therefore destroyed after it: the client lets go of its
  // connection while the service still exists.
  FakeService fake;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(FakeServiceTest, SignedLoginRoundTripAndItsRefusals) {
  DeviceKey key = DeviceKey::generate();
  std::string uid = fake.add_profile("alice");
  int64_t device = fake.add_device(uid, key.public_key_text(), "desk (Linux)");

  json session = post_json("/v1/auth/login", login_body(key), 200);
  EXPECT_EQ(session["uid"], uid);
  auto me = get("/v1/me", session["token"]);
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  json body = json::parse(me->body);
  EXPECT_EQ(body["profile"]["username"], "alice");
  EXPECT_EQ(body["devices"][0]["id"], device);
  EXPECT_EQ(body["devices"][0]["current"], true);

  // A proof signed for another purpose, a nonce used twice, an unknown key.
  EXPECT_EQ(post_json("/v1/auth/login", login_body(key, SigningPurpose::Register), 401)["error"],
            "bad_signature");
  // Kept in a variable so that the very same nonce and signature go out twice: the first login
  // succeeds and the second is refused for the spent challenge.
  json used = login_body(key);
  post_json("/v1/auth/login", used, 200);
  EXPECT_EQ(post_json("/v1/auth/login", used, 401)["error"], "bad_challenge");
  EXPECT_EQ(post_json("/v1/auth/login", login_body(DeviceKey::generate()), 401)["error"],
            "unknown_device");

  // The session expires; the device is removed; the profile is banned.
  fake.expire_sessions();
  // An expired token is still recognised and gets its own error, while one that was never issued
  // is merely unauthorized. A client can tell the two apart.
  EXPECT_EQ(json::parse(get("/v1/me", session["token"])->body)["error"], "session_expired");
  EXPECT_EQ(json::parse(get("/v1/me", "nonsense")->body)["error"], "unauthorized");
  fake.ban(uid);
  EXPECT_EQ(post_json("/v1/auth/login", login_body(key), 403)["error"], "banned");
  // The ban is lifted first, so that the next refusal can only come from the removed device.
  fake.ban(uid, false);
  fake.revoke_device(device);
  EXPECT_EQ(post_json("/v1/auth/login", login_body(key), 401)["error"], "device_revoked");

  DeviceKey other = DeviceKey::generate();
  auto account = fake.add_account("zed", other.public_key_text());
  std::string token = post_json("/v1/auth/login", login_body(other), 200)["token"];
  // Deleting the profile takes its device along: the later login answers "unknown_device", not the
  // "device_revoked" that a single removed device gets.
  fake.delete_profile(account.uid);
  // Its sessions are gone too: the client signs in again and learns the rest.
  EXPECT_EQ(json::parse(get("/v1/me", token)->body)["error"], "unauthorized");
  EXPECT_EQ(post_json("/v1/auth/login", login_body(other), 401)["error"], "unknown_device");
}

TEST_F(FakeServiceTest, RegisterAndLinkConsumeCodesOfTheirKind) {
  std::string invite = fake.add_invite();
  DeviceKey first = DeviceKey::generate();
  std::string n = nonce();
  // The code as a person types it: lower case, blanks instead of dashes.
  std::string typed = invite;
  // A code such as AB-CD would become "ab cd". The registration must still find it, and the check
  // of `used` below looks it up in the form in which it was issued.
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  json reg = {{"code", typed},
              {"username", "bob"},
              {"public_key", first.public_key_text()},
              {"device_name", "one"},
              {"nonce", n},
              {"signature", first.sign(SigningPurpose::Register, n)}};
  json session = post_json("/v1/profiles", reg, 200);
  EXPECT_TRUE(fake.code(invite)->used);

  auto issued =
      client->Post("/v1/me/link-codes",
                   {{"Authorization", "Bearer " + session["token"].get<std::string>()}}, "", "");
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200) << issued->body;
  std::string link_code = json::parse(issued->body)["code"];

  DeviceKey second = DeviceKey::generate();
  // Fetches a nonce on each call, so a refusal in the steps below is about the code or the device
  // and never about a challenge already spent.
  auto link_body = [&](const std::string& code, SigningPurpose purpose) {
    std::string nn = nonce();
    return json{{"code", code},
                {"public_key", second.public_key_text()},
                {"device_name", "two"},
                {"nonce", nn},
                {"signature", second.sign(purpose, nn)}};
  };
  // The refused attempt must not use up the code: the same one links the device in the next step.
  EXPECT_EQ(
      post_json("/v1/devices/recover", link_body(link_code, SigningPurpose::Recover), 400)["error"],
      "wrong_code_kind");
  post_json("/v1/devices/link", link_body(link_code, SigningPurpose::Link), 200);
  EXPECT_EQ(fake.devices(session["uid"]).size(), 2u);
  // The same code is sent once more, and the answer is about the device already being linked, not
  // about the code.
  EXPECT_EQ(post_json("/v1/devices/link", link_body(link_code, SigningPurpose::Link), 409)["error"],
            "device_exists");

  // Body shapes are checked: a missing member, a wrong content type.
  EXPECT_EQ(post_json("/v1/auth/login", json{{"public_key", "x"}}, 400)["error"], "bad_request");
  // The body is well-formed JSON, so the 415 rests on the content type alone.
  auto form = client->Post("/v1/auth/login", reg.dump(), "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
}

TEST_F(FakeServiceTest, BlobRangesAndAFaultThatIgnoresThem) {
  std::string blob(1000, 'x');
  // The bytes vary so that a wrong offset shows: byte 0 is 0 and byte 400 is 2800 mod 256 = 240.
  // With a blob of one repeated character, any slice of the right length would pass.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  // The name is not the hash of these bytes; the service serves a blob under whatever name it was
  // given.
  fake.put_blob(std::string(64, 'a'), blob);
  std::string uid = fake.add_profile("carol");
  DeviceKey key = DeviceKey::generate();
  fake.add_device(uid, key.public_key_text(), "pc");
  std::string token = post_json("/v1/auth/login", login_body(key), 200)["token"];
  const std::string path = "/v1/blobs/" + std::string(64, 'a');

  struct Case {
    std::string range;
    int status;
    size_t from;
  };
  // Covers both sides of the end: offset 999 is the last byte and gives a body of one, while 1000
  // is already past the 1000-byte blob and gives 416, as 5000 does.
  for (const Case& c :
       {Case{"", 200, 0}, Case{"bytes=400-", 206, 400}, Case{"bytes=999-", 206, 999},
        Case{"bytes=1000-", 416, 0}, Case{"bytes=5000-", 416, 0}}) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = get(path, token, headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(res->body, blob.substr(c.from)) << c.range;
    }
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.from) + "-999/1000");
    }
  }
  // One entry per case, in the order sent. Entry 1 is the range from 400, which serves 1000 - 400
  // = 600 bytes.
  ASSERT_EQ(fake.requests("/v1/blobs/").size(), 5u);
  EXPECT_EQ(fake.requests("/v1/blobs/")[1].range(), "bytes=400-");
  EXPECT_EQ(fake.requests("/v1/blobs/")[1].bytes_served, 600u);

  // Limited to one use: the first ranged request gets the whole blob with 200, and the identical
  // one after it gets 206 again.
  fake.add_fault(path, Fault{.ignore_range = true, .times = 1});
  auto ignored = get(path, token, {{"Range", "bytes=400-"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, blob);
  auto honoured = get(path, token, {{"Range", "bytes=400-"}});
  EXPECT_EQ(honoured->status, 206);
}

TEST_F(FakeServiceTest, FaultsAnswerStatusesAndCutBodies) {
  std::string uid = fake.add_profile("dave");
  DeviceKey key = DeviceKey::generate();
  fake.add_device(uid, key.public_key_text(), "pc");
  std::string token = post_json("/v1/auth/login", login_body(key), 200)["token"];
  fake.put_blob(std::string(64, 'b'), std::string(100000, 'z'));

  // The returned id lets the hits be counted later. Two requests use the fault up, the third
  // passes through to the catalog, and the count stays at 2.
  int burst = fake.add_fault("/v1/catalog", Fault{.status = 503, .times = 2});
  EXPECT_EQ(get("/v1/catalog", token)->status, 503);
  EXPECT_EQ(get("/v1/catalog", token)->status, 503);
  EXPECT_EQ(get("/v1/catalog", token)->status, 200);
  EXPECT_EQ(fake.fault_hits(burst), 2u);

  // Registered on a prefix rather than on one blob's path, so it takes the next blob request
  // whichever blob that asks for.
  fake.add_fault("/v1/blobs/", Fault{.drop_after = 1000, .times = 1});
  auto cut = get("/v1/blobs/" + std::string(64, 'b'), token);
  // A connection cut mid-body may reach the client as an error or as a short body. Either is
  // accepted; only a complete 200 answer would be wrong.
  EXPECT_FALSE(cut && cut->status == 200 && cut->body.size() == 100000);
  auto whole = get("/v1/blobs/" + std::string(64, 'b'), token);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
  auto log = fake.requests("/v1/blobs/");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].dropped);
  EXPECT_EQ(log[0].bytes_served, 1000u);
  EXPECT_FALSE(log[1].dropped);
  // The requests here run one after another, so one at a time is all that can be expected.
  EXPECT_GE(fake.max_in_flight(), 1);
}

TEST_F(FakeServiceTest, TransportFaultsKeepTheBodyLengthButChangeItsBytesOrPace) {
  std::string uid = fake.add_profile("fay");
  DeviceKey key = DeviceKey::generate();
  fake.add_device(uid, key.public_key_text(), "pc");
  std::string token = post_json("/v1/auth/login", login_body(key), 200)["token"];
  const std::string blob(5000, 'q');
  fake.put_blob(std::string(64, 'c'), blob);
  const std::string path = "/v1/blobs/" + std::string(64, 'c');

  struct Case {
    const char* name;
    Fault fault;
    std::optional<size_t> changed;  // the one byte that differs
  };
  // The delays are kept short: 5000 bytes at 50000 per second take about a tenth of a second, and
  // each stall lasts 50 milliseconds.
  const Case cases[] = {
      {"corrupt", Fault{.corrupt_at = 4321, .times = 1}, 4321},
      {"slow", Fault{.rate = 50000, .times = 1}, std::nullopt},
      {"stall mid-body",
       Fault{.stall_at = 100, .stall_body = std::chrono::milliseconds(50), .times = 1},
       std::nullopt},
      {"stall head", Fault{.stall = std::chrono::milliseconds(50), .times = 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each fault is good for one request and each case makes one, so no fault is left over for the
    // next case.
    fake.add_fault(path, c.fault);
    auto res = get(path, token);
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->body.size(), blob.size()) << c.name;
    std::string expected = blob;
    // Corruption inverts every bit of the one byte: 'q' is 0x71 and arrives as 0x8E. The other
    // bytes must be untouched, hence the comparison of the whole body.
    if (c.changed) expected[*c.changed] = static_cast<char>(~expected[*c.changed]);
    EXPECT_EQ(res->body, expected) << c.name;
  }
}

TEST_F(FakeServiceTest, CatalogAnswersNotModifiedForItsTag) {
  std::string uid = fake.add_profile("erin");
  DeviceKey key = DeviceKey::generate();
  fake.add_device(uid, key.public_key_text(), "pc");
  std::string token = post_json("/v1/auth/login", login_body(key), 200)["token"];
  ASSERT_TRUE(fake.publish({{"run.sh", "#!/bin/sh\necho hi\n", true}},
                           PublishOptions{.game = "demo", .version = "1.0", .exe = "run.sh"}));

  auto first = get("/v1/catalog", token);
  ASSERT_TRUE(first);
  std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  json catalog = json::parse(first->body);
  EXPECT_EQ(catalog["games"][0]["builds"]["linux-x86_64"]["version"], "1.0");
  EXPECT_EQ(get("/v1/catalog", token, {{"If-None-Match", etag}})->status, 304);

  std::string url = catalog["games"][0]["builds"]["linux-x86_64"]["manifest_url"];
  // The catalog gives the manifest's address without a leading slash, so one is put in front to
  // make a request path.
  auto manifest = get("/" + url, token);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->status, 200);
  json signed_manifest = json::parse(manifest->body);
  std::vector<std::string> keys{fake.publisher_key().public_key_text()};
  // The manifest travels as a string inside the JSON, and the signature is checked over exactly
  // that text. Parsing and dumping it again could change its bytes and break the check.
  EXPECT_TRUE(verify_manifest(keys, signed_manifest["manifest"].get<std::string>(),
                              signed_manifest["signature"].get<std::string>()));

  ASSERT_TRUE(fake.publish({{"run.sh", "#!/bin/sh\necho hello\n", true}},
                           PublishOptions{.game = "demo", .version = "1.1", .exe = "run.sh"}));
  // Publishing 1.1 changes the catalog and with it the tag, so the old tag no longer earns a 304.
  EXPECT_EQ(get("/v1/catalog", token, {{"If-None-Match", etag}})->status, 200);
}

TEST_F(FakeServiceTest, AGeneratedCatalogServesItsGamesWithCoversAndASignedBuildEach) {
  ASSERT_TRUE(add_generated_catalog(fake, 20));
  std::string uid = fake.add_profile("erin");
  DeviceKey key = DeviceKey::generate();
  fake.add_device(uid, key.public_key_text(), "pc");
  std::string token = post_json("/v1/auth/login", login_body(key), 200)["token"];
  json games = json::parse(get("/v1/catalog", token)->body)["games"];
  ASSERT_EQ(games.size(), 20u);
  const std::vector<std::string> keys{fake.publisher_key().public_key_text()};
  std::set<std::string> titles;
  std::set<std::string> covers;
  int with_cover = 0;
  for (size_t i = 0; i < games.size(); ++i) {
    const json& game = games[i];
    // Games are numbered from 1 while the array starts at 0: index 0 must be "game-0001" and index
    // 19 "game-0020".
    const int n = static_cast<int>(i) + 1;
    SCOPED_TRACE(n);
    EXPECT_EQ(game["id"], fmt::format("game-{:04}", n));
    titles.insert(game["title"].get<std::string>());
    // Every eighth game shows its title instead of a picture.
    const std::string cover = game["cover"];
    // With 20 games, numbers 8 and 16 have an empty cover and the other 18 name a picture.
    EXPECT_EQ(cover.empty(), n % 8 == 0);
    if (!cover.empty()) {
      ++with_cover;
      covers.insert(cover);
      auto picture = get("/v1/assets/" + cover, token);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->status, 200);
      // A cover is named after the SHA-256 of its bytes. That is why counting distinct names at
      // the end is enough to show that the pictures differ.
      EXPECT_EQ(sha256_hex(std::string_view(picture->body)) + ".webp", cover);
    }
    const json& build = game["builds"]["linux-x86_64"];
    EXPECT_EQ(build["version"], "1.0.0");
    json signed_manifest = json::parse(get("/" + build["manifest_url"].get<std::string>(), token)->body);
    EXPECT_TRUE(verify_manifest(keys, signed_manifest["manifest"].get<std::string>(),
                                signed_manifest["signature"].get<std::string>()));
  }
  EXPECT_EQ(titles.size(), 20u);
  // No two games share a picture.
  EXPECT_EQ(covers.size(), static_cast<size_t>(with_cover));
}

// The launcher's own update, asked by the real updater over HTTPS.
TEST(FakeServiceLauncherUpdate, OffersAPublishedUpdateToLowerVersionsOnly) {
  ScratchDir dir;
  auto tls = make_test_tls();
  ASSERT_TRUE(tls);
  write_file_text(dir / "ca.pem", tls->ca_pem);
  MinisignKey key(dir / "keys");
  ASSERT_TRUE(key.ok()) << "minisign is needed (scripts/packages)";
  const std::string program(70'000, 'k');
  write_file_text(dir / "korvane-0.2.0", program);
  // The installed program that the update is to replace; its content shows at the end whether the
  // install took place.
  write_file_text(dir / "korvane", "old");

  FakeService fake(FakeServiceOptions{.tls = TlsIdentity{tls->cert_pem, tls->key_pem}});
  ASSERT_TRUE(fake.start());
  // Builds an updater that claims to be the given version. All of them point at the same program
  // file and trust the test authority through ca.pem.
  auto updater = [&](std::string version) {
    return update::make_portable_updater({.verification_key = key.public_key_text(),
                                          .current_version = std::move(version),
                                          .program_file = dir / "korvane",
                                          .extra_ca_file = (dir / "ca.pem").string()});
  };
  // The doubled braces stay in the string as they are; the updater fills them in, and the logged
  // path further down shows the result: linux/x86_64/0.1.0.
  const update::CheckSettings settings{
      .endpoint = fake.base_url() + "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}",
      .timeouts = {}};

  // Two levels of result: the outer one says the check itself worked, the inner one is empty
  // because nothing has been published yet.
  auto none = updater("0.1.0")->check(settings);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // The signature is made over korvane-0.2.0 on disk, which holds the same bytes as `program`, and
  // its trusted comment carries the same version as the offer.
  fake.publish_launcher_update({.version = "0.2.0",
                                .notes = std::nullopt,
                                .file = program,
                                .signature = key.sign(dir / "korvane-0.2.0", update_trusted_comment("0.2.0"))});
  // The equal version and a higher one must both be told there is nothing, so an offer never leads
  // to a reinstall or a downgrade.
  for (const char* current : {"0.2.0", "0.3.0"}) {
    auto current_one = updater(current)->check(settings);
    ASSERT_TRUE(current_one) << current_one.error();
    EXPECT_EQ(*current_one, std::nullopt) << current;
  }
  auto up = updater("0.1.0");
  auto offered = up->check(settings);
  ASSERT_TRUE(offered && *offered) << (offered ? "no update" : offered.error());
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, std::nullopt);
  EXPECT_EQ((*offered)->url, fake.base_url() + "/v1/launcher/files/0.2.0/korvane");
  auto bytes = up->download(**offered, {});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), program);
  ASSERT_TRUE(up->install(**offered, *bytes, false));
  EXPECT_EQ(read_file_text(dir / "korvane"), program);

  const auto asked = fake.requests("/v1/launcher/update/");
  // Four checks so far, in the order 0.1.0, 0.2.0, 0.3.0 and 0.1.0 again. The first came before
  // publication and got 204, the last got the offer with 200; the download is logged under another
  // path and counted separately.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].path, "/v1/launcher/update/linux/x86_64/0.1.0");
  EXPECT_EQ(asked[0].status, 204);
  EXPECT_EQ(asked[3].status, 200);
  EXPECT_EQ(fake.count("/v1/launcher/files/"), 1u);

  // Any other target or processor has nothing.
  httplib::SSLClient client("127.0.0.1", fake.port());
  // The service's certificate comes from the test authority, which the system does not know, so
  // this client has to be given ca.pem as well.
  client.set_ca_cert_path((dir / "ca.pem").c_str());
  for (const char* path : {"/v1/launcher/update/windows/x86_64/0.1.0", "/v1/launcher/update/linux/aarch64/0.1.0"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 204) << path;
  }
  // A version that cannot be read is a bad request, not the 204 that stands for "no update".
  auto bad = client.Get("/v1/launcher/update/linux/x86_64/zero");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  fake.withdraw_launcher_update();
  // This updater still claims 0.1.0 although the file was replaced, so the empty answer comes from
  // the withdrawal and not from being up to date.
  auto withdrawn = up->check(settings);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(*withdrawn, std::nullopt);
}

}  // namespace
}  // namespace korvane::tools
