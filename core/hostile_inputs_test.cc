// Hostile inputs: what a malicious publisher, a damaged disk or a meddling
// hand can put in front of the launcher. Every one ends in a clear error
// value, nothing crashes (also under the sanitizers) and nothing is lost: a
// file that cannot be read is left exactly as it was found.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/install_dir.h"
#include "core/launcher.h"
#include "platform/scratch_dir.h"
#include "proto/base64.h"
#include "proto/json_file.h"
#include "proto/keys.h"
#include "proto/manifest.h"
#include "proto/records.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'b');

std::string file_json(std::string_view path_json, std::string_view size = "1") {
  return fmt::format(R"({{"path":{},"size":{},"sha256":"{}","exec":true}})", path_json, size, kDigest);
}

// A manifest around raw JSON pieces, so that tests can place escapes and
// bytes the writer would never produce.
std::string manifest_json(std::string_view files, std::string_view exe_json = R"("bin/run")",
                          std::string_view game_json = R"("demo")", std::string_view version_json = R"("1.0")") {
  return fmt::format(
      R"({{"format":1,"game":{},"version":{},"platform":"linux-x86_64","launch":{{"exe":{}}},"files":[{}],"published_at":1}})",
      game_json, version_json, exe_json, files);
}

std::string verdict(const std::string& text) {
  const auto parsed = Manifest::parse(text);
  return parsed ? "OK" : parsed.error().display();
}

const std::string kRun = file_json(R"("bin/run")");

// Paths and names that would place a file, or start a program, outside the
// build's own folder on Linux or on Windows.
TEST(HostileManifests, NothingCanPointOutsideTheBuild) {
  const std::string dot = "it has a . or .. part";
  const std::string empty = "it is absolute or has an empty part";
  const std::string backslash = "it uses a backslash; use /";
  const std::string windows = "it has a character Windows cannot store";
  const std::string reserved = "it uses a name Windows reserves (CON, NUL, COM1, ...)";
  const std::string trailing = "a name in it ends with a dot or a space, which Windows drops";
  const struct {
    std::string path_json;
    std::string reason;  // empty: the path is accepted as an ordinary name
  } cases[] = {
      {R"("../../etc/passwd")", dot},
      {R"("bin/../../x")", dot},
      {R"("bin/./run2")", dot},
      {R"("/etc/passwd")", empty},
      {R"("//server/share/x")", empty},
      {R"("bin/")", empty},
      {R"("..\\..\\x")", backslash},
      {R"("bin\\run.exe")", backslash},
      {R"("\\\\?\\C:\\x")", backslash},
      {R"("C:/Windows/x")", windows},
      {R"("C:")", windows},
      {R"("bin/a:stream")", windows},
      {R"("bin/\u0000x")", windows},
      {R"("bin/\nx")", windows},
      {R"("bin/x\u009b")", windows},
      {R"("con/x")", reserved},
      {R"("bin/NUL")", reserved},
      {R"("Aux.txt")", reserved},
      {R"("bin/COM1.log")", reserved},
      {R"("bin/CONOUT$")", reserved},
      {R"("bin/lpt9 ")", trailing},
      {R"("bin/..  ")", trailing},
      {R"("bin/run.")", trailing},
      // Text that only looks like a way out is an ordinary name here: the
      // path is never decoded further.
      {R"("%2e%2e/x")", ""},
      {"\"\xef\xbc\x8e\xef\xbc\x8e/x\"", ""},  // fullwidth dots
      {R"("bin/..x")", ""},
  };
  for (const auto& c : cases) {
    const std::string text = manifest_json(kRun + "," + file_json(c.path_json));
    const auto parsed = Manifest::parse(text);
    if (c.reason.empty()) {
      EXPECT_TRUE(parsed) << c.path_json << ": " << parsed.error().display();
      continue;
    }
    ASSERT_FALSE(parsed) << c.path_json;
    const auto* bad = parsed.error().as<ManifestError::BadPath>();
    ASSERT_NE(bad, nullptr) << c.path_json << ": " << parsed.error().display();
    EXPECT_EQ(bad->reason, c.reason) << c.path_json;
  }
}

TEST(HostileManifests, LaunchProgramMustBeOneOfTheFiles) {
  for (const std::string_view exe : {R"("../run")", R"("/bin/sh")", R"("bin/../bin/run")", R"("run")",
                                      R"("bin//run")", R"("bin\\run")", R"("./bin/run")", R"("BIN/run")",
                                      R"("bin/run ")", R"("")"}) {
    const auto parsed = Manifest::parse(manifest_json(kRun, exe));
    ASSERT_FALSE(parsed) << exe;
    EXPECT_TRUE(parsed.error().is<ManifestError::LaunchMissing>()) << exe << ": " << parsed.error().display();
  }
}

TEST(HostileManifests, IdsVersionsAndDuplicatesThatWouldNameFoldersAreRefused) {
  const std::string version_rule =
      ": use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending with a letter "
      "or digit, and not a name Windows reserves";
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {manifest_json(kRun, R"("bin/run")", R"("..")"), "bad game id .."},
      {manifest_json(kRun, R"("bin/run")", R"("/tmp/x")"), "bad game id /tmp/x"},
      {manifest_json(kRun, R"("bin/run")", R"("a/b")"), "bad game id a/b"},
      {manifest_json(kRun, R"("bin/run")", R"("a\\b")"), "bad game id a\\b"},
      {manifest_json(kRun, R"("bin/run")", R"("demo", "game":"other")"),
       "not a manifest: duplicate field `game` at line 1 column 33"},
      {manifest_json(kRun, R"("bin/run")", R"("demo")", R"("../1")"), "bad version ../1" + version_rule},
      {manifest_json(kRun, R"("bin/run")", R"("demo")", R"("1/../2")"), "bad version 1/../2" + version_rule},
      {manifest_json(kRun, R"("bin/run")", R"("demo")", R"("1\\2")"), "bad version 1\\2" + version_rule},
      {manifest_json(kRun, R"("bin/run")", R"("demo")", R"("aux")"), "bad version aux" + version_rule},
      // The same file twice, with another content or with other letter case
      // in a folder part.
      {manifest_json(kRun + "," + file_json(R"("bin/run")")),
       "bin/run and bin/run differ only in letter case, which Windows and macOS cannot store"},
      {manifest_json(kRun + "," + file_json(R"("BIN/run")")),
       "bin/run and BIN/run differ only in letter case, which Windows and macOS cannot store"},
      // A file where a folder must be, so that placing one would go through
      // the other.
      {manifest_json(kRun + "," + file_json(R"("bin/run/x")")), "bin/run is a file, but bin/run/x needs it to be a folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.display) << c.text;
}

TEST(HostileManifests, SizesBeyondTheirTypeAreRefusedAndTheLargestIsKept) {
  const struct {
    std::string size;
    bool accepted;
  } cases[] = {
      {"18446744073709551615", true},  {"18446744073709551616", false}, {"-1", false},
      {"1e3", false},                  {"1.0", false},                  {"\"1\"", false},
      {"null", false},                 {"99999999999999999999999999999999", false},
  };
  for (const auto& c : cases) {
    const auto parsed = Manifest::parse(manifest_json(kRun + "," + file_json(R"("big")", c.size)));
    EXPECT_EQ(bool(parsed), c.accepted) << c.size;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().is<ManifestError::NotManifest>()) << c.size;
    }
  }
  const auto largest = Manifest::parse(
      manifest_json(kRun + "," + file_json(R"("a")", "18446744073709551615") + "," +
                    file_json(R"("b")", "18446744073709551615")));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->total_size(), UINT64_MAX);
}

// Bytes that are not UTF-8 (or hide one path behind another encoding) never
// become a file name.
TEST(HostileManifests, TextThatIsNotUtf8IsNoManifest) {
  for (const std::string path : {"\"bin/\xff\"", "\"\xc0\xae\xc0\xae/x\"", "\"bin/\xed\xa0\x80\"",
                                 "\"bin/\xe2\x82\"", "\"\xf8\x88\x80\x80\x80\""}) {
    const auto parsed = Manifest::parse(manifest_json(kRun + "," + file_json(path)));
    ASSERT_FALSE(parsed) << path;
    EXPECT_TRUE(parsed.error().is<ManifestError::NotManifest>()) << parsed.error().display();
  }
  // A lone surrogate written as an escape is refused too.
  const auto escaped = Manifest::parse(manifest_json(kRun + "," + file_json(R"("bin/\udc2e")")));
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().is<ManifestError::NotManifest>());
}

TEST(HostileManifests, DeepNestingAndHugeListsEndInAnAnswer) {
  const std::string deep = manifest_json(std::string(200000, '[') + std::string(200000, ']'));
  const auto nested = Manifest::parse(deep);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().is<ManifestError::NotManifest>());
  std::string deep_launch = manifest_json(kRun);
  deep_launch.replace(deep_launch.find("{\"exe\""), 0, "{\"exe\":" + std::string(200000, '[') + "]");
  const auto deep_nested = Manifest::parse(deep_launch);
  ASSERT_FALSE(deep_nested);
  EXPECT_TRUE(deep_nested.error().is<ManifestError::NotManifest>());

  // An unknown member may nest as deep as it likes: it is skipped.
  std::string skipped = manifest_json(kRun);
  skipped.insert(1, "\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",");
  EXPECT_TRUE(Manifest::parse(skipped));

  std::string many = kRun;
  for (int i = 0; i < 100000; ++i) many += "," + file_json(fmt::format("\"d/{}\"", i));
  const auto parsed = Manifest::parse(manifest_json(many));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->files.size(), 100001u);
}

// ---- signatures ----

class HostileSignatures : public ::testing::Test {
 protected:
  bool verifies(std::string_view manifest, std::string_view signature) const {
    return verify_manifest(keys_, manifest, signature);
  }
  std::string signed_text(std::string_view text) const {
    return publisher_.sign_message(std::string(kManifestSignaturePrefix) + std::string(text));
  }

  const DeviceKey publisher_ = DeviceKey::generate();
  const std::vector<std::string> keys_ = {publisher_.public_key_text()};
  const std::string manifest_ = manifest_json(kRun);
  const std::string signature_ = signed_text(manifest_);
};

TEST_F(HostileSignatures, NoSingleBitFlipVerifies) {
  ASSERT_TRUE(verifies(manifest_, signature_));
  const std::vector<uint8_t> bytes = *base64_decode(signature_);
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = bytes;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verifies(manifest_, base64_encode(flipped))) << "bit " << bit;
  }
  for (size_t bit = 0; bit < manifest_.size() * 8; bit += 7) {
    std::string flipped = manifest_;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1u << (bit % 8)));
    EXPECT_FALSE(verifies(flipped, signature_)) << "bit " << bit;
  }
}

TEST_F(HostileSignatures, TheSameBytesInAnotherEncodingAreRefused) {
  const std::vector<uint8_t> bytes = *base64_decode(signature_);
  std::string standard = signature_;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string hex;
  for (const uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  // The last character carries 4 unused bits; any of them set is another
  // text for the same bytes.
  std::string unused_bits = signature_;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unused_bits.back() = alphabet[alphabet.find(unused_bits.back()) | 1];
  const std::string refused[] = {
      standard + "==",      signature_ + "==", " " + signature_, signature_ + "\n", signature_ + "\r\n",
      hex,                  unused_bits,       signature_.substr(0, 43) + "\n" + signature_.substr(43),
      signature_ + signature_,
  };
  for (const auto& text : refused) EXPECT_FALSE(verifies(manifest_, text)) << text;
  if (standard != signature_) {
    EXPECT_FALSE(verifies(manifest_, standard));
  }
}

TEST_F(HostileSignatures, SignaturesOfOtherTextsAreRefused) {
  // The publisher signed a re-serialised form (spaces, member order, escapes);
  // the service delivers another.
  const std::string pretty = fmt::format(
      "{{\n  \"format\": 1,\n  \"game\": \"demo\",\n  \"version\": \"1.0\",\n  \"platform\": \"linux-x86_64\",\n"
      "  \"launch\": {{\"exe\": \"bin/run\"}},\n  \"files\": [{}],\n  \"published_at\": 1\n}}",
      kRun);
  std::string escaped = manifest_;
  escaped.replace(escaped.find("demo"), 4, "\\u0064emo");
  ASSERT_TRUE(Manifest::parse(pretty));
  ASSERT_TRUE(Manifest::parse(escaped));
  EXPECT_EQ(*Manifest::parse(pretty), *Manifest::parse(manifest_));
  EXPECT_FALSE(verifies(manifest_, signed_text(pretty)));
  EXPECT_FALSE(verifies(escaped, signature_));
  EXPECT_FALSE(verifies(pretty, signature_));

  // A genuine signature of another build, replayed.
  const std::string other = manifest_json(kRun, R"("bin/run")", R"("demo")", R"("0.9")");
  EXPECT_FALSE(verifies(manifest_, signed_text(other)));
  // A device proof over the same text is no manifest signature.
  EXPECT_FALSE(verifies(manifest_, publisher_.sign(SigningPurpose::Login, manifest_)));
  EXPECT_FALSE(verifies(manifest_, publisher_.sign_message("korvane/v1/manifest" + manifest_)));
}

// ---- stored files ----

// One of the files the launcher keeps, with the real reader for it.
struct StoredFile {
  std::string name;
  fs::path relative;  // under the scratch folder
  std::function<Status(const fs::path&)> write_sample;
  std::function<Status(const fs::path&)> read;  // the record's reader; its error, if any
};

template <class T, class Reader>
StoredFile stored(std::string name, fs::path relative, T sample, Reader reader) {
  return StoredFile{std::move(name), std::move(relative),
                    [sample](const fs::path& path) { return write_json_file(path, sample); },
                    [reader](const fs::path& path) -> Status {
                      auto read = reader(path);
                      if (!read) return fail(std::move(read.error()));
                      return {};
                    }};
}

template <class T>
StoredFile stored(std::string name, fs::path relative, T sample) {
  return stored(std::move(name), std::move(relative), std::move(sample),
                [](const fs::path& path) { return read_json_file<T>(path); });
}

std::vector<StoredFile> stored_files() {
  const SignedManifest build{manifest_json(kRun), std::string(86, 'A'), "notes", 5};
  Catalog catalog;
  Game game;
  game.id = "demo";
  game.title = "Demo";
  game.builds[Platform::linux_x86_64] = Build{"1.0", 10, "v1/manifests/demo/1.0"};
  catalog.games.push_back(game);
  return {
      stored("state.json", "lib/demo/state.json", GameState{"demo", "1.0", build, 10, 20, 30, Running{7, 8, 9, 10}},
             [](const fs::path& path) { return read_game_state(path.parent_path()); }),
      stored("staging.json", "lib/demo/staging.json", Staged{"1.0", build, false},
             [](const fs::path& path) { return read_staged(path.parent_path()); }),
      stored("installs.json", "data/installs.json", Installs{{"demo", "/games/lib"}, {"other", "/x"}}),
      stored("settings.json", "data/settings.json", Settings{std::string("/games"), false, true, true}),
      stored("catalog cache", "data/cache/catalog.json", CachedCatalog{"\"e1\"", catalog}),
      stored("profile cache", "data/cache/profile.json", Profile{"u1", "ann", "p1"}),
      stored("session file", "data/sessions/demo.json",
             SessionFile{1, "demo", "http://127.0.0.1:1", {"u1", "ann", ""}, "", "ticket", 99}),
  };
}

// Contents that no writer of the launcher produces, made from a good file.
std::vector<std::pair<std::string, std::string>> damaged_forms(const std::string& good) {
  std::vector<std::pair<std::string, std::string>> forms = {
      {"empty", ""},
      {"white space", "  \n\t\n"},
      {"a NUL byte inside", good.substr(0, good.size() / 2) + std::string(1, '\0') + good.substr(good.size() / 2)},
      {"garbage after", good + "}"},
      {"nested without end", std::string(1 << 20, '[')},
      {"nested in a known member", good.substr(0, good.find(':') + 1) + std::string(5000, '[') + std::string(5000, ']') + "}"},
      {"not UTF-8 in a text", [&] {
         std::string bad = good;
         bad.insert(bad.find(": \"") + 3, "\xc0\xae");
         return bad;
       }()},
      {"not UTF-8 as a member name", "{\"\xff\":1}"},
      {"UTF-16 with a byte-order mark", [&] {
         std::string utf16 = "\xff\xfe";
         for (const char c : good) utf16 += std::string{c, '\0'};
         return utf16;
       }()},
      {"binary noise", [] {
         std::string noise;
         for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
         return noise;
       }()},
  };
  // Every cut of the file short of its closing brace.
  const size_t end = good.rfind('}');
  for (size_t n = 1; n < end; ++n) forms.emplace_back(fmt::format("cut at {}", n), good.substr(0, n));
  return forms;
}

TEST(HostileStoredFiles, EveryDamagedFormIsBadFileAndStaysAsItWas) {
  ScratchDir dir;
  for (const StoredFile& file : stored_files()) {
    const fs::path path = dir / file.relative;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(file.write_sample(path)) << file.name;
    ASSERT_TRUE(file.read(path)) << file.name;
    const std::string good = read_file_text(path);
    const auto neighbours = std::distance(fs::directory_iterator(path.parent_path()), {});
    for (const auto& [form, content] : damaged_forms(good)) {
      write_file_text(path, content);
      const Status read = file.read(path);
      ASSERT_FALSE(read) << file.name << ", " << form;
      const auto* bad = read.error().as<CoreError::BadFile>();
      ASSERT_NE(bad, nullptr) << file.name << ", " << form << ": " << read.error().display();
      EXPECT_EQ(bad->path, path);
      EXPECT_NE(bad->message.find(" at line "), std::string::npos) << file.name << ", " << form;
      EXPECT_EQ(read.error().display().rfind(path.string() + ": ", 0), 0u);
      EXPECT_EQ(read_file_text(path), content) << file.name << ", " << form;
    }
    // No temporary or repaired copy appeared beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), neighbours) << file.name;
  }
}

// Files of megabytes (50 MB for state.json, 4 MB for the rest, which go
// through the same reader): read whole, answered, never a crash.
TEST(HostileStoredFiles, HugeFilesEndInAnAnswer) {
  ScratchDir dir;
  for (const StoredFile& file : stored_files()) {
    const std::string filler(file.name == "state.json" ? 50u << 20 : 4u << 20, 'x');
    const fs::path path = dir / file.relative;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(file.write_sample(path));
    const std::string good = read_file_text(path);

    // A good record with a 50 MB member nobody asked for still reads.
    write_file_text(path, "{\"padding\":\"" + filler + "\"," + good.substr(1));
    EXPECT_TRUE(file.read(path)) << file.name;

    // A text that never ends is refused at its end.
    write_file_text(path, "{\"padding\":\"" + filler);
    const Status unterminated = file.read(path);
    ASSERT_FALSE(unterminated) << file.name;
    EXPECT_TRUE(unterminated.error().is<CoreError::BadFile>()) << unterminated.error().display();
    fs::remove(path);
  }
}

// Through Launcher::open: a damaged settings.json or installs.json stops the
// start with its BadFile, a damaged cache is ignored; none is rewritten.
TEST(HostileStoredFiles, LauncherOpenRefusesOrIgnoresAndLeavesTheFile) {
  const struct {
    fs::path relative;
    bool fatal;
  } files[] = {{"settings.json", true}, {"installs.json", true}, {"cache/catalog.json", false},
               {"cache/profile.json", false}};
  const std::string contents[] = {"", "{\"x\":", std::string(100000, '['), std::string("\xff\xfe{\0}", 5), "[]"};
  for (const auto& file : files) {
    for (const std::string& content : contents) {
      ScratchDir dir;
      auto config = LauncherConfig::create("http://127.0.0.1:1", {});
      ASSERT_TRUE(config);
      config->data_dir = dir / "data";
      config->library_dir = dir / "library";
      const fs::path path = config->data_dir / file.relative;
      fs::create_directories(path.parent_path());
      write_file_text(path, content);
      auto launcher = Launcher::open(*config);
      // An empty list is a valid Settings (all members defaulted) and a
      // valid Profile only in no case: judge by what the reader says.
      const bool readable = content == "[]" && file.relative == "settings.json";
      if (file.fatal && !readable) {
        ASSERT_FALSE(launcher) << file.relative;
        const auto* bad = launcher.error().as<CoreError::BadFile>();
        ASSERT_NE(bad, nullptr) << launcher.error().display();
        EXPECT_EQ(bad->path, path);
      } else {
        ASSERT_TRUE(launcher) << file.relative << ": " << launcher.error().display();
        auto state = (*launcher)->lock_state();
        if (file.relative == "cache/catalog.json") {
          EXPECT_FALSE(state->catalog);
        } else if (file.relative == "cache/profile.json") {
          EXPECT_TRUE(state->account.is<AccountState::Unknown>());
        }
      }
      EXPECT_EQ(read_file_text(path), content) << file.relative;
    }
  }
}

}  // namespace
}  // namespace korvane
