/*
 * Pins how the record types read and write JSON: the texts they accept, the exact wording and
 * position of refusals, and the exact text produced. Refusals go through error_of, which turns a
 * read into one comparable string, while accepted texts are compared as values. Expected columns
 * count from 1 and sit on the last character consumed, so they also show when a rule is applied.
 * The catalog and game state tests build their inputs by joining shared text prefixes, so changing
 * a prefix shifts the expected columns.
 */
#include "proto/records.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Folds both outcomes of a read into one string, so tables can mix accepted and refused inputs.
// The value read is discarded: "OK" proves acceptance only, not what the fields hold.
template <typename T>
std::string error_of(std::string_view text) {
  const auto result = json::from_json<T>(text);
  if (result) return "OK";
  return result.error().text();
}

// For the table of builds maps: `input` is just the value of the `builds` member, and `error` is
// the exact refusal text or "OK".
struct Case {
  std::string_view input;
  std::string_view error;
};

TEST(ServiceAnswers, ReaderRulesGiveTheExactTexts) {
  // A repeated name is refused as soon as it has been read, before its value: column 20 is the
  // closing quote of the second `nonce`.
  EXPECT_EQ(error_of<Challenge>(R"({"nonce":"a","nonce":"a"})"), "duplicate field `nonce` at line 1 column 20");
  // Absence is known only when the object ends, so the column is that of the closing brace, here
  // the 13th character.
  EXPECT_EQ(error_of<Challenge>(R"({"nonce":"a"})"), "missing field `expires_in` at line 1 column 13");
  EXPECT_EQ(error_of<Session>("{}"), "missing field `token` at line 1 column 2");
  // In list form the elements fill the fields in order. Too few are noticed at the closing bracket
  // (column 5); one too many, below, at the first character of the extra element (column 8).
  EXPECT_EQ(error_of<Challenge>(R"(["a"])"),
            "invalid length 1, expected struct Challenge with 2 elements at line 1 column 5");
  EXPECT_EQ(error_of<Challenge>(R"(["a",1,2])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(error_of<PictureSet>("[]"),
            "invalid length 0, expected struct PictureSet with 1 element at line 1 column 2");
  // `reason` may be left out of an object, as ObjectAndListFormsRead shows, but the list form
  // still needs its place filled.
  EXPECT_EQ(error_of<UsernameCheck>("[true]"),
            "invalid length 1, expected struct UsernameCheck with 2 elements at line 1 column 6");
  EXPECT_EQ(error_of<Me>(R"({"profile":{"uid":"u","username":"ann","picture":""},"devices":null})"),
            "invalid type: null, expected a sequence at line 1 column 67");
  // An empty picture is a valid string while null is not, so "no picture" has to be sent as "".
  // Column 53 is the last letter of null.
  EXPECT_EQ(error_of<Me>(R"({"profile":{"uid":"u","username":"ann","picture":null},"devices":[]})"),
            "invalid type: null, expected a string at line 1 column 53");
  // Both `created_at` and `current` are absent; the earlier one in record order is named. The
  // column is the end of the device, not of the whole answer.
  EXPECT_EQ(error_of<Me>(R"({"profile":{"uid":"u","username":"a","picture":""},"devices":[{"id":1,"name":"a","last_seen_at":2}]})"),
            "missing field `created_at` at line 1 column 98");
  // No conversion between types: neither the string "true" nor the number 1 passes for a boolean.
  EXPECT_EQ(error_of<CodeInfo>(R"({"kind":"invite","usable":"true"})"),
            "invalid type: string \"true\", expected a boolean at line 1 column 32");
  EXPECT_EQ(error_of<CodeInfo>(R"({"kind":"invite","usable":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 27");
  // 9223372036854775808 is 2^63, one above the largest i64. It is an integer of the wrong size,
  // hence "invalid value"; 1.0 below is the wrong kind of number, hence "invalid type", although
  // it is whole.
  EXPECT_EQ(error_of<IssuedCode>(R"({"code":"c","expires_at":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44");
  EXPECT_EQ(error_of<IssuedCode>(R"({"code":"c","expires_at":1.0})"),
            "invalid type: floating point `1.0`, expected i64 at line 1 column 28");
  EXPECT_EQ(error_of<Challenge>("true"), "invalid type: boolean `true`, expected struct Challenge at line 1 column 4");
}

TEST(ServiceAnswers, ObjectAndListFormsRead) {
  EXPECT_EQ(json::from_json<Challenge>(R"(["n",5])").value(), (Challenge{"n", 5}));
  EXPECT_EQ(json::from_json<Challenge>(R"({"n\u006fnce":"n","x":{"a":[1,{}]},"expires_in":-5})").value(),
            (Challenge{"n", -5}));
  // An absent `reason` and a null one, next line, both read as empty, and the order of members
  // does not matter.
  EXPECT_EQ(json::from_json<UsernameCheck>(R"({"available":false})").value(), (UsernameCheck{false, {}}));
  EXPECT_EQ(json::from_json<UsernameCheck>(R"({"reason":null,"available":true})").value(), (UsernameCheck{true, {}}));
  EXPECT_EQ(json::from_json<Me>(R"({"profile":["u","ann",""],"devices":[]})").value(), (Me{{"u", "ann", ""}, {}}));
  EXPECT_EQ(json::from_json<UsernameCheck>(R"([false,"taken"])").value(), (UsernameCheck{false, "taken"}));
  // Each element of a list chooses its own form: the first device is a list, the second an object.
  const auto me = json::from_json<Me>(
      R"({"profile":["u","ann",""],"devices":[[1,"a",2,3,true],{"id":-4,"name":"b","created_at":1,"last_seen_at":2,"current":false}]})");
  ASSERT_TRUE(me);
  ASSERT_EQ(me->devices.size(), 2u);
  EXPECT_EQ(me->devices[0], (Device{1, "a", 2, 3, true}));
  EXPECT_EQ(me->devices[1].id, -4);
}

TEST(ServiceAnswers, WrittenForms) {
  const Profile ann{"u1", "ann", ""};
  EXPECT_EQ(json::to_json(ann), R"({"uid":"u1","username":"ann","picture":""})");
  EXPECT_EQ(json::to_pretty_json(ann), "{\n  \"uid\": \"u1\",\n  \"username\": \"ann\",\n  \"picture\": \"\"\n}");
  EXPECT_EQ(json::to_json(Me{ann, {}}), R"({"profile":{"uid":"u1","username":"ann","picture":""},"devices":[]})");
  EXPECT_EQ(json::to_json(Device{-3, "pc", 1, 2, false}),
            R"({"id":-3,"name":"pc","created_at":1,"last_seen_at":2,"current":false})");
  // An empty optional is written as null and not left out, so the member is present in the output
  // either way.
  EXPECT_EQ(json::to_json(UsernameCheck{false, {}}), R"({"available":false,"reason":null})");
  EXPECT_EQ(json::to_json(IssuedCode{"LNK-1", 9}), R"({"code":"LNK-1","expires_at":9})");
  EXPECT_EQ(json::to_json(CodeInfo{"invite", true}), R"({"kind":"invite","usable":true})");
}

TEST(RequestBodies, CompactWithEveryField) {
  EXPECT_EQ(json::to_json(TicketRequest{"abc"}), R"({"game":"abc"})");
  EXPECT_EQ(json::to_json(ProfileUpdate{"x", {}}), R"({"username":"x","device_name":null})");
  // Even with nothing set, both members appear as null.
  EXPECT_EQ(json::to_json(ProfileUpdate{}), R"({"username":null,"device_name":null})");
  // Quotes and the line break are escaped, while the two bytes of the accented letter go out as
  // they are. The expected text leaves its raw literal for those bytes, because \x escapes are not
  // processed inside one.
  EXPECT_EQ(json::to_json(LinkRequest{"c", "k", "pc \"1\"\nb\xc3\xa9", "n", "s"}),
            R"({"code":"c","public_key":"k","device_name":"pc \"1\"\nb)" "\xc3\xa9" R"(","nonce":"n","signature":"s"})");
  // Writing does not tidy the input: the spaces around the code stay, and the empty username is
  // sent as "".
  EXPECT_EQ(json::to_json(RegisterRequest{" krv abcd-efgh ", "", "k", "d", "n", "s"}),
            R"({"code":" krv abcd-efgh ","username":"","public_key":"k","device_name":"d","nonce":"n","signature":"s"})");
  EXPECT_EQ(json::to_json(LoginRequest{"k", "n", "s"}), R"({"public_key":"k","nonce":"n","signature":"s"})");
}

// Ends right after the colon of `builds`, with the game still open. Placed behind `{"games":[` (10
// characters), its 94 characters make the builds value start at column 105, on which the expected
// columns below rest.
constexpr std::string_view kGame =
    R"({"id":"a","title":"t","description":"d","sort":1,"cover":"c","banner":"b","icon":"i","builds":)";

// Supplies the value of `builds`, then closes the game, the list and the catalog, so the result is
// whole JSON whenever `builds` is.
std::string catalog_with_builds(std::string_view builds) {
  return R"({"games":[)" + std::string(kGame) + std::string(builds) + "}]}";
}

// The builds map is first held as it stands and turned into builds once its game has ended. Errors
// inside a build therefore carry the column of the game's closing brace:
// `{"windows-x86_64":["1",2]}` fills columns 105 to 130, and its error is at 131. A value that is
// no map at all is refused earlier: 104 for `[]`, before its bracket is consumed, and 108 for
// null, after its four letters.
TEST(CatalogRecords, BuildsMapIsReadInTwoSteps) {
  // Holding the map makes it more lenient than a directly read record. A repeated platform keeps
  // its last value, so the same two values pass or fail by their order, and a repeated `size`
  // inside a build is accepted. Errors need not follow text order either: with the platforms given
  // as 5, 6 and 7, the last, linux, is the one refused, and a wrong `size` is reported ahead of a
  // wrong `version` standing before it.
  const Case cases[] = {
      {R"({})", "OK"},
      {R"({"Linux-x86_64":5,"x":null,"y":[],"windows-x86_64":["1",2,"u"]})", "OK"},
      {R"({"windows-x86_64":["1",2]})", "invalid length 2, expected struct Build with 3 elements at line 1 column 131"},
      {R"({"windows-x86_64":["1",2,"u",4]})", "invalid length 4, expected fewer elements in array at line 1 column 137"},
      {R"({"windows-x86_64":{"version":1,"size":"x"}})", "invalid type: string \"x\", expected u64 at line 1 column 148"},
      {R"({"windows-x86_64":{"version":"1","size":-1,"manifest_url":"u"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 168"},
      {R"({"windows-x86_64":{"version":"1","size":1e3,"manifest_url":"u"}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 169"},
      {R"({"windows-x86_64":{"version":"1","size":1.5,"manifest_url":"u"}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 169"},
      {R"({"windows-x86_64":{"x":{"size":"no"},"version":"1","size":1,"manifest_url":"u","y":null}})", "OK"},
      {R"({"windows-x86_64":{"version":"1","size":1,"manifest_url":"u","size":2}})", "OK"},
      {R"({"windows-x86_64":{"version":"1"},"windows-x86_64":["1",2,"u"]})", "OK"},
      {R"({"windows-x86_64":["1",2,"u"],"windows-x86_64":{"version":"1"}})",
       "missing field `size` at line 1 column 168"},
      {R"({"windows-x86_64":5,"macos-universal":6,"linux-x86_64":7})",
       "invalid type: integer `7`, expected struct Build at line 1 column 162"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 104"},
      {R"(null)", "invalid type: null, expected a map at line 1 column 108"},
      // Held values are interpreted only where a build is read from them.
      {R"({"x":"\ud800","y":1e400,"Linux-x86_64":-1e400,"windows-x86_64":["1",2,"u"]})", "OK"},
      {R"({"windows-x86_64":{"x":"\ud800","y":[1e400],"version":"1","size":1,"manifest_url":"u"}})", "OK"},
      {R"({"windows-x86_64":["1",2,"u","\ud800"]})",
       "invalid length 4, expected fewer elements in array at line 1 column 144"},
      {R"({"windows-x86_64":{"version":"1","size":1e400,"manifest_url":"u"}})",
       "invalid type: floating point `inf`, expected u64 at line 1 column 171"},
      {R"({"windows-x86_64":{"version":"\ud800","size":1,"manifest_url":"u"}})",
       "unexpected end of hex escape at line 1 column 172"},
      {R"({"windows-x86_64":{"version":"1","size":-0,"manifest_url":"u"}})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 168"},
  };
  // The input is streamed into the failure message, since the cases share one line of code and
  // would otherwise be hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(error_of<Catalog>(catalog_with_builds(c.input)), c.error) << c.input;
  // 200 nested lists, placed under an unknown platform and in an unknown member of a real build.
  // Neither place may refuse them for depth.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(error_of<Catalog>(catalog_with_builds(R"({"x":)" + deep + R"(,"windows-x86_64":{"y":)" + deep +
                                                  R"(,"version":"1","size":1,"manifest_url":"u"}})")),
            "OK");
  EXPECT_EQ(error_of<Catalog>("{}"), "missing field `games` at line 1 column 2");
  // Outside the builds map the strict rule holds: a repeated `id` is refused at its second name.
  EXPECT_EQ(error_of<Catalog>(R"({"games":[{"id":"a","id":"b"}]})"), "duplicate field `id` at line 1 column 24");
  EXPECT_EQ(error_of<Catalog>(R"({"games":[{"id":"a","title":"t","description":"d","sort":1,"cover":"c","banner":"b","builds":{}}]})"),
            "missing field `icon` at line 1 column 96");
  // The text stops right after the number, yet the range error is the one reported: the value is
  // checked as it is read, before the missing end is reached.
  EXPECT_EQ(error_of<Catalog>(R"({"games":[{"id":"a","title":"t","description":"d","sort":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 76");
  EXPECT_EQ(error_of<SignedManifest>(R"({"manifest":"m","signature":"s","notes":"n","published_at":1,"signature":"s"})"),
            "duplicate field `signature` at line 1 column 72");
  // Names that are no platform's exact name are dropped, whatever they hold.
  const auto dropped = json::from_json<Catalog>(catalog_with_builds(R"({"Linux-x86_64":["1",2,"u"],"windows-x86_64 ":{}})"));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->games.at(0).builds.empty());
  std::string negative = catalog_with_builds("{}");
  // 8 is the length of `"sort":1`. The catalog stays well-formed and only the number changes, to
  // show that negative sort keys are accepted.
  negative.replace(negative.find(R"("sort":1)"), 8, R"("sort":-3)");
  const auto sorted = json::from_json<Catalog>(negative);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->games.at(0).sort, -3);
  // Holds because the shared prefix lists the members in the order they are written, without
  // spaces; reordering it would break this comparison.
  EXPECT_EQ(json::to_json(*sorted), negative);
}

// The input names macos, windows, linux, and the output must be linux, windows, macos. That is
// neither the order of the input nor alphabetical, which would put macos before windows. The linux
// size is 2^64 - 1, the largest u64, and must not lose digits on the way.
TEST(CatalogRecords, BuildsAreWrittenInPlatformOrder) {
  const auto catalog = json::from_json<Catalog>(catalog_with_builds(
      R"({"macos-universal":["3",3,"m"],"windows-x86_64":{"version":"2","size":2,"manifest_url":"w"},"linux-x86_64":["1",18446744073709551615,"l"]})"));
  ASSERT_TRUE(catalog);
  const Game& game = catalog->games.at(0);
  // Stops the test here when the build is absent, since the next line dereferences the pointer.
  ASSERT_NE(game.build(Platform::windows_x86_64), nullptr);
  EXPECT_EQ(game.build(Platform::windows_x86_64)->manifest_url, "w");
  EXPECT_EQ(game.builds.at(Platform::linux_x86_64).size, 18446744073709551615u);
  EXPECT_EQ(json::to_json(*catalog),
            R"({"games":[{"id":"a","title":"t","description":"d","sort":1,"cover":"c","banner":"b","icon":"i","builds":{"linux-x86_64":{"version":"1","size":18446744073709551615,"manifest_url":"l"},"windows-x86_64":{"version":"2","size":2,"manifest_url":"w"},"macos-universal":{"version":"3","size":3,"manifest_url":"m"}}}]})");
  EXPECT_EQ(json::to_json(Catalog{}), R"({"games":[]})");
  EXPECT_EQ(json::to_pretty_json(Catalog{}), "{\n  \"games\": []\n}");
  EXPECT_EQ(json::from_json<Catalog>(json::to_pretty_json(*catalog)).value(), *catalog);
}

TEST(SignedManifests, TextSurvivesStorageByteForByte) {
  // Spaces, a tab, both kinds of line ending, backslashes and quotes: whatever a parse and rewrite
  // of the manifest would normalise. It is stored as a string inside the record, so its own layout
  // must come back unchanged.
  const SignedManifest signed_manifest{"{\"format\": 1,\n\t\"game\": \"a\\\\b \\\"q\\\"\"}\r\n", "sig", "notes", -7};
  const GameState state{"g", "1", signed_manifest, 5, 0, {}, {}};
  const auto back = json::from_json<GameState>(json::to_pretty_json(state));
  ASSERT_TRUE(back);
  // The text is compared on its own first, so that a failure shows whether the manifest or another
  // field changed.
  EXPECT_EQ(back->build.manifest, signed_manifest.manifest);
  EXPECT_EQ(back->build, signed_manifest);
  // Changes nothing but the time, to prove that equality looks at it too; otherwise the comparison
  // above could pass with a lost `published_at`.
  SignedManifest later = signed_manifest;
  later.published_at = -6;
  EXPECT_NE(later, signed_manifest);
}

TEST(StoredRecords, SettingsDefaultsAndForms) {
  const Settings defaults;
  // Writing settings can fail, as the bad path below shows, so `write` gives a result that has to
  // be unwrapped. Its text ends without a line break.
  EXPECT_EQ(*json::write(defaults, true) + "\n",
            "{\n  \"library\": null,\n  \"auto_update\": true,\n  \"close_to_tray\": true,\n  \"autostart\": false\n}\n");
  EXPECT_EQ(*json::write(defaults, false), R"({"library":null,"auto_update":true,"close_to_tray":true,"autostart":false})");
  // Each setting has a default, so even an empty list is a full record, unlike the answers above,
  // whose short lists are refused.
  for (const std::string_view text : {"{}", "[]", R"({"library":null,"theme":"dark"})"}) {
    EXPECT_EQ(json::from_json<Settings>(text).value(), defaults) << text;
  }
  // A short list sets the leading fields, here `library` and `auto_update`; the remaining two keep
  // their defaults, true and false.
  const auto listed = json::from_json<Settings>(R"(["/games",false])");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->library, std::filesystem::path("/games"));
  EXPECT_FALSE(listed->auto_update);
  EXPECT_TRUE(listed->close_to_tray);
  EXPECT_FALSE(listed->autostart);
  // Absent means default, but null does not: only `library`, which may be empty, accepts it.
  EXPECT_EQ(error_of<Settings>(R"({"auto_update":null})"), "invalid type: null, expected a boolean at line 1 column 19");
  EXPECT_EQ(error_of<Settings>(R"({"autostart":true,"autostart":true})"),
            "duplicate field `autostart` at line 1 column 29");
  EXPECT_EQ(error_of<Settings>(R"({"library":5})"), "invalid type: integer `5`, expected path string at line 1 column 12");
  Settings bad;
  // The byte 0xFF occurs nowhere in UTF-8. Writing such a path fails as a whole; no replacement
  // character is stored, which would name a different folder.
  bad.library = std::filesystem::path(std::string("/g\xff"));
  EXPECT_EQ(json::write(bad, true).error().text(), "path contains invalid UTF-8 characters");
  // The argument of set_settings is read from its own text, as the file is:
  // a repeated member (above) and a list longer than the record are refused.
  EXPECT_EQ(error_of<Settings>(R"([null,true,true,false,true])"), "trailing characters at line 1 column 23");
  EXPECT_TRUE(json::from_json<Settings>(R"({"autostart":true,"x":[1]})").value().autostart);
}

TEST(StoredRecords, InstallsMapOrderAndRefusals) {
  // Given in the order b, a to show that the output is sorted by name. The backslash in the second
  // path is escaped on writing and not turned into a slash.
  const Installs installs{{"b", "/lib/b"}, {"a", "/lib\\a"}};
  EXPECT_EQ(*json::write(installs, false), R"({"a":"/lib\\a","b":"/lib/b"})");
  EXPECT_EQ(*json::write(Installs{}, true), "{}");
  EXPECT_TRUE(json::from_json<Installs>("{}").value().empty());
  // Here names are keys of a map and not fields of a record, so a repeated one is no error and the
  // last value stays.
  EXPECT_EQ(json::from_json<Installs>(R"({"b":"/x","a":"/y","b":"/z"})").value().at("b"), "/z");
  EXPECT_EQ(error_of<Installs>(R"({"a":null})"), "invalid type: null, expected path string at line 1 column 9");
  // Refused before the bracket is consumed, hence column 0.
  EXPECT_EQ(error_of<Installs>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
}

constexpr std::string_view kBuild = R"({"manifest":"m","signature":"s","notes":"n","published_at":1})";

TEST(StoredRecords, GameStateDefaultsAndRefusals) {
  // The smallest accepted state: four members are required, while `playtime`, `last_played` and
  // `running` fall back to 0, empty and empty.
  const std::string minimal = R"({"game":"g","version":"1","build":)" + std::string(kBuild) + R"(,"installed_at":5})";
  const auto state = json::from_json<GameState>(minimal);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->playtime, 0);
  EXPECT_FALSE(state->last_played);
  EXPECT_FALSE(state->running);
  EXPECT_EQ(json::to_pretty_json(*state),
            "{\n  \"game\": \"g\",\n  \"version\": \"1\",\n  \"build\": {\n    \"manifest\": \"m\",\n"
            "    \"signature\": \"s\",\n    \"notes\": \"n\",\n    \"published_at\": 1\n  },\n"
            "  \"installed_at\": 5,\n  \"playtime\": 0,\n  \"last_played\": null,\n  \"running\": null\n}");
  // The list form may stop after the fourth element for the same reason. With three, next, the
  // message names the full size, 7, although four would do.
  EXPECT_EQ(json::from_json<GameState>(R"(["g","1",["m","s","n",1],5])").value(), *state);
  EXPECT_EQ(error_of<GameState>(R"(["g","1",["m","s","n",1]])"),
            "invalid length 3, expected struct GameState with 7 elements at line 1 column 25");
  EXPECT_EQ(error_of<GameState>(R"({"game":"g","version":"1","build":)" + std::string(kBuild) + "}"),
            "missing field `installed_at` at line 1 column 96");
  // `game` and `version` are both absent; the first in record order is reported.
  EXPECT_EQ(error_of<GameState>(R"({"build":)" + std::string(kBuild) + R"(,"installed_at":5})"),
            "missing field `game` at line 1 column 88");
  // A complete record must also be the end of the text: its 113 characters are fine, and the brace
  // at 114 is refused.
  EXPECT_EQ(error_of<GameState>(minimal + "{}"), "trailing characters at line 1 column 114");

  GameState running = *state;
  // Fills both optional members for the round trip. The -5 lands in `started_at`, which is signed;
  // `process_start` is not, as the last case shows.
  running.running = Running{77, 1700000000, -5, 6};
  running.last_played = 9;
  EXPECT_EQ(json::from_json<GameState>(json::to_json(running)).value(), running);

  // Cuts off the final brace of `minimal` to add one more member, so each use has to close both
  // the running object and the state, hence the `}}` below.
  const std::string with_running = minimal.substr(0, minimal.size() - 1) + R"(,"running":)";
  // 4294967296 is 2^32, one above the largest u32.
  EXPECT_EQ(error_of<GameState>(with_running + R"({"pid":4294967296,"process_start":0,"started_at":0,"seen_at":0}})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 140");
  EXPECT_EQ(error_of<GameState>(with_running + R"({"pid":1,"process_start":-1,"started_at":0,"seen_at":0}})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 150");
}

TEST(StoredRecords, CachedCatalogStagedAndSessionFile) {
  EXPECT_FALSE(json::from_json<CachedCatalog>(R"({"catalog":{"games":[]}})").value().etag);
  EXPECT_EQ(error_of<CachedCatalog>(R"(["e"])"),
            "invalid length 1, expected struct CachedCatalog with 2 elements at line 1 column 5");
  // The quotes belong to the tag itself, so they are kept and escaped. The default catalog is
  // written in full, not as null.
  EXPECT_EQ(json::to_json(CachedCatalog{"\"e1\"", {}}), R"({"etag":"\"e1\"","catalog":{"games":[]}})");

  const Staged staged{"2.0", {"m", "s", "n", 1}, true};
  EXPECT_EQ(json::to_json(staged),
            R"({"version":"2.0","build":{"manifest":"m","signature":"s","notes":"n","published_at":1},"complete":true})");
  EXPECT_EQ(json::from_json<Staged>(json::to_pretty_json(staged)).value(), staged);

  const SessionFile session{1, "g", "http://127.0.0.1:1", {"u", "ann", ""}, "", "", 0};
  const std::string pretty = json::to_pretty_json(session);
  EXPECT_EQ(pretty,
            "{\n  \"format\": 1,\n  \"game\": \"g\",\n  \"service\": \"http://127.0.0.1:1\",\n  \"user\": {\n"
            "    \"uid\": \"u\",\n    \"username\": \"ann\",\n    \"picture\": \"\"\n  },\n"
            "  \"picture_file\": \"\",\n  \"ticket\": \"\",\n  \"ticket_expires\": 0\n}");
  EXPECT_EQ(json::from_json<SessionFile>(pretty).value(), session);
  std::string second_format = pretty;
  // The first "1," in the text is the value of `format`. The next check shows that reading accepts
  // a format other than 1, so a caller that cares must compare it itself.
  second_format.replace(second_format.find("1,"), 1, "2");
  EXPECT_EQ(json::from_json<SessionFile>(second_format).value().format, 2u);
  EXPECT_EQ(error_of<SessionFile>(
                R"({"format":1,"game":"g","service":"s","user":{"uid":"u","username":"a","picture":""},"picture_file":"","ticket":""})"),
            "missing field `ticket_expires` at line 1 column 114");
  // A started game relies on every member: none of the seven may be left out.
  const auto whole = json::parse_value(json::to_json(session));
  ASSERT_TRUE(whole && whole->as_object());
  // Pins the count, so that a member added to the record makes this test fail until it is looked
  // at here.
  ASSERT_EQ(whole->as_object()->size(), 7u);
  for (size_t i = 0; i < whole->as_object()->size(); ++i) {
    // A fresh copy on each pass, so that exactly one member is missing at a time.
    json::JsonValue::Object members = *whole->as_object();
    // Copied before the erase, which destroys or overwrites the element it comes from.
    const std::string name = members[i].first;
    members.erase(members.begin() + static_cast<long>(i));
    // `rfind` with position 0 tests for a prefix. The column is left out of the comparison because
    // it changes with the member removed.
    EXPECT_EQ(error_of<SessionFile>(json::value_text(json::JsonValue(std::move(members)))).rfind(
                  "missing field `" + name + "`", 0),
              0u)
        << name;
  }
}

// A union is written as one flat object: a tag member first, `event` or `state`, then the fields
// of the alternative beside it. An alternative without fields leaves the tag alone, and a
// default-made event or state is written as `account` or `unknown`.
TEST(PageRecords, TaggedUnionsAndStatuses) {
  EXPECT_EQ(json::to_json(LauncherEvent{LauncherEvent::Queue{}}), R"({"event":"queue"})");
  EXPECT_EQ(json::to_json(LauncherEvent{LauncherEvent::Progress{"abc", 512, 2048}}),
            R"({"event":"progress","game":"abc","done":512,"total":2048})");
  EXPECT_EQ(json::to_json(LauncherEvent{LauncherEvent::Exited{"abc", 95}}), R"({"event":"exited","game":"abc","played":95})");
  EXPECT_EQ(json::to_json(LauncherEvent{LauncherEvent::Exited{"abc", 0}}), R"({"event":"exited","game":"abc","played":0})");
  EXPECT_EQ(json::to_json(LauncherEvent{LauncherEvent::DiskFull{"g", "m"}}), R"({"event":"disk_full","game":"g","message":"m"})");
  EXPECT_EQ(json::to_json(LauncherEvent{}), R"({"event":"account"})");

  EXPECT_EQ(json::to_json(AccountState{}), R"({"state":"unknown"})");
  EXPECT_EQ(json::to_json(AccountState{AccountState::Banned{}}), R"({"state":"banned"})");
  EXPECT_EQ(json::to_json(AccountState{AccountState::NoProfile{}}), R"({"state":"no_profile"})");
  // The profile keeps an object of its own; its fields are not merged into the tagged one.
  EXPECT_EQ(json::to_json(AccountState{AccountState::SignedIn{{"u", "ann", "p"}}}),
            R"({"state":"signed_in","profile":{"uid":"u","username":"ann","picture":"p"}})");

  GameStatus only_in_catalog;
  only_in_catalog.latest = "1.2";
  EXPECT_EQ(*json::write(only_in_catalog, false),
            R"({"installed":null,"latest":"1.2","queued":false,"progress":null,"ready":null,"running":false,"unverified":null})");
  GameStatus downloading;
  // The pair is written as a list of two numbers. Zero done is still [0,2048], distinct from the
  // null of a game without progress.
  downloading.progress = std::pair<uint64_t, uint64_t>{0, 2048};
  downloading.installed = InstalledGame{"1.0", 10, 1, 2, {}, "/lib/g/versions/1.0", "notes"};
  EXPECT_EQ(*json::write(downloading, false),
            R"({"installed":{"version":"1.0","size":10,"installed_at":1,"playtime":2,"last_played":null,"folder":"/lib/g/versions/1.0","notes":"notes"},"latest":null,"queued":false,"progress":[0,2048],"ready":null,"running":false,"unverified":null})");
  // One bad path deep inside is enough to refuse the whole status; no partial text is returned.
  downloading.installed->folder = std::string("/lib/\xff");
  EXPECT_EQ(json::write(downloading, false).error().text(), "path contains invalid UTF-8 characters");

  EXPECT_EQ(json::to_json(QueueState{}), R"({"games":[],"paused":false})");
  EXPECT_EQ(json::to_json(QueueState{{"a", "b"}, true}), R"({"games":["a","b"],"paused":true})");
}

}  // namespace
}  // namespace korvane
