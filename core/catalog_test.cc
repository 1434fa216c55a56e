/*
 * Drives the launcher's catalog refresh, its retry delay and its background loop against a fake
 * service with one published game. The tests call refresh_catalog() directly and then compare
 * three traces of it: the requests the service recorded, the events the launcher published, and
 * the state and cache file left behind. Settings are changed through config() before the launcher
 * is opened. Faults added to the service decide whether a refresh sees an unreachable service, an
 * error answer or a good one.
 */
#include <gtest/gtest.h>

#include "core/launcher_fixture.h"

namespace korvane::testing {
namespace {

class CatalogTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    service.put_game(tools::FakeGame{.id = "alpha",
                                     .title = "Alpha",
                                     .builds = {{"linux-x86_64", {"1.0", 7, "v1/builds/alpha"}}}});
  }
  // Opens with a registered device, so requests can log in. The launcher's own account state still
  // starts as unknown and is learned from the first catalog answer.
  void open_signed_in() {
    register_device();
    open();
  }
  // Makes the next `times` catalog requests fail to reach the service (a
  // gateway that finds it down).
  void unreachable(int times) {
    tools::Fault cut;
    // Api::send() reports a 503 as Offline, whereas a 500 with its own error would count as an
    // answer of the service.
    cut.status = 503;
    cut.times = times;
    service.add_fault("/v1/catalog", cut);
  }
  std::filesystem::path cache() const { return data() / "cache" / "catalog.json"; }
};

TEST_F(CatalogTest, ANewCatalogIsCachedThenItsTagAsked) {
  service.set_catalog_etag("v1");
  open_signed_in();
  auto fresh = launcher->refresh_catalog();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(wait_for_event("catalog").has_value(), true);
  ASSERT_TRUE(launcher->catalog());
  EXPECT_EQ(launcher->catalog()->games.at(0).id, "alpha");
  EXPECT_EQ(launcher->lock_state()->etag, "v1");
  const std::string cached = read_file_text(cache());
  // Pins the layout of the file as well: indented, with the tag before the catalog.
  EXPECT_TRUE(cached.starts_with("{\n  \"etag\": \"v1\",\n  \"catalog\": {")) << cached;

  auto same = launcher->refresh_catalog();
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_FALSE(*same);
  auto asked = service.requests("/v1/catalog");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].if_none_match(), std::nullopt);
  EXPECT_EQ(asked[1].if_none_match(), "v1");
  EXPECT_EQ(asked[1].status, 304);
  EXPECT_EQ(read_file_text(cache()), cached);
  EXPECT_TRUE(event_tags().empty());

  // The cache is what the next start begins with.
  close();
  open();
  // No refresh has been called since reopening, so the tag and the catalog come from the cache
  // file.
  EXPECT_EQ(launcher->lock_state()->etag, "v1");
  EXPECT_TRUE(launcher->catalog());
}

TEST_F(CatalogTest, ACatalogWithoutATagIsAskedForWholeNextTime) {
  service.set_catalog_etag("");
  open_signed_in();
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(launcher->lock_state()->etag, std::nullopt);
  auto again = launcher->refresh_catalog();
  ASSERT_TRUE(again);
  // With no tag kept, the second request carries no If-None-Match and the same catalog counts as
  // new again.
  EXPECT_TRUE(*again);
  for (const auto& request : service.requests("/v1/catalog")) {
    EXPECT_EQ(request.if_none_match(), std::nullopt);
  }
}

TEST_F(CatalogTest, OfflineRefreshesThenAnAnswerPublishOfflineThenOnline) {
  // The loop's own refreshes stay out of the way.
  config().retry_delay = 1h;
  config().retry_max_delay = 3h;
  open_signed_in();
  unreachable(3);
  std::vector<Duration> delays;
  for (int i = 0; i < 3; ++i) {
    auto refused = launcher->refresh_catalog();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CoreError::Offline>()) << refused.error().display();
    delays.push_back(launcher->catalog_delay());
  }
  // The third failure doubles twice, 1h to 2h to 4h, and is then cut to the 3h cap.
  EXPECT_EQ(delays, (std::vector<Duration>{1h, 2h, 3h}));
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(launcher->catalog_delay(), Duration(1h));  // the interval again
  // The first answer also brings the account state (unknown until now).
  EXPECT_EQ(event_tags(), (std::vector<std::string>{"offline", "offline", "offline", "account",
                                                    "online", "catalog"}));
}

// A 500 resets the failure count, yet the refresh returns its error before the point where online
// is published.
TEST_F(CatalogTest, AServiceErrorEndsTheOfflineStateWithoutOnline) {
  // An offline refresh wakes the loop, which then waits for the retry delay. An hour keeps it from
  // refreshing during the test and adding events of its own.
  config().retry_delay = 1h;
  config().retry_max_delay = 1h;
  open_signed_in();
  unreachable(1);
  EXPECT_FALSE(launcher->refresh_catalog());
  tools::Fault broken;
  broken.status = 500;
  broken.times = 1;
  service.add_fault("/v1/catalog", broken);
  auto failed = launcher->refresh_catalog();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Service>()) << failed.error().display();
  EXPECT_EQ(launcher->lock_state()->catalog_failures, 0u);
  EXPECT_EQ(event_tags(), std::vector<std::string>{"offline"});
}

TEST_F(CatalogTest, ACatalogThatCannotBeCachedIsNotTaken) {
  config().retry_delay = 1h;
  config().retry_max_delay = 1h;
  open_signed_in();
  unreachable(1);
  EXPECT_FALSE(launcher->refresh_catalog());
  // The write fails after the service has answered, so account and online are still published and
  // the failures reset, but neither the catalog in memory nor its event follows.
  std::filesystem::create_directories(cache());  // a folder in the file's place
  auto refused = launcher->refresh_catalog();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::Io>()) << refused.error().display();
  EXPECT_FALSE(launcher->catalog());
  EXPECT_EQ(launcher->lock_state()->catalog_failures, 0u);
  EXPECT_EQ(event_tags(), (std::vector<std::string>{"offline", "account", "online"}));
}

TEST_F(CatalogTest, AnAnswerRefreshesAnAccountThatIsNotSignedIn) {
  config().retry_delay = 1h;
  config().retry_max_delay = 1h;
  open_signed_in();
  unreachable(1);
  EXPECT_FALSE(launcher->refresh_catalog());  // no answer: the account is left alone
  EXPECT_EQ(service.count("/v1/me"), 0u);
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(service.count("/v1/me"), 1u);
  EXPECT_TRUE(launcher->account().is<AccountState::SignedIn>());
  // The account is signed in by now, so this answer does not ask for it again.
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(service.count("/v1/me"), 1u);
}

TEST_F(CatalogTest, EveryAccountStateButSignedInIsRefreshedAfterAnyAnswer) {
  service.set_catalog_etag("v1");
  open_signed_in();
  ASSERT_TRUE(launcher->refresh_catalog());  // from unknown; the tag is stored now
  struct Case {
    const char* name;
    AccountState state;
  } cases[] = {
      {"no_profile", AccountState::NoProfile{}},
      {"removed", AccountState::Removed{}},
      {"banned", AccountState::Banned{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the refresh replaces the account state.
    launcher->lock_state()->account = c.state;
    const size_t asked = service.count("/v1/me");
    auto unchanged = launcher->refresh_catalog();  // a 304 is an answer too
    ASSERT_TRUE(unchanged) << unchanged.error().display();
    EXPECT_FALSE(*unchanged);
    EXPECT_EQ(service.count("/v1/me"), asked + 1);
  }
  // An error answer of the service is no answer: the account is left alone.
  launcher->lock_state()->account = AccountState::Unknown{};
  tools::Fault broken;
  broken.status = 500;
  broken.times = 1;
  service.add_fault("/v1/catalog", broken);
  const size_t asked = service.count("/v1/me");
  EXPECT_FALSE(launcher->refresh_catalog());
  EXPECT_EQ(service.count("/v1/me"), asked);
}

// Seven failures mean six doublings, 5ms up to 320ms, cut to 300ms. The largest count checks that
// the doublings stay bounded, and zero failures give the ordinary interval.
TEST_F(CatalogTest, TheDelayDoublesFromTheRetryDelayUpToItsCap) {
  open();
  struct Case {
    uint32_t failures;
    Duration delay;
  } cases[] = {{0, 1h},     {1, 5ms},    {2, 10ms},    {3, 20ms},    {4, 40ms},
               {5, 80ms},   {6, 160ms},  {7, 300ms},   {16, 300ms},  {40, 300ms},
               {UINT32_MAX, 300ms}};
  for (const auto& c : cases) {
    launcher->lock_state()->catalog_failures = c.failures;
    EXPECT_EQ(launcher->catalog_delay(), c.delay) << c.failures;
  }
}

TEST_F(CatalogTest, TheLoopRefreshesOnItsOwnAndRetriesSoonerWhileOffline) {
  config().catalog_interval = 20ms;
  open_signed_in();
  ASSERT_TRUE(wait_for_event("catalog"));
  // Unreachable: the loop tries again after the short retry delays.
  unreachable(2);
  // The two faults use up the loop's next two requests, and the third gets through and publishes
  // online.
  ASSERT_TRUE(wait_for_event("offline"));
  ASSERT_TRUE(wait_for_event("offline"));
  ASSERT_TRUE(wait_for_event("online"));
}

}  // namespace
}  // namespace korvane::testing
