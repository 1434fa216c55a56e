/*
 * Checks the manifest rules from the outside: manifest text is built by two small helpers, given
 * to Manifest::parse, and the answer compared with an exact refusal text or with the values read.
 * Further tests call the path, reserved-name, game-id and platform functions directly, and build
 * Manifest values by hand for the size sum and the reuse plan, so that validation plays no part
 * there. The last test goes through a stored GameState, where the same refusals come back wrapped
 * as CoreError::BadFile. The tests share only a constant digest and the helpers, so they can run
 * in any order.
 */
#include "proto/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "proto/records.h"

namespace korvane {
namespace {

// Has the shape of a digest, 64 lowercase hex digits, and that is all validation looks at here.
// Several files may carry it at once, since equal digests are no reason for a refusal.
const std::string kDigest(64, 'a');

// One entry of the "files" list. The path is escaped as JSON, so tests can pass quotes,
// backslashes or raw UTF-8; the digest is pasted between quotes as it is and must need no
// escaping.
std::string file_json(std::string_view path, std::string_view sha256 = kDigest, bool exec = false) {
  // Doubled braces are fmt's way to write one literal brace; the single pairs are the places
  // filled in.
  return fmt::format(R"({{"path":{},"size":1,"sha256":"{}","exec":{}}})", json::to_json(std::string(path)),
                     sha256, exec ? "true" : "false");
}

// The defaults are chosen so that a test changes just the part it is about. The platform is
// Windows because the launch program need not be marked executable there, and file_json leaves
// that mark off; the launch program "a" means that a list has to contain a file "a" to be
// accepted.
std::string manifest_json(std::string_view files, std::string_view exe = "a", std::string_view game = "g1",
                          std::string_view version = "1.0", std::string_view platform = "windows-x86_64",
                          int format = 1) {
  // `files` is pasted inside the brackets, so it is either empty, for an empty list, or entries
  // already joined by commas. Launch arguments are left out on purpose, as they may be absent. The
  // expected column numbers further down depend on this exact layout, without spaces.
  return fmt::format(
      R"({{"format":{},"game":{},"version":{},"platform":"{}","launch":{{"exe":{}}},"files":[{}],"published_at":-1}})",
      format, json::to_json(std::string(game)), json::to_json(std::string(version)), platform,
      json::to_json(std::string(exe)), files);
}

// Turns both outcomes into one text, so that accepted and refused manifests can stand in the same
// table: "OK" for accepted, otherwise the text shown for the error.
std::string refusal(const std::string& text) {
  const auto parsed = Manifest::parse(text);
  if (parsed) return "OK";
  return parsed.error().display();
}

// Covers the less usual spellings the reader accepts: the platform as an object with a null
// member, records as arrays in the order of their json_fields, and an unknown member, which is
// skipped.
TEST(ManifestParse, ReadsAValidManifest) {
  const auto m = Manifest::parse(
      R"({"format":1,"game":"my-game","version":"1.0+build.5","platform":{"linux-x86_64":null},)"
      R"("launch":["bin/run",["--fast"]],"files":[{"path":"bin/run","size":5,"sha256":")" + kDigest +
      R"(","exec":true},["data/a.bin",7,")" + kDigest + R"("]],"published_at":17,"extra":{"x":[1]}})");
  // Has to stop the test on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->platform, Platform::linux_x86_64);
  EXPECT_EQ(m->launch.args, std::vector<std::string>{"--fast"});
  ASSERT_EQ(m->files.size(), 2u);
  // The second file is an array of three values, so its fourth field, `exec`, is absent and takes
  // its default.
  EXPECT_FALSE(m->files[1].exec);
  // 5 bytes for bin/run and 7 for data/a.bin.
  EXPECT_EQ(m->total_size(), 12u);
  EXPECT_EQ(m->file("data/a.bin"), &m->files[1]);
  // Lookup compares bytes, although two files whose paths differ only in letter case could not
  // both be in a manifest.
  EXPECT_EQ(m->file("DATA/a.bin"), nullptr);
}

// Many cases break two rules at once, and the expected text shows which check comes first. Format
// 2 with an empty list is refused for the format, not for the missing files; "A" with an uppercase
// digest beside "a" is refused for the digest, not for the clash. Reordering the checks in
// validate() changes these answers.
TEST(ManifestParse, RefusalsInTheirFixedOrder) {
  // Most cases start their list with this entry, so that the launch program "a" is found and the
  // rule under test is the one that decides.
  const std::string good = file_json("a");
  // Right length and valid as hex, but a manifest's digests must be lowercase, so it counts as a
  // bad one.
  const std::string upper(64, 'A');
  // The columns in the JSON refusals count from 1. manifest_json(good) is 228 bytes long, so in
  // the case with " x" added the space is column 229 and the x, the first character that may not
  // follow, is column 230. Renaming a default or changing good's length shifts these numbers.
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {manifest_json("", "a", "g1", "1.0", "windows-x86_64", 2), "manifest format 2 is not supported"},
      {manifest_json(good, "a", "g"), "bad game id g"},
      {manifest_json(good, "a", "G1"), "bad game id G1"},
      {manifest_json(good, "a", "g_1"), "bad game id g_1"},
      {manifest_json(good, "a", "g.1"), "bad game id g.1"},
      {manifest_json(good, "a", "-"), "bad game id -"},
      {manifest_json(good, "a", std::string(33, 'a')), "bad game id " + std::string(33, 'a')},
      {manifest_json(good, "a", "--"), "OK"},
      {manifest_json(good, "a", std::string(32, 'a')), "OK"},
      {manifest_json(good, "a", "g1", "v1_2"), "OK"},
      {manifest_json(good, "a", "g1", "com0"), "OK"},
      {manifest_json(good, "a", "g1", ".1"),
       "bad version .1: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and "
       "ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", "1.0-"), "bad version 1.0-: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", ""), "bad version : use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", "1 0"), "bad version 1 0: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", "con"), "bad version con: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", "NUL.1"), "bad version NUL.1: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(good, "a", "g1", "com1"), "bad version com1: use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter or digit, and not a name Windows reserves"},
      {manifest_json(""), "the build has no files"},
      {manifest_json(file_json("a/...")),
       "bad file path a/...: a name in it ends with a dot or a space, which Windows drops"},
      // A bad digest is reported before a letter-case clash of the same file.
      {manifest_json(good + "," + file_json("A", upper)), "bad SHA-256 for A"},
      {manifest_json(good + "," + file_json("b", std::string(63, 'a'))), "bad SHA-256 for b"},
      // Every path is checked before any file-versus-folder clash.
      {manifest_json(good + "," + file_json("a/x") + "," + file_json("c", "bad")), "bad SHA-256 for c"},
      {manifest_json(good + "," + file_json("Readme.txt") + "," + file_json("README.TXT")),
       "Readme.txt and README.TXT differ only in letter case, which Windows and macOS cannot store"},
      {manifest_json(good + "," + file_json("a")),
       "a and a differ only in letter case, which Windows and macOS cannot store"},
      // Of several clashes the first in list order is reported, whatever the
      // order of their paths; a bad path before it wins, one after it not.
      {manifest_json(good + "," + file_json("b") + "," + file_json("Z") + "," + file_json("z") + "," +
                     file_json("B")),
       "Z and z differ only in letter case, which Windows and macOS cannot store"},
      {manifest_json(good + "," + file_json("c/..") + "," + file_json("A")), "bad file path c/..: it has a . or .. part"},
      {manifest_json(good + "," + file_json("A") + "," + file_json("c/..")),
       "a and A differ only in letter case, which Windows and macOS cannot store"},
      {manifest_json(good + "," + file_json("data") + "," + file_json("Data/x.bin")),
       "data is a file, but Data/x.bin needs it to be a folder"},
      {manifest_json(good + "," + file_json("Data/x.bin") + "," + file_json("data")),
       "data is a file, but Data/x.bin needs it to be a folder"},
      {manifest_json(good + "," + file_json("a/b/c") + "," + file_json("a/b")),
       "a is a file, but a/b/c needs it to be a folder"},
      {manifest_json(file_json("x/b/c") + "," + file_json("x/b"), "x/b"),
       "x/b is a file, but x/b/c needs it to be a folder"},
      // Sorted paths sharing their folders: the file right before is the
      // folder a path needs.
      {manifest_json(good + "," + file_json("b/x") + "," + file_json("b/y") + "," + file_json("b/y/z")),
       "b/y is a file, but b/y/z needs it to be a folder"},
      {manifest_json(good, "A"), "the launch program A is not one of the files"},
      {manifest_json(good, "a", "g1", "1.0", "linux-x86_64"), "the launch program a is not marked executable"},
      {manifest_json(good, "a", "g1", "1.0", "macos-universal"), "the launch program a is not marked executable"},
      {manifest_json(file_json("a", kDigest, true), "a", "g1", "1.0", "linux-x86_64"), "OK"},
      {manifest_json(good) + " x", "not a manifest: trailing characters at line 1 column 230"},
      {manifest_json(good) + " \n\t\r\n", "OK"},
      {manifest_json(good, "a", "g1", "1.0", "Windows-x86_64"),
       "not a manifest: unknown variant `Windows-x86_64`, expected one of `linux-x86_64`, `windows-x86_64`, "
       "`macos-universal` at line 1 column 67"},
      {R"({"format":1})", "not a manifest: missing field `game` at line 1 column 12"},
  };
  // Prints the manifest text on a failure, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.display) << c.text;
}

// Truncated and mutated manifests and catalogs: every one is read or refused
// whole, with no crash and nothing read outside the text.
TEST(ManifestParse, RandomAndTruncatedTextsNeverCrash) {
  // One manifest and one catalog, used in turn. Whichever is used, the edited text goes to all
  // three readers, so each also sees text meant for another type.
  const std::string seeds[] = {
      manifest_json(file_json("a", kDigest, true) + "," + file_json("B/\xce\xa3x") + "," + file_json("b/c")),
      R"({"games":[{"id":"a","title":"t","description":"d","sort":1,"cover":"c","banner":"b","icon":"i",)"
      R"("builds":{"linux-x86_64":["1",2,"u"],"x":{"y":[null]},"windows-x86_64":{"version":"1","size":3,"manifest_url":"m"}}}]})",
  };
  // A fixed seed gives the same sequence of texts on each run, so a failure can be repeated.
  std::mt19937 random(777);
  // Mostly characters that mean something in JSON: brackets, quotes, the backslash, and the parts
  // of numbers. The bytes ce and a3 form one letter together but are drawn singly, so broken UTF-8
  // comes up as well.
  const std::string alphabet = "{}[]\",:\\/aA0-.e\xce\xa3 \n";
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[round % 2];
    // Up to three edits on top of each other. An edit can leave the text empty, and the loop must
    // then end, because the remainder by a size of zero is undefined.
    for (int e = 0; e < 3 && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        // `at` is below the size, so this always shortens the text, down to nothing when it is 0.
        case 0: text.resize(at); break;
        case 1: text.erase(at, 1); break;
        default: text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    const auto manifest = Manifest::parse(text);
    // A refusal is not demanded, since an edit may leave the manifest valid, for example by
    // changing one digit of a size. What must hold is that a refusal has a text to show.
    if (!manifest) {
      EXPECT_FALSE(manifest.error().display().empty());
    }
    (void)json::from_json<Catalog>(text);
    (void)json::from_json<CachedCatalog>(text);
  }
}

// Two paths clash when their lower-cased forms are equal, with lower-casing that looks at the
// neighbouring letters. A capital sigma ending a word becomes the final form, so ΟΣ clashes with
// ος but not with οσ, while the sigma that starts ΣΟ becomes the ordinary σ.
TEST(ManifestParse, CaseFoldingIsFullUnicodeLowerCasing) {
  const std::string good = file_json("a");
  // The literal for "straße" is split before its last letter because a hex escape takes in as many
  // hex digits as follow, and "e" is one.
  const struct {
    std::string_view first;
    std::string_view second;
    bool clash;
  } cases[] = {
      {"\xc3\x84pfel", "\xc3\xa4pfel", true},                      // Ä / ä
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82", true},              // ΟΣ / ος: final sigma
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x83", false},             // ΟΣ / οσ
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf", true},              // ΣΟ / σο
      {"\xc4\xb0x", "i\xcc\x87x", true},                           // İ lower-cases to i + combining dot
      {"STRASSE", "stra\xc3\x9f" "e", false},                      // lower-casing does not fold ß
      {"\xe2\x84\xaa", "k", true},                                 // the Kelvin sign
  };
  for (const auto& c : cases) {
    const std::string text = manifest_json(good + "," + file_json(c.first) + "," + file_json(c.second));
    const auto parsed = Manifest::parse(text);
    // error() may be called only on a refusal, hence the test of `parsed` first. Another kind of
    // refusal counts as no clash.
    EXPECT_EQ(!parsed && parsed.error().is<ManifestError::CaseClash>(), c.clash) << c.first;
  }
}

// Names are checked from left to right, with the rules for one name finished before the next:
// "con/." is refused for the reserved name, although its second part is a dot, while "./con" is
// refused for the dot. Among the control characters, U+0085 is refused, but the no-break space
// U+00A0 just above that range is allowed.
TEST(FilePaths, EveryRuleInOrder) {
  // Exactly at the limit and accepted; with one more byte it is refused. The limit is per name
  // between slashes and counts bytes, not letters.
  const std::string long_part(255, 'x');
  const struct {
    std::string path;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"", "it is empty"},
      {"x\\y/../z", "it uses a backslash; use /"},
      {"./con", "it has a . or .. part"},
      {"a/..", "it has a . or .. part"},
      {"con/.", "it uses a name Windows reserves (CON, NUL, COM1, ...)"},
      {"/a", "it is absolute or has an empty part"},
      {"a//b", "it is absolute or has an empty part"},
      {"a/", "it is absolute or has an empty part"},
      {long_part, std::nullopt},
      {"a/" + long_part + "x", "a name in it is longer than 255 bytes"},
      {"a/b\x01", "it has a character Windows cannot store"},
      {"a\x7f", "it has a character Windows cannot store"},
      {"a\xc2\x85", "it has a character Windows cannot store"},
      {"a\xc2\xa0", std::nullopt},
      {"a\"b", "it has a character Windows cannot store"},
      {"a*", "it has a character Windows cannot store"},
      {"c:x", "it has a character Windows cannot store"},
      {"a<b>", "it has a character Windows cannot store"},
      {"why?", "it has a character Windows cannot store"},
      {"a|b", "it has a character Windows cannot store"},
      {"a/...", "a name in it ends with a dot or a space, which Windows drops"},
      {"name ", "a name in it ends with a dot or a space, which Windows drops"},
      {"a/CON .txt", "it uses a name Windows reserves (CON, NUL, COM1, ...)"},
      {"a/con.txt", "it uses a name Windows reserves (CON, NUL, COM1, ...)"},
      {"LPT9", "it uses a name Windows reserves (CON, NUL, COM1, ...)"},
      {"COM10", std::nullopt},
      {"LPT0", std::nullopt},
      {"bin/game.exe", std::nullopt},
      {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_file_path(c.path), c.reason) << c.path;
}

TEST(ReservedNames, DeviceNamesOfWindows) {
  // The name is cut at its first dot and then loses its trailing spaces: "CON .txt" gives "CON "
  // and then "CON", and "nul.tar.gz" gives "nul".
  for (const std::string_view name : {"CON", "con", "Prn", "AUX", "nul", "CONIN$", "conout$", "CON .txt",
                                       "nul.tar.gz", "CON  ", "aux."}) {
    EXPECT_TRUE(is_reserved_name(name)) << name;
  }
  for (int d = 1; d <= 9; ++d) {
    EXPECT_TRUE(is_reserved_name("COM" + std::to_string(d)));
    EXPECT_TRUE(is_reserved_name("lpt" + std::to_string(d) + ".log"));
  }
  // Near misses that must stay usable. The match is on the whole stem, so "COM10" and "CONX" pass;
  // a leading space is kept, and neither a superscript one nor a no-break space counts as the
  // ASCII character it resembles.
  for (const std::string_view name : {"COM0", "LPT0", "COM10", "CO", "", " CON", "CONX", "auxiliary",
                                       "CON_", "COM\xc2\xb9", "NUL\xc2\xa0"}) {
    EXPECT_FALSE(is_reserved_name(name)) << name;
  }
}

TEST(GameIds, TheManifestRule) {
  // The last id is at the upper limit: ten digits and the 22 letters a to v make 32 bytes. A dash
  // may stand anywhere, even alone in "--".
  for (const std::string_view id : {"ab", "--", "my-game-2", "0123456789abcdefghijklmnopqrstuv"}) {
    EXPECT_TRUE(is_valid_game_id(id)) << id;
  }
  // The long id is the accepted one plus a "w", 33 bytes. "../x" and "a/b" matter most, because an
  // id is used as a folder name and must not lead to another folder.
  for (const std::string_view id : {"", "a", "-", "Ab", "a_b", "a.b", "a b", "../x", "a/b",
                                     "0123456789abcdefghijklmnopqrstuvw", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_game_id(id)) << id;
  }
}

TEST(Platforms, NamesAndOrder) {
  EXPECT_EQ(Platform::from_name("windows-x86_64"), Platform::windows_x86_64);
  EXPECT_EQ(Platform::from_name("Windows-x86_64"), std::nullopt);
  EXPECT_EQ(Platform::from_name("linux-x86_64")->name(), "linux-x86_64");
  EXPECT_EQ(Platform(Platform::macos_universal).name(), "macos-universal");
  // By name macos would come before windows; the order follows the enum values, 1 and 2. Both are
  // wrapped in Platform so that its own comparison is tested and not that of the bare enum.
  EXPECT_LT(Platform(Platform::windows_x86_64), Platform(Platform::macos_universal));
  EXPECT_EQ(Platform::current(), Platform::linux_x86_64);
}

TEST(TotalSize, SaturatesInsteadOfWrapping) {
  Manifest m;
  // One more than the largest value would wrap round to 0, making a huge build look empty.
  m.files = {{"a", std::numeric_limits<uint64_t>::max(), kDigest, false}, {"b", 1, kDigest, false}};
  EXPECT_EQ(m.total_size(), std::numeric_limits<uint64_t>::max());
  m.files[0].size = 5;
  EXPECT_EQ(m.total_size(), 6u);
}

TEST(PlanFiles, ReusesTheFirstOldFileOfADigest) {
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
  Manifest old;
  // "b" stands before "a" so that first in list order and first by name give different answers for
  // d1.
  old.files = {{"b", 1, d1, false}, {"a", 1, d1, false}, {"c", 1, d2, false}};
  Manifest next;
  // d1 and d3 appear twice each: one old file may serve several new ones, and a digest that is
  // nowhere in the old build is listed for fetching once per file, not once per digest.
  next.files = {{"x", 1, d1, false}, {"y", 1, d3, false}, {"z", 1, d1, false}, {"c", 1, d2, false},
                {"w", 1, d3, false}};
  const FilePlan plan = plan_files(&old, next);
  ASSERT_EQ(plan.reuse.size(), 3u);
  // Compares addresses: the plan points into `next` and views paths in `old`, so neither list may
  // change while the plan is in use.
  EXPECT_EQ(plan.reuse[0].file, &next.files[0]);
  EXPECT_EQ(plan.reuse[0].from, "b");
  EXPECT_EQ(plan.reuse[1].file, &next.files[2]);
  EXPECT_EQ(plan.reuse[1].from, "b");
  EXPECT_EQ(plan.reuse[2].from, "c");
  ASSERT_EQ(plan.fetch.size(), 2u);
  EXPECT_EQ(plan.fetch[0], &next.files[1]);
  EXPECT_EQ(plan.fetch[1], &next.files[4]);

  // Null stands for nothing installed, and then all five files must be fetched.
  const FilePlan fresh = plan_files(nullptr, next);
  EXPECT_TRUE(fresh.reuse.empty());
  EXPECT_EQ(fresh.fetch.size(), next.files.size());
}

TEST(InstalledManifest, RefusalIsBadFileStateJson) {
  GameState state;
  state.build.manifest = "not json";
  const auto refused = state.manifest();
  ASSERT_FALSE(refused);
  // as<>() below is dereferenced without a check, so the test must stop here if the error is of
  // another kind.
  ASSERT_TRUE(refused.error().is<CoreError::BadFile>());
  EXPECT_EQ(refused.error().as<CoreError::BadFile>()->path, std::filesystem::path("state.json"));
  // The "n" can only begin null, so the reader gives up at the "o", which is column 2.
  EXPECT_EQ(refused.error().display(), "state.json: not a manifest: expected ident at line 1 column 2");

  const std::string text = manifest_json(file_json("a"));
  // The same state now holds a good text and must be accepted, so the earlier refusal may not be
  // remembered.
  state.build.manifest = text;
  const auto accepted = state.manifest();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->game, "g1");
  // This text is sound JSON but breaks a manifest rule, which shows that validation refusals are
  // wrapped in the same way as reading errors.
  EXPECT_EQ(parse_installed_manifest(manifest_json("")).error().display(),
            "state.json: the build has no files");
}

}  // namespace
}  // namespace korvane
