/*
 * Pins down what callers can rely on from CoreError: the exact text of display for the 16
 * variants, which errors count as a full disk, and the tag numbers. Texts are compared whole, so a
 * change of wording, quoting or spacing fails here. The errors are built from plain values and
 * errno constants, without a failing system call.
 */
#include "proto/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvane {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    std::string text;
  };
  // An empty field still leaves its frame, as in "taken ()" for a Service without an error code.
  // The bytes FF FE in the last path are two invalid units and read as two U+FFFD.
  const Case cases[] = {
      {CoreError::BadFile{"/d/settings.json", "trailing characters at line 1 column 3"},
       "/d/settings.json: trailing characters at line 1 column 3"},
      {CoreError::BadUrl{"ftp://x"}, "\"ftp://x\" is not an http or https URL"},
      {CoreError::BadUrl{""}, "\"\" is not an http or https URL"},
      {CoreError::BadUrl{"a\"b\\c\td\n\x01"}, "\"a\\\"b\\\\c\\td\\n\\u{1}\" is not an http or https URL"},
      {CoreError::BadUrl{"e\xCC\x81 \xC2\xA0"}, "\"e\\u{301} \\u{a0}\" is not an http or https URL"},
      // Every mark is escaped, spacing (U+0903) and enclosing (U+20DD) ones
      // too; a letter that merely extends a cluster (U+FF9E) is shown.
      {CoreError::BadName{"\xE0\xA4\x95\xE0\xA4\x83\xE2\x83\x9D\xEF\xBD\xB6\xEF\xBE\x9E"},
       "\"\xE0\xA4\x95\\u{903}\\u{20dd}\xEF\xBD\xB6\xEF\xBE\x9E\" is not an image name"},
      {CoreError::Offline{"timed out"}, "cannot reach the Korvane service: timed out"},
      {CoreError::Service{409, "", "taken"}, "taken ()"},
      {CoreError::Service{403, "banned", "this device is banned"}, "this device is banned (banned)"},
      {CoreError::Cancelled{}, "stopped"},
      {CoreError::HashMismatch{"ab"}, "the download of ab is damaged"},
      {CoreError::PathTooLong{"/lib/g/x", 259},
       "/lib/g/x is longer than 259 characters; choose a library folder with a shorter path"},
      {CoreError::Unverified{"g", "1.0"}, "this update of g (1.0) could not be verified"},
      {CoreError::DiskFull{1100, 1000}, "not enough disk space: 1100 bytes needed, 1000 free"},
      {CoreError::BadName{"../x"}, "\"../x\" is not an image name"},
      {CoreError::NotInstalled{"g"}, "g is not installed"},
      {CoreError::Unavailable{"g"}, "g is not available for this computer"},
      {CoreError::Damaged{"g"}, "g is damaged; verify its files"},
      {CoreError::Busy{"g"}, "g is busy: its files are being checked or removed"},
      {CoreError::GameRunning{"g"}, "g is running"},
      {CoreError::io("custom text", EIO), "custom text"},
      {CoreError::BadFile{"/d/\xFF\xFEx", "m"}, "/d/\xEF\xBF\xBD\xEF\xBF\xBDx: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // os() leaves the message empty, so this text comes from the system and ends with the number of
  // ENOENT, which is 2.
  EXPECT_EQ(CoreError::os(ENOENT).display(), "No such file or directory (os error 2)");
}

TEST(CoreError, DiskFullOnlyForFullStorage) {
  EXPECT_TRUE(CoreError(CoreError::DiskFull{1, 0}).is_disk_full());
  EXPECT_TRUE(CoreError::os(ENOSPC).is_disk_full());
  EXPECT_TRUE(CoreError::os(EDQUOT).is_disk_full());
  EXPECT_FALSE(CoreError::os(EIO).is_disk_full());
  EXPECT_FALSE(CoreError::os(EACCES).is_disk_full());
  // A Service error stays false even when its status and texts speak of a full disk.
  EXPECT_FALSE(CoreError(CoreError::Service{507, "disk_full", "full"}).is_disk_full());
}

TEST(CoreError, TagsFollowDeclarationOrder) {
  EXPECT_EQ(CoreError(CoreError::Io{}).tag(), 0u);
  // The tag is the variant's index, so 16 alternatives end at 15. Checking both ends catches an
  // added or removed variant, but not two swapped in the middle.
  EXPECT_EQ(CoreError(CoreError::GameRunning{"g"}).tag(), 15u);
}

}  // namespace
}  // namespace korvane
