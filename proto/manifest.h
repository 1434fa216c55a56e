// The build manifest: the publisher's description of one build of one game
// for one platform (`Manifest` with its `Launch` and `FileEntry` records),
// the platforms, and the one way manifest text becomes a `Manifest`
// (`Manifest::parse`, which always validates). The program never writes a
// manifest. Records are plain values; the functions are pure (any thread).
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "proto/error.h"
#include "proto/json.h"
#include "proto/variant_access.h"

namespace korvane {

// A build's platform. The order of the values is the order of a map keyed
// by platform (not the alphabetical order of the names).
struct Platform {
  enum Value : uint8_t { linux_x86_64, windows_x86_64, macos_universal };

  constexpr Platform() = default;
  constexpr Platform(Value v) : value(v) {}  // NOLINT: implicit by design

  // Exact, case-sensitive match of "linux-x86_64", "windows-x86_64",
  // "macos-universal".
  static std::optional<Platform> from_name(std::string_view name);
  std::string_view name() const;
  // The platform this program is built for.
  static constexpr Platform current() { return linux_x86_64; }

  auto operator<=>(const Platform&) const = default;

  Value value = linux_x86_64;
};

struct Launch {
  std::string exe;
  std::vector<std::string> args;

  bool operator==(const Launch&) const = default;
  static constexpr std::string_view json_name = "Launch";
  static constexpr auto json_fields() {
    return std::tuple{json::field("exe", &Launch::exe),
                      json::field("args", &Launch::args, json::Absent::defaulted)};
  }
};

// A file's SHA-256 as a manifest gives it, 64 lowercase hex digits, kept as
// its 32 bytes: a build's file list holds up to hundreds of thousands of
// them, and as texts they took more memory than everything else in it. A
// text that is not such a digest is kept only as that fact (validation
// refuses the manifest). Ordered as its hex text is.
class FileDigest {
 public:
  FileDigest() = default;
  // From its text, as the manifest gives it.
  FileDigest(std::string_view text);                                      // NOLINT: implicit by design
  FileDigest(const std::string& text) : FileDigest(std::string_view(text)) {}  // NOLINT
  FileDigest(const char* text) : FileDigest(std::string_view(text)) {}         // NOLINT

  bool valid() const { return valid_; }
  // The 64 hex digits; empty when not valid.
  std::string hex() const;
  operator std::string() const { return hex(); }  // NOLINT: a digest is used as its text
  size_t hash() const;

  // Equal to a text only when that text is this valid digest's hex.
  bool operator==(std::string_view text) const;
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  bool operator==(const FileDigest&) const = default;
  auto operator<=>(const FileDigest&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const FileDigest& digest);

 private:
  std::array<uint8_t, 32> bytes_{};
  bool valid_ = false;
};

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  FileDigest sha256;
  bool exec = false;

  bool operator==(const FileEntry&) const = default;
  static constexpr std::string_view json_name = "FileEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &FileEntry::path), json::field("size", &FileEntry::size),
                      json::field("sha256", &FileEntry::sha256),
                      json::field("exec", &FileEntry::exec, json::Absent::defaulted)};
  }
};

// Why a manifest was refused; `display` gives the text shown for it.
struct ManifestError : VariantAccess<ManifestError> {
  struct NotManifest {
    std::string message;  // the JSON reader's text
  };
  struct BadFormat {
    uint32_t format = 0;
  };
  struct BadGameId {
    std::string game;
  };
  struct BadVersion {
    std::string version;
  };
  struct NoFiles {};
  struct BadPath {
    std::string path;
    std::string reason;  // from check_file_path
  };
  struct CaseClash {
    std::string earlier;
    std::string path;
  };
  struct FileIsFolder {
    std::string file;  // the file that would have to be a folder
    std::string path;  // the path that runs through it
  };
  struct BadSha256 {
    std::string path;
  };
  struct LaunchMissing {
    std::string exe;
  };
  struct LaunchNotExecutable {
    std::string exe;
  };

  using Value = std::variant<NotManifest, BadFormat, BadGameId, BadVersion, NoFiles, BadPath,
                             CaseClash, FileIsFolder, BadSha256, LaunchMissing, LaunchNotExecutable>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  ManifestError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  size_t kind() const { return value.index(); }
  std::string display() const;

  Value value;
};

// Told of a manifest's files while its text is still being read, so that
// work on them can begin before the whole list is there. Nothing is
// validated yet when it is told: whoever listens uses nothing it found
// before `parse` has answered, and nothing at all when it refused.
class FileListListener {
 public:
  virtual ~FileListListener() = default;
  // Once, before the first file is read, when the list is read in place:
  // its entries will stay at `entries` (room for `room` of them is made
  // first), and on success they are those of the answered manifest. Not
  // called for a list too long to make room for at once; then nothing is
  // told.
  virtual void start(const FileEntry* entries, size_t room) = 0;
  // After each file read in full: how many have been read.
  virtual void read(size_t count) = 0;
  // The text was refused after `start`: called before the entries go, and
  // must not answer while anything still uses them.
  virtual void stop() = 0;
};

struct Manifest {
  // The one way manifest text becomes a Manifest: read as JSON (a refusal
  // is NotManifest with the reader's text), then validated. `listener`, if
  // given, is told of the files as they are read.
  static std::expected<Manifest, ManifestError> parse(std::string_view text,
                                                      FileListListener* listener = nullptr);

  // The first rule broken, in the fixed order of the checks: format, game
  // id, version, files present, each file's path, digest and letter-case
  // clash, files standing where another file needs a folder, the launch
  // program present and (except on Windows) executable.
  std::expected<void, ManifestError> validate() const;

  // The first file whose path equals `path` byte for byte, or null.
  const FileEntry* file(std::string_view path) const;

  // The sum of all file sizes; the largest value when it would overflow.
  uint64_t total_size() const;

  uint32_t format = 0;
  std::string game;
  std::string version;
  Platform platform;
  Launch launch;
  std::vector<FileEntry> files;
  int64_t published_at = 0;

  bool operator==(const Manifest&) const = default;
  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    using M = Manifest;
    return std::tuple{json::field("format", &M::format),   json::field("game", &M::game),
                      json::field("version", &M::version), json::field("platform", &M::platform),
                      json::field("launch", &M::launch),   json::field("files", &M::files),
                      json::field("published_at", &M::published_at)};
  }
};

// The reason text of the first path rule `path` breaks, or none. Paths are
// relative, "/"-separated, and must be storable on Windows too.
std::optional<std::string_view> check_file_path(std::string_view path);

// True for the names Windows reserves: the part before the first ".", with
// trailing spaces removed and ASCII letters compared without case, is CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9 or LPT1-LPT9.
bool is_reserved_name(std::string_view name);

// A game id: 2 to 32 bytes of a-z, 0-9 and "-". Checked before an id from
// anywhere is used as a folder or file name.
bool is_valid_game_id(std::string_view game);

// Which files of a new build can be copied from the installed one (the
// first old file with the same digest) and which must be fetched; both in
// the new manifest's order. Refers into both manifests: must not outlive
// them.
struct FilePlan {
  struct Reuse {
    const FileEntry* file;  // of the new manifest
    std::string_view from;  // path of the old build's file with its digest
  };
  std::vector<Reuse> reuse;
  std::vector<const FileEntry*> fetch;
};
FilePlan plan_files(const Manifest* installed, const Manifest& next);

// The manifest text kept in a stored SignedManifest, parsed and validated;
// a refusal is CoreError::BadFile with the bare name "state.json" and the
// refusal's text. Reads nothing from disk; the signature is not checked.
Result<Manifest> parse_installed_manifest(std::string_view text, FileListListener* listener = nullptr);

namespace json {
// A platform is its name as a string; an object with exactly one member,
// named after the platform and holding null, is read too.
template <>
struct Codec<FileDigest> {
  static bool read(Reader& r, FileDigest& out);
  static bool write(Writer& w, const FileDigest& value) {
    w.string(value.hex());
    return true;
  }
};

// A build's file list: read as any list, but with room made first for as
// many entries as the rest of the text could hold, so that they never move
// while the list grows (a large build's list was copied at every doubling)
// and a listener of Manifest::parse can be told of each one as it is read.
template <>
struct Codec<std::vector<FileEntry>> : ListCodec<FileEntry> {
  static bool read(Reader& r, std::vector<FileEntry>& out);
};

template <>
struct Codec<Platform> {
  static bool read(Reader& r, Platform& out);
  static bool write(Writer& w, Platform value) {
    w.string(value.name());
    return true;
  }
};
}  // namespace json

}  // namespace korvane
