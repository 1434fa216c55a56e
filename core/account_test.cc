/*
 * Runs the launcher's account operations against a fake service and checks where their effects
 * show: the returned result, the account state and its events, the requests and records at the
 * service, and the files in the data folder. All tests but the TLS one share a fixture that opens
 * a launcher on an empty scratch folder. Counting events empties the receiver, so a count covers
 * only the time since the previous count. A test that revokes or bans at the service must then
 * make a launcher call, since the launcher learns of it only from an answer.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "core/device_key.h"
#include "proto/codes.h"
#include "core/launcher.h"
#include "platform/scratch_dir.h"
#include "platform/test_ca.h"
#include "proto/atomic_file.h"
#include "tools/fake_service.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;


// A launcher on a fresh data folder against a fake service on loopback,
// with a receiver that sees every event from the start.
class Account : public ::testing::Test {
 protected:
  // The service has to run before reopen, which copies its base URL into the launcher's
  // configuration.
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    reopen();
  }

  // Acts as a restart of the launcher: the scratch folder outlives the old instance, so device.key
  // and the cached profile are found again. The receiver and the old launcher are dropped before
  // the new one opens on the same folder. A failed ASSERT here leaves only this helper, not the
  // test that called it.
  void reopen() {
    events_.reset();
    launcher_.reset();
    LauncherConfig config;
    config.service = service_.base_url();
    config.data_dir = dir_ / "data";
    config.library_dir = dir_ / "library";
    auto opened = Launcher::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    launcher_ = std::move(*opened);
    events_.emplace(launcher_->subscribe());
  }

  fs::path data() const { return dir_ / "data"; }
  std::string key_file() const { return read_file_text(data() / "device.key"); }

  // Account events received since the last call.
  int account_events() {
    // Other kinds of event are taken out and dropped too. A call whose result is ignored therefore
    // resets the count before the step under test.
    int count = 0;
    while (auto event = events_->try_receive()) {
      if (event->is<LauncherEvent::Account>()) ++count;
    }
    return count;
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. After a failure the
  // caller goes on with an empty Profile, so its later checks fail as well.
  Profile register_ada() {
    auto profile = launcher_->register_profile(service_.add_invite(), "ada");
    EXPECT_TRUE(profile) << profile.error().display();
    return profile.value_or(Profile{});
  }

  // Falls back to the display text for an error that did not come from the service, so a failed
  // comparison shows what really happened.
  static std::string service_error(const CoreError& error) {
    const auto* service = error.as<CoreError::Service>();
    return service ? service->error : error.display();
  }

  // Members are destroyed in reverse order: the receiver, then the launcher, then the folder and
  // the service they work with. Keep this order when adding members.
  tools::FakeService service_;
  ScratchDir dir_;
  std::shared_ptr<Launcher> launcher_;
  std::optional<Launcher::EventReceiver> events_;
};

TEST_F(Account, RegisterWithAnInviteThenMe) {
  std::string key_before = key_file();
  Profile profile = register_ada();
  EXPECT_EQ(profile.username, "ada");
  auto account = launcher_->account();
  ASSERT_TRUE(account.is<AccountState::SignedIn>());
  EXPECT_EQ(account.as<AccountState::SignedIn>()->profile.uid, profile.uid);
  // Registration makes two calls, the join and then me, but only the save_profile after me sets
  // the account, hence one event.
  EXPECT_EQ(account_events(), 1);

  auto device = service_.device_by_key(launcher_->api()->public_key());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->uid, profile.uid);
  EXPECT_EQ(device->name, device_name());
  EXPECT_EQ(key_file(), key_before) << "a key that was never rejected is not rewritten";

  // Every successful read rewrites the cache, changed or not.
  fs::remove(data() / "cache" / "profile.json");
  auto me = launcher_->me();
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->profile.uid, profile.uid);
  EXPECT_EQ(me->devices.size(), 1u);
  EXPECT_EQ(account_events(), 0) << "the same profile again is no change";
  EXPECT_TRUE(fs::exists(data() / "cache" / "profile.json"));

  // The cache lets the next start begin signed in.
  reopen();
  EXPECT_TRUE(launcher_->account().is<AccountState::SignedIn>());
}

TEST_F(Account, UnknownDeviceHasNoProfile) {
  auto me = launcher_->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(service_error(me.error()), "unknown_device");
  EXPECT_TRUE(launcher_->account().is<AccountState::NoProfile>());
  // An unknown key is still usable. With rejected_key unset, fresh_api answers a null pointer and
  // a later registration runs on the present key.
  EXPECT_FALSE(launcher_->lock_state()->rejected_key);
  EXPECT_EQ(account_events(), 1);

  // refresh_account turns this rejection into a success that carries the state, while me above
  // passes the same answer on as an error.
  auto state = launcher_->refresh_account();
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(state->is<AccountState::NoProfile>());
  EXPECT_EQ(account_events(), 0);
}

TEST_F(Account, BannedDeviceAnswersBannedWithOneEvent) {
  Profile profile = register_ada();
  account_events();
  service_.ban(profile.uid);

  for (int round = 0; round < 2; ++round) {
    auto state = launcher_->refresh_account();
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_TRUE(state->is<AccountState::Banned>());
    // Round 0 goes from SignedIn to Banned and publishes. Round 1 sets Banned over Banned, which
    // same_account takes as equal, so nothing is sent.
    EXPECT_EQ(account_events(), round == 0 ? 1 : 0) << "round " << round;
  }
  EXPECT_EQ(launcher_->lock_state()->rejected_key, launcher_->api()->public_key());
  auto me = launcher_->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(service_error(me.error()), "banned");
}

TEST_F(Account, RemovedDeviceRegistersWithAFreshKey) {
  Profile first = register_ada();
  std::string old_key = launcher_->api()->public_key();
  std::string old_file = key_file();
  service_.revoke_device(service_.device_by_key(old_key)->id);

  // Without this call rejected_key would stay empty, and the registration below would run on the
  // revoked key instead of a fresh one.
  auto state = launcher_->refresh_account();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is<AccountState::Removed>());
  EXPECT_EQ(launcher_->lock_state()->rejected_key, old_key);

  // Since rejected_key equals the current key, fresh_api builds a client with a new key and the
  // join runs on it. Once the service accepts, adopt_api writes device.key, moves key and session
  // into the shared client and clears rejected_key. The checks below follow these steps.
  auto second = launcher_->register_profile(service_.add_invite(), "grace");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->username, "grace");
  EXPECT_NE(second->uid, first.uid);

  std::string new_key = launcher_->api()->public_key();
  EXPECT_NE(new_key, old_key);
  EXPECT_NE(key_file(), old_file);
  auto stored = load_device_key(data() / "device.key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->public_key_text(), new_key) << "device.key holds the adopted key";
  EXPECT_FALSE(fs::exists(data() / "device.key.new"));
  auto device = service_.device_by_key(new_key);
  ASSERT_TRUE(device) << "the service knows the new key";
  EXPECT_EQ(device->uid, second->uid);
  // Cleared on adoption, so that the next join keeps using the new key.
  EXPECT_FALSE(launcher_->lock_state()->rejected_key);
  EXPECT_TRUE(launcher_->account().is<AccountState::SignedIn>());
}

// The fresh client of a rejected key speaks to the service as the shared
// one does: over TLS with the authority the launcher was configured with.
TEST(AccountOverTls, ARemovedDeviceRegistersAgainThroughTheLaunchersAuthority) {
  auto tls = make_test_tls();
  ASSERT_TRUE(tls) << tls.error();
  tools::FakeService service{tools::FakeServiceOptions{.tls = tools::TlsIdentity{tls->cert_pem, tls->key_pem}}};
  ASSERT_TRUE(service.start());
  ScratchDir dir;
  write_file_text(dir.path() / "ca.pem", tls->ca_pem);
  LauncherConfig config;
  config.service = service.base_url();
  config.data_dir = dir.path() / "data";
  config.library_dir = dir.path() / "library";
  // This setting has to reach both clients: the one made by open and the one fresh_api creates
  // from the same config_.http. If the second were built without it, the first registration would
  // pass and the second would fail on the certificate.
  config.http.extra_ca_file = (dir.path() / "ca.pem").string();
  auto launcher = Launcher::open(std::move(config));
  ASSERT_TRUE(launcher) << launcher.error().display();
  ASSERT_TRUE((*launcher)->register_profile(service.add_invite(), "ada"));
  service.revoke_device(service.device_by_key((*launcher)->api()->public_key())->id);
  ASSERT_TRUE((*launcher)->refresh_account());
  // Makes sure the next registration really takes the path with a fresh client; otherwise the test
  // would pass without trying it.
  ASSERT_TRUE((*launcher)->lock_state()->rejected_key);

  auto again = (*launcher)->register_profile(service.add_invite(), "grace");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->username, "grace");
}

TEST_F(Account, AFreshKeyThatCannotBeStoredIsDropped) {
  register_ada();
  const std::string old_key = launcher_->api()->public_key();
  service_.revoke_device(service_.device_by_key(old_key)->id);
  ASSERT_TRUE(launcher_->refresh_account());
  // Taken after the refresh, so that it is the session the shared client holds just before the
  // failing joins.
  const auto old_session = launcher_->api()->session();
  // A non-empty folder where device.key belongs: the replacement cannot be renamed over it.
  fs::remove(data() / "device.key");
  fs::create_directories(data() / "device.key" / "blocker");

  std::vector<std::string> tried;
  // The service accepts each join and only the local write fails, so the first attempt leaves a
  // profile behind. The second therefore needs its own invite and name: grace0, then grace1.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Empties the request log so that at(0) below is the request of this attempt.
    service_.clear_log();
    auto joined = launcher_->register_profile(service_.add_invite(), "grace" + std::to_string(attempt));
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is<CoreError::Io>()) << joined.error().display();
    tried.push_back(nlohmann::json::parse(service_.requests("/v1/profiles").at(0).body).at("public_key"));
    EXPECT_TRUE(service_.device_by_key(tried.back())) << "the service accepted the fresh key";
    // adopt_api writes the file first and returns on failure, before it touches the shared client.
    // Key, session and rejected_key thus stay as they were, and the rejected_key that remains
    // makes the next attempt generate another key.
    EXPECT_EQ(launcher_->api()->public_key(), old_key);
    EXPECT_EQ(launcher_->api()->session(), old_session);
    EXPECT_EQ(launcher_->lock_state()->rejected_key, old_key);
  }
  EXPECT_NE(tried[0], old_key);
  EXPECT_NE(tried[1], tried[0]) << "each attempt makes its own key";
}

TEST_F(Account, ARefusedRecoveryRejectsTheSharedKeyNotTheFreshOne) {
  Profile profile = register_ada();
  const std::string old_key = launcher_->api()->public_key();
  const std::string old_file = key_file();
  service_.revoke_device(service_.device_by_key(old_key)->id);
  ASSERT_TRUE(launcher_->refresh_account());
  service_.add_fault("/v1/devices/recover", tools::Fault{.status = 403, .error = "banned", .message = "no"});

  auto joined = launcher_->redeem(service_.add_code(CodeKind::Recover, profile.uid));
  ASSERT_FALSE(joined);
  EXPECT_EQ(service_error(joined.error()), "banned");
  auto sent = nlohmann::json::parse(service_.requests("/v1/devices/recover").at(0).body);
  EXPECT_NE(sent.at("public_key"), old_key) << "the join ran on a fresh key";
  EXPECT_TRUE(launcher_->account().is<AccountState::Banned>());
  // The refusal is booked on the shared client's key although the request carried the fresh one.
  // That keeps rejected_key equal to the current key, so another try again starts with a fresh
  // key.
  EXPECT_EQ(launcher_->lock_state()->rejected_key, old_key);
  EXPECT_EQ(launcher_->api()->public_key(), old_key);
  EXPECT_EQ(key_file(), old_file);
}

TEST_F(Account, RedeemChoosesRecoverOnlyForARecoveryCode) {
  struct Case {
    std::string text;
    std::string path;
  };
  // Only text that parses as a recovery code goes to recover. Other kinds go to link, and so does
  // text that does not parse at all, which leaves the refusal to the service.
  const Case cases[] = {
      {"rec abcd efgh", "/v1/devices/recover"},
      {"LNK-ABCD-EFGH", "/v1/devices/link"},
      {"KRV-ABCD-EFGH", "/v1/devices/link"},
      {"not a code", "/v1/devices/link"},
  };
  for (const auto& c : cases) {
    service_.clear_log();
    auto profile = launcher_->redeem(c.text);
    EXPECT_FALSE(profile) << c.text << ": no such code";
    auto sent = service_.requests("/v1/devices/", "POST");
    // One request exactly: a failed join returns before the follow-up me.
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].path, c.path) << c.text;
    EXPECT_EQ(nlohmann::json::parse(sent[0].body).at("code"), c.text) << "sent as typed";
  }
}

TEST_F(Account, RecoveryCodeTypedLooselyJoinsItsProfile) {
  std::string uid = service_.add_profile("lin");
  std::string code = service_.add_code(CodeKind::Recover, uid);  // "REC-XXXX-XXXX"
  std::string typed = code;
  // Turns a code such as REC-AB12-CD34 into "rec ab12 cd34". The cast to unsigned char is needed
  // because tolower is undefined for negative values.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) {
    return c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  auto profile = launcher_->redeem(typed);
  ASSERT_TRUE(profile) << profile.error().display();
  EXPECT_EQ(profile->uid, uid);
  EXPECT_TRUE(launcher_->account().is<AccountState::SignedIn>());
}

TEST_F(Account, UnwritableCacheDoesNotFailMe) {
  std::string uid = service_.add_profile("ada");
  // Adding the device at the service directly lets me succeed without a registration, which would
  // already have written the profile cache.
  service_.add_device(uid, launcher_->api()->public_key(), "box");
  // A file where the cache folder belongs: profile.json cannot be made,
  // whoever runs the test.
  ASSERT_TRUE(write_atomically(data() / "cache", "in the way"));
  // save_profile ignores the result of the cache write and sets the account regardless.
  auto me = launcher_->me();
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_TRUE(launcher_->account().is<AccountState::SignedIn>());
  EXPECT_EQ(account_events(), 1);
}

TEST_F(Account, OnlyARealChangePublishes) {
  Profile ada{"u1", "ada", ""};
  Profile ada_picture{"u1", "ada", "p1"};
  struct Step {
    AccountState next;
    int events;
  };
  // Each step is compared with the state the step before it left, so the order is part of the
  // test. Signed-in states differ by uid, username or picture: "" to "p1" counts as a change. The
  // others differ only by kind.
  const Step steps[] = {
      {AccountState(AccountState::NoProfile{}), 1},         // from unknown
      {AccountState(AccountState::NoProfile{}), 0},
      {AccountState(AccountState::SignedIn{ada}), 1},
      {AccountState(AccountState::SignedIn{ada}), 0},
      {AccountState(AccountState::SignedIn{ada_picture}), 1},
      {AccountState(AccountState::Banned{}), 1},
      {AccountState(AccountState::Banned{}), 0},
      {AccountState(AccountState::Removed{}), 1},
  };
  int index = 0;
  for (const auto& step : steps) {
    launcher_->set_account(step.next);
    EXPECT_EQ(account_events(), step.events) << "step " << index++;
  }
}

TEST_F(Account, RejectionsOfAReplacedKeyOrOtherCodesChangeNothing) {
  std::string key = launcher_->api()->public_key();
  // Four answers that must be ignored, each for its own reason: a key that is not the current one,
  // a code in other letter case, a code that is no rejection, and an error that is not from the
  // service.
  launcher_->check_rejection("another key", CoreError::Service{401, "device_revoked", "gone"});
  launcher_->check_rejection(key, CoreError::Service{403, "Banned", "case matters"});
  launcher_->check_rejection(key, CoreError::Service{401, "unauthorized", "x"});
  launcher_->check_rejection(key, CoreError::Offline{"down"});
  EXPECT_TRUE(launcher_->account().is<AccountState::Unknown>());
  EXPECT_FALSE(launcher_->lock_state()->rejected_key);
  EXPECT_EQ(account_events(), 0);

  // The key is captured before the call: a refusal of a key replaced
  // meanwhile is the caller's error and nothing more.
  auto replaced = launcher_->guarded([&] {
    launcher_->api()->set_device_key(DeviceKey::generate());
    return launcher_->api()->me();
  });
  ASSERT_FALSE(replaced);
  EXPECT_EQ(service_error(replaced.error()), "unknown_device");
  EXPECT_TRUE(launcher_->account().is<AccountState::Unknown>());
  EXPECT_EQ(account_events(), 0);

  // Read again, because the guarded call above replaced the key and check_rejection ignores any
  // but the current one.
  key = launcher_->api()->public_key();
  launcher_->lock_state()->rejected_key = "older";
  launcher_->check_rejection(key, CoreError::Service{404, "unknown_device", "?"});
  EXPECT_TRUE(launcher_->account().is<AccountState::NoProfile>());
  EXPECT_EQ(launcher_->lock_state()->rejected_key, "older") << "unknown_device keeps it";
}

TEST_F(Account, ProfileAndDeviceOperations) {
  Profile profile = register_ada();
  account_events();

  auto refused = launcher_->rename(" ada ");
  ASSERT_FALSE(refused);
  auto body = nlohmann::json::parse(service_.requests("/v1/me", "PATCH").back().body);
  EXPECT_EQ(body.at("username"), " ada ") << "sent as given; the service judges it";
  // rename fills in only the username; the field left unset goes out as null.
  EXPECT_TRUE(body.at("device_name").is_null());

  auto renamed = launcher_->rename("ada_l");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(service_.profile(profile.uid)->username, "ada_l");
  EXPECT_EQ(launcher_->account().as<AccountState::SignedIn>()->profile.username, "ada_l");
  EXPECT_EQ(account_events(), 1);

  auto device_renamed = launcher_->rename_device("studio");
  ASSERT_TRUE(device_renamed) << device_renamed.error().display();
  body = nlohmann::json::parse(service_.requests("/v1/me", "PATCH").back().body);
  EXPECT_TRUE(body.at("username").is_null());
  EXPECT_EQ(body.at("device_name"), "studio");
  EXPECT_EQ(service_.device_by_key(launcher_->api()->public_key())->name, "studio");
  // The profile is saved again, but a device name is not part of what same_account compares, so no
  // event follows.
  EXPECT_EQ(account_events(), 0);

  auto empty = launcher_->set_picture({});
  ASSERT_FALSE(empty) << "the service judges the image";
  auto put = service_.requests("/v1/me/picture", "PUT").back();
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(put.content_type(), std::nullopt);
  // No limit of the launcher's own: the service's limit (1 MiB) refuses it.
  auto large = launcher_->set_picture(std::vector<uint8_t>(size_t{3} << 20, 0x42));
  ASSERT_FALSE(large);
  EXPECT_EQ(service_error(large.error()), "too_large");
  put = service_.requests("/v1/me/picture", "PUT").back();
  // The whole 3 MiB body arrived, so the refusal came from the service and not from a check before
  // sending.
  EXPECT_EQ(put.body.size(), size_t{3} << 20);
  EXPECT_EQ(put.header("Expect"), std::nullopt);

  auto pictured = launcher_->set_picture(
      [] {
        std::string png = tools::make_png(64, 64, 200, 10, 10);
        return std::vector<uint8_t>(png.begin(), png.end());
      }());
  ASSERT_TRUE(pictured) << pictured.error().display();
  EXPECT_FALSE(pictured->profile.picture.empty());
  EXPECT_EQ(launcher_->account().as<AccountState::SignedIn>()->profile.picture, pictured->profile.picture);
  // set_picture reads the profile again after the upload, and the picture going from empty to set
  // is the one change.
  EXPECT_EQ(account_events(), 1);

  auto cleared = launcher_->clear_picture();
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_TRUE(cleared->profile.picture.empty());
  EXPECT_EQ(account_events(), 1);

  auto code = launcher_->create_link_code();
  ASSERT_TRUE(code) << code.error().display();
  auto issued = service_.code(code->code);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->kind, CodeKind::Link);
  // Issuing a code does not read the profile afterwards, so the account is not set at all.
  EXPECT_EQ(account_events(), 0);

  int64_t other = service_.add_device(profile.uid, "other-key", "laptop");
  auto before = launcher_->me();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->devices.size(), 2u);
  auto removed = launcher_->remove_device(other);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(service_.requests("/v1/me/devices/" + std::to_string(other), "DELETE").size(), 1u);
}

TEST_F(Account, ChangesSucceedOnAnySuccessAndFailWithTheirFollowUpMe) {
  Profile profile = register_ada();
  int64_t other = service_.add_device(profile.uid, "other-key", "laptop");
  account_events();

  // The answer body of a deletion is not read.
  service_.add_fault(tools::FaultRule{"/v1/me/picture", false, "DELETE", {.status = 200, .body = "<html>"}});
  // The rule's path stops before the device id, so it has to match as a prefix. Status 202 with a
  // body that is not JSON must count as success just like 200.
  service_.add_fault(tools::FaultRule{"/v1/me/devices/", true, "DELETE", {.status = 202, .body = "x"}});
  service_.clear_log();
  ASSERT_TRUE(launcher_->clear_picture());
  ASSERT_TRUE(launcher_->remove_device(other));
  EXPECT_EQ(service_.count("/v1/me", "GET"), 2u) << "each change reads the profile again";

  // The change is done, but the profile cannot be read afterwards.
  service_.add_fault(tools::FaultRule{"/v1/me", false, "GET", {.status = 503}});
  // Kept to show that a failed read leaves the cached file as it was.
  const std::string cached = read_file_text(data() / "cache" / "profile.json");
  auto cleared = launcher_->clear_picture();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().is<CoreError::Offline>());
  auto removed = launcher_->remove_device(other);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is<CoreError::Offline>());
  // Offline is not one of the three rejections refresh_account absorbs, so it comes back as an
  // error.
  auto refreshed = launcher_->refresh_account();
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().is<CoreError::Offline>());
  // save_profile runs only after a successful read, so the user stays signed in with the last
  // known profile while the service is down.
  EXPECT_EQ(launcher_->account().as<AccountState::SignedIn>()->profile.uid, profile.uid);
  EXPECT_EQ(read_file_text(data() / "cache" / "profile.json"), cached);
  EXPECT_EQ(account_events(), 0);
}

}  // namespace
}  // namespace korvane
