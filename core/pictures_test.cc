/*
 * Checks that pictures are fetched by content hash, stored in the data folder and served from
 * there afterwards. Most tests prepare the service or the cache folder, open the launcher, ask for
 * a picture and then count the requests the service saw, which tells a cache hit from a download.
 * The last test calls the storing function directly, without a launcher.
 */
#include <gtest/gtest.h>

#include "core/launcher_fixture.h"
#include "proto/hash.h"

namespace korvane::testing {
namespace {

using PicturesTest = LauncherTest;

TEST_F(PicturesTest, ABadNameIsRefusedBeforeAnythingIsSent) {
  open();
  const std::string good(64, 'a');
  // Each id breaks one rule: too short, too long, an uppercase digit, a letter beyond f, a path,
  // nothing. The path one is 3 + 61 = 64 characters, so a length check alone would let it through.
  for (const std::string& id : {std::string(63, 'a'), std::string(65, 'a'), "A" + good.substr(1),
                                good.substr(1) + "g", std::string("../") + good.substr(3),
                                std::string()}) {
    SCOPED_TRACE(id);
    auto path = launcher->cached_picture(id);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is<CoreError::BadName>());
    EXPECT_EQ(path.error().display(), CoreError(CoreError::BadName{id}).display());
  }
  EXPECT_EQ(service.count("/v1/pictures"), 0u);
}

TEST_F(PicturesTest, APictureIsFetchedOnceWithoutAuthorization) {
  const std::string bytes = tools::make_png(2, 2, 10, 20, 30);
  const std::string id = service.set_picture(service.add_profile("painter"), bytes);
  open();
  auto path = launcher->cached_picture(id);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, data() / "cache" / "pictures" / (id + ".png"));
  EXPECT_EQ(read_file_text(*path), bytes);
  auto again = launcher->cached_picture(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  // Two calls but one request: the second was answered from the file.
  auto requests = service.requests("/v1/pictures");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/pictures/" + id + ".png");
  EXPECT_EQ(requests[0].authorization(), std::nullopt);
}

// The content does not hash to the id, yet it is returned unchanged: the hash is compared before
// storing, not when a cached file is found.
TEST_F(PicturesTest, ACachedFileIsTrustedAsItIs) {
  const std::string id = sha256_hex(std::string_view("real"));
  std::filesystem::create_directories(data() / "cache" / "pictures");
  write_file_text(data() / "cache" / "pictures" / (id + ".png"), "planted");
  open();
  auto path = launcher->cached_picture(id);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file_text(*path), "planted");
  EXPECT_EQ(service.count("/v1/pictures"), 0u);
}

TEST_F(PicturesTest, WrongBytesAreNotKept) {
  const std::string id = service.set_picture(service.add_profile("painter"), "the picture");
  tools::Fault wrong;
  // A successful status lets the download itself pass, so the hash comparison is what fails.
  wrong.status = 200;
  wrong.body = "other bytes";
  wrong.content_type = "image/png";
  service.add_fault("/v1/pictures/", wrong);
  open();
  auto path = launcher->cached_picture(id);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<CoreError::HashMismatch>());
  EXPECT_EQ(path.error().display(), "the download of " + id + " is damaged");
  EXPECT_FALSE(std::filesystem::exists(data() / "cache" / "pictures" / (id + ".png")));
  // Nothing was cached, so the next call asks again.
  service.clear_faults();
  ASSERT_TRUE(launcher->cached_picture(id));
  // The damaged download and the repeated one both count.
  EXPECT_EQ(service.count("/v1/pictures"), 2u);
}

TEST_F(PicturesTest, AnUnknownPictureIsTheServicesError) {
  open();
  // Well formed, so it passes the name check and the refusal comes from the service, which has no
  // such picture.
  auto path = launcher->cached_picture(std::string(64, 'b'));
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is<CoreError::Service>()) << path.error().display();
}

TEST(StorePicture, WritesOnlyBytesThatHashToTheId) {
  ScratchDir scratch;
  const std::string bytes = "bytes";
  const std::string id = sha256_hex(std::string_view(bytes));
  // The pictures folder does not exist yet; storing has to create it.
  const auto path = scratch / "pictures" / (id + ".png");
  // The bytes are compared with the id argument, not with the file name, which is the right one
  // here.
  EXPECT_FALSE(store_picture(path, std::string(64, '0'), bytes));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(store_picture(path, id, bytes));
  EXPECT_EQ(read_file_text(path), bytes);
}

}  // namespace
}  // namespace korvane::testing
