/*
 * Checks the path, content and permissions of the session file by running `write_session_file`
 * against the fixture's test service and reading the result back from disk. Each fixture test
 * starts with the sample game installed, adjusts the service, the config or files on disk, and
 * calls `open()` to get a launcher. Faults added to the service then steer the writer into its
 * branches: a missing picture, an unreachable service or a refused ticket. Faults and files stay
 * in place within a test, so the order of its steps and cases matters.
 */
#include "core/session_file.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/play_fixture.h"

namespace korvane::testing {
namespace {

// Only a whole name is reserved: `con` gets the underscore, while `con-x` merely begins with one
// and stays as it is.
TEST(SessionFilePath, ReservedNamesGetAnUnderscore) {
  const std::filesystem::path data = "/d";
  EXPECT_EQ(session_file_path(data, "con"), "/d/sessions/con_.json");
  EXPECT_EQ(session_file_path(data, "lpt1"), "/d/sessions/lpt1_.json");
  EXPECT_EQ(session_file_path(data, "con-x"), "/d/sessions/con-x.json");
  EXPECT_EQ(session_file_path(data, "starfall"), "/d/sessions/starfall.json");
}

class SessionFileTest : public PlayTest {
 protected:
  void SetUp() override {
    PlayTest::SetUp();
    install_sample();
  }

  // A file that is missing gives an empty answer without a failure, while one that cannot be read
  // also fails the test. Callers assert on the answer before they use it.
  std::optional<SessionFile> session() {
    auto read = read_json_file<SessionFile>(session_path());
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  void cache_profile(const Profile& profile) {
    ASSERT_TRUE(write_json_file(cache_file(data(), "profile.json"), profile));
  }

  // Writes a previous session file directly, without the launcher. Its service address differs
  // from the test service, so a writer that kept more of the old file than the ticket and its
  // expiry would be noticed.
  void write_old_session(const std::string& old_uid, const std::string& ticket, int64_t expires) {
    SessionFile old;
    old.game = kSampleGame;
    old.service = "http://old";
    old.user = Profile{old_uid, "someone", ""};
    old.ticket = ticket;
    old.ticket_expires = expires;
    ASSERT_TRUE(write_json_file(session_path(), old));
  }

  // The launcher reports a 503 as `CoreError::Offline`, the one error that lets the writer fall
  // back to the cached profile.
  void go_offline() { service.add_fault("/", tools::Fault{.status = 503}); }
};

TEST_F(SessionFileTest, ServiceIsWrittenWithoutTrailingSlashes) {
  // Set before `open()`, so that the launcher starts with the address that ends in a slash.
  config().service = service.base_url() + "/";
  open();
  auto path = write_session_file(*launcher, kSampleGame);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, session_path());
  auto written = session();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->service, service.base_url());
  EXPECT_EQ(written->user.uid, uid);
  // The last ticket the service issued, which shows that the file holds the fresh one.
  EXPECT_EQ(written->ticket, service.tickets().back().ticket);
}

TEST_F(SessionFileTest, PictureComesFromTheCache) {
  const std::string picture = service.set_picture(uid, tools::make_png(2, 2, 9, 9, 9));
  open();
  ASSERT_TRUE(write_session_file(*launcher, kSampleGame));
  auto written = session();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->user.picture, picture);
  EXPECT_EQ(written->picture_file, path_text(picture_file(data(), picture)));
  EXPECT_TRUE(std::filesystem::is_regular_file(written->picture_file));
}

TEST_F(SessionFileTest, PictureThatIsNoneOrCannotBeHadLeavesTheFieldEmpty) {
  struct Case {
    const char* name;
    bool has_picture;
  };
  // The case without a picture has to come first, because the picture and the fault set up for the
  // second stay on the service.
  const Case cases[] = {{"no picture", false}, {"picture that cannot be fetched", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.has_picture) {
      service.set_picture(uid, tools::make_png(2, 2, 9, 9, 9));
      service.add_fault("/v1/pictures/", tools::Fault{.status = 404});
    }
    if (!launcher) open();
    ASSERT_TRUE(write_session_file(*launcher, kSampleGame));
    auto written = session();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->user.picture.empty(), !c.has_picture);
    EXPECT_EQ(written->picture_file, "");
    const auto requests = service.requests();
    // Tells the two empty fields apart: without a picture no request may be made, with one the
    // launcher must have tried and failed. The first case expects no such request, so one seen in
    // the second belongs to it.
    const bool asked = std::ranges::any_of(
        requests, [](const auto& request) { return request.path.starts_with("/v1/pictures/"); });
    EXPECT_EQ(asked, c.has_picture);
  }
}

TEST_F(SessionFileTest, OfflineFallsBackToTheCachedProfile) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string ticket;
    int64_t expires;
  };
  const std::vector<Case> cases = {
      // An expired ticket is reused unchanged: the game judges it.
      {"old file of the same user", [this] { write_old_session(uid, "old-ticket", 5); },
       "old-ticket", 5},
      {"old file of another user", [this] { write_old_session("other", "theirs", 5); },
       "", 0},
      {"old file unreadable",
       [this] {
         std::filesystem::create_directories(session_path().parent_path());
         write_file_text(session_path(), "{\"format\":1");
       },
       "", 0},
      {"no old file", [] {}, "", 0},
  };
  open();
  go_offline();
  // The name exists only in the cache, so finding it in the session file proves where the profile
  // came from. The empty picture keeps picture fetching out of this test.
  const Profile cached{uid, "cached name", ""};
  cache_profile(cached);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass writes a session file, and without this the "no old file" case would find the one
    // from the pass before, with the same user.
    std::filesystem::remove(session_path());
    c.before();
    auto path = write_session_file(*launcher, kSampleGame);
    ASSERT_TRUE(path) << path.error().display();
    auto written = session();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->user, cached);
    // The old ticket survives only when the uid matches. For another user, or a file that cannot
    // be parsed, the fields keep their defaults of "" and 0, and the write still succeeds.
    EXPECT_EQ(written->ticket, c.ticket);
    EXPECT_EQ(written->ticket_expires, c.expires);
    EXPECT_EQ(written->service, service.base_url());
  }
}

TEST_F(SessionFileTest, OfflineWithoutCachedProfileWritesNothing) {
  open();
  go_offline();
  auto path = write_session_file(*launcher, kSampleGame);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<CoreError::Offline>());
  EXPECT_FALSE(std::filesystem::exists(session_path()));

  std::filesystem::create_directories(data() / "cache");
  // Valid JSON but not a profile. A damaged cache is reported as `BadFile` and is not taken for a
  // missing one, which would give `Offline` as above.
  write_file_text(cache_file(data(), "profile.json"), "[]");
  path = write_session_file(*launcher, kSampleGame);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<CoreError::BadFile>()) << path.error().display();
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

TEST_F(SessionFileTest, RefusedTicketKeepsThePreviousFileAndNeverShowsATicket) {
  open();
  ASSERT_TRUE(write_session_file(*launcher, kSampleGame));
  const std::string before = read_file_text(session_path());
  // A 403 is an answer from the service, so there is no offline fallback: the writer returns
  // before it touches the folder or the file. The exact text expected below, message then code in
  // brackets, leaves no room for a ticket.
  service.add_fault("/v1/tickets", tools::Fault{.status = 403, .error = "no_ticket",
                                                 .message = "no tickets for you"});
  auto path = write_session_file(*launcher, kSampleGame);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().display(), "no tickets for you (no_ticket)");
  EXPECT_EQ(read_file_text(session_path()), before);
}

TEST_F(SessionFileTest, SessionFolderIsKeptPrivate) {
  std::filesystem::create_directories(data() / "sessions");
  ::chmod((data() / "sessions").c_str(), 0755);
  open();
  ASSERT_TRUE(write_session_file(*launcher, kSampleGame));
  struct stat info {};
  ASSERT_EQ(::stat((data() / "sessions").c_str(), &info), 0);
  // The mask includes the set-id and sticky bits, so the folder must have been narrowed from 0755
  // to exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(session_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A link in the folder's place is not followed.
  std::filesystem::remove_all(data() / "sessions");
  std::filesystem::create_directories(scratch / "elsewhere");
  std::filesystem::create_directory_symlink(scratch / "elsewhere", data() / "sessions");
  // `mkdir` finds the name taken, and `lstat` then sees the link itself and not the folder behind
  // it. The write is refused before any file is made, so the target stays empty.
  EXPECT_FALSE(write_session_file(*launcher, kSampleGame));
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "elsewhere"));
}

}  // namespace
}  // namespace korvane::testing
