// Self-update end to end through the command harness: a portable install
// (a program file of its own), the fake service over HTTPS offering a
// launcher update signed with a minisign key made for the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/harness_fixture.h"
#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "platform/test_minisign.h"
#include "tools/fake_service.h"

namespace korvane::app {
namespace {

using testing::Harness;
using testing::Json;
using namespace std::chrono_literals;

constexpr const char* kOldProgram = "#!/bin/sh\necho old korvane\n";
constexpr const char* kNewProgram = "#!/bin/sh\necho new korvane 0.2.0\n";

// Gives each test a scratch install, a TLS identity, a signing key and a fake service. A test
// arranges what the service offers, then calls start(), whose harness checks for updates by
// itself, and judges the outcome by the events sent and by what lies in the bin folder.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity is made in a member initializer, which cannot assert. On failure the service
    // was built with empty certificate texts, so this must stop the test before service.start().
    ASSERT_TRUE(tls) << tls.error();
    ASSERT_TRUE(key.ok());
    write_file_text(dir / "ca.pem", tls->ca_pem);
    std::filesystem::create_directories(dir / "bin");
    write_file_text(program(), kOldProgram);
    ASSERT_TRUE(service.start());
  }
  std::filesystem::path program() const { return dir / "bin" / "korvane"; }
  std::filesystem::path data() const { return dir / "data"; }

  // Publishes kNewProgram as `version`, signed with a trusted comment
  // naming `signed_version`.
  void offer(const std::string& version, const std::string& signed_version, std::string file = kNewProgram) {
    // The signature is made over this file while the service serves the string, so both must hold
    // the same bytes. Passing different versions gives a valid signature whose trusted comment
    // contradicts the offer.
    write_file_text(dir / "new", file);
    const std::string signature = key.sign(dir / "new", update_trusted_comment(signed_version));
    // A fatal assertion returns from this helper only: the calling test goes on, with nothing
    // published.
    ASSERT_FALSE(signature.empty());
    service.publish_launcher_update({version, "Faster installs.", file, signature});
  }

  // The default period is 3600000 ms, one hour, so a test sees just the check made at start unless
  // it asks for another.
  std::unique_ptr<Harness> start(std::string period_ms = "3600000", std::string service_url = {}) {
    auto h = std::make_unique<Harness>(
        std::vector<std::string>{"--program-file", program().string(), "--extra-ca",
                                 (dir / "ca.pem").string(), "--update-period-ms", period_ms, "--with-tray"},
        std::map<std::string, std::optional<std::string>>{
            {"KORVANE_DATA_DIR", dir.path().string()},
            {"KORVANE_SERVICE", service_url.empty() ? service.base_url() : service_url},
            {"KORVANE_PUBLISH_KEYS", service.publisher_key().public_key_text()},
            {"KORVANE_UPDATER_KEY", key.public_key_text()},
            {"XDG_CONFIG_HOME", (dir / "config").string()}});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(h->started());
    return h;
  }
  static bool update_event(const Json& j, const std::string& state) {
    // The event name is tested first, so the payload is looked up only in lines that are update
    // events.
    return j.value("event", "") == "update" && j["payload"]["state"] == state;
  }
  std::vector<Json> update_events(Harness& h) {
    std::vector<Json> out;
    for (const auto& j : h.lines()) {
      if (j.value("event", "") == "update") out.push_back(j["payload"]);
    }
    return out;
  }
  bool no_temporary_left() const {
    // The iterator lists dot files too, so a leftover write probe or half-installed file counts as
    // well.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "bin")) {
      if (entry.path() != program()) return false;
    }
    return true;
  }

  // The order of these members matters: key is built from dir and service from tls, and members
  // are initialized in the order declared.
  ScratchDir dir;
  std::expected<TestTls, std::string> tls = make_test_tls();
  MinisignKey key{dir / ""};
  tools::FakeService service{tools::FakeServiceOptions{
      .tls = tools::TlsIdentity{tls ? tls->cert_pem : "", tls ? tls->key_pem : ""}}};
};

TEST_F(SelfUpdateTest, AGoodUpdateIsDownloadedKeptAndInstalledForARestart) {
  offer("0.2.0", "0.2.0");
  auto h = start();
  ASSERT_TRUE(h->wait_for([](const Json& j) { return update_event(j, "ready"); }));
  auto events = update_events(*h);
  // The shortest good run has three events: checking, downloading with 0 bytes done, and ready.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"state", "checking"}}));
  EXPECT_EQ(events[1], (Json{{"state", "downloading"}, {"version", "0.2.0"}, {"done", 0}, {"total", nullptr}}));
  EXPECT_EQ(events.back(), (Json{{"state", "ready"}, {"version", "0.2.0"}, {"notes", "Faster installs."}}));
  // Covers the progress events between the first downloading and the last event; with exactly
  // three events it runs no pass.
  for (size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["state"], "downloading");

  // With an update pending, check answers the stored status without going to the service, so the
  // request count must stay the same.
  const size_t asked = service.count("/v1/launcher/update/");
  auto again = h->reply(h->command("check_update"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], events.back());
  EXPECT_EQ(service.count("/v1/launcher/update/"), asked);
  EXPECT_EQ(read_file_text(program()), kOldProgram);

  const int restart = h->command("restart_to_update");
  EXPECT_TRUE(h->wait_for([](const Json& j) { return j.value("shell", "") == "restart"; }));
  EXPECT_EQ(h->wait_exit(), 0);
  // A restart that goes ahead ends the process instead of answering. The lines are searched after
  // wait_exit, when no late reply can still arrive.
  for (const auto& line : h->all_lines()) {
    EXPECT_FALSE(line.contains("id") && line["id"] == restart) << line.dump();
  }
  EXPECT_EQ(read_file_text(program()), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The new file must be executable, or the
  // relaunch could not start it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(data() / "show-on-start"));
  EXPECT_TRUE(no_temporary_left());
}

// Here the install happens on exit, so unlike the restart test it must leave no show-on-start
// marker.
TEST_F(SelfUpdateTest, QuittingFromTheTrayInstallsAPendingUpdateWithoutARestart) {
  offer("0.2.0", "0.2.0");
  auto h = start();
  ASSERT_TRUE(h->wait_for([](const Json& j) { return update_event(j, "ready"); }));
  h->send(R"({"tray":"quit"})");
  EXPECT_EQ(h->wait_exit(), 0);
  EXPECT_EQ(read_file_text(program()), kNewProgram);
  EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
  for (const auto& line : h->all_lines()) EXPECT_NE(line.value("shell", ""), "restart");
}

TEST_F(SelfUpdateTest, ARefusedUpdateEndsFailedAndLeavesTheProgramAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"forged", [&] {
         // The key and the signed version are right, but the signature covers another file's
         // contents, so only the comparison with the bytes can refuse it.
         offer("0.2.0", "0.2.0");
         write_file_text(dir / "other", "#!/bin/sh\necho something else\n");
         service.publish_launcher_update(
             {"0.2.0", std::nullopt, kNewProgram, key.sign(dir / "other", update_trusted_comment("0.2.0"))});
       }},
      {"another key", [&] {
         // Contents and signed version match the offer; the signing key alone differs from the one
         // given to the harness.
         MinisignKey other(dir / "other-key");
         write_file_text(dir / "new", kNewProgram);
         service.publish_launcher_update(
             {"0.2.0", std::nullopt, kNewProgram, other.sign(dir / "new", update_trusted_comment("0.2.0"))});
       }},
      {"another version signed", [&] { offer("0.2.0", "0.3.0"); }},
      {"no version signed", [&] {
         // The signature itself is valid, but its trusted comment names no version, which must be
         // refused too.
         write_file_text(dir / "new", kNewProgram);
         service.publish_launcher_update(
             {"0.2.0", std::nullopt, kNewProgram, key.sign(dir / "new", "timestamp:1\tfile:korvane")});
       }},
      {"truncated", [&] {
         offer("0.2.0", "0.2.0");
         write_file_text(dir / "new", kNewProgram);
         // The first 10 characters are just the "#!/bin/sh" line with its newline, while the
         // signature covers the whole program.
         service.publish_launcher_update({"0.2.0", std::nullopt, std::string(kNewProgram).substr(0, 10),
                                          key.sign(dir / "new", update_trusted_comment("0.2.0"))});
       }},
      {"500", [&] {
         // A good update stands behind the fault, so the failure can come only from the 500.
         offer("0.2.0", "0.2.0");
         service.add_fault("/v1/launcher/", {.status = 500, .times = -1});
       }},
      {"unreadable", [&] {
         // The status is a success and the JSON breaks off, so it is the parsing that has to fail.
         service.add_fault("/v1/launcher/update/", {.status = 200, .body = "{\"version\":", .times = -1});
       }},
  };
  for (const auto& c : cases) {
    // The service and the program file are shared by all cases. Faults and offers are cleared
    // before arranging, or one case's fault would decide the next one's result.
    service.clear_faults();
    service.withdraw_launcher_update();
    c.arrange();
    auto h = start();
    auto failed = h->wait_for([](const Json& j) { return update_event(j, "failed"); });
    ASSERT_TRUE(failed) << c.name;
    EXPECT_FALSE((*failed)["payload"]["message"].get<std::string>().empty()) << c.name;
    // Nothing was stored as pending, so install returns false before it writes the marker. The
    // command then answers null and the process keeps running until its input is closed.
    auto restart = h->reply(h->command("restart_to_update"));
    ASSERT_TRUE(restart);
    EXPECT_EQ((*restart)["ok"], nullptr) << c.name;
    h->close_input();
    EXPECT_EQ(h->wait_exit(), 0);
    EXPECT_EQ(read_file_text(program()), kOldProgram) << c.name;
    EXPECT_TRUE(no_temporary_left()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start")) << c.name;
  }
}

TEST_F(SelfUpdateTest, APlainHttpServiceFailsEveryCheck) {
  tools::FakeService plain;
  ASSERT_TRUE(plain.start());
  auto h = start("3600000", plain.base_url());
  auto failed = h->wait_for([](const Json& j) { return update_event(j, "failed"); });
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["payload"]["message"].get<std::string>().find("https"), std::string::npos)
      << failed->dump();
}

TEST_F(SelfUpdateTest, TheLoopChecksAgainAfterItsPeriod) {
  auto h = start("200");
  int checks = 0;
  // The counter rises only on a "current" event, as && skips it otherwise. Nothing is offered, so
  // the second such event proves a second check.
  ASSERT_TRUE(h->wait_for([&](const Json& j) { return update_event(j, "current") && ++checks == 2; }));
  // At least 2, not exactly 2: with a 200 ms period a third check may already have asked.
  EXPECT_GE(service.count("/v1/launcher/update/"), 2u);
}

}  // namespace
}  // namespace korvane::app
