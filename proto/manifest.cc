#include "proto/manifest.h"

#include <fmt/format.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <utility>

#include "proto/hash.h"

namespace korvane {
namespace {

constexpr std::array<std::string_view, 3> kPlatformNames = {"linux-x86_64", "windows-x86_64",
                                                            "macos-universal"};

}  // namespace

std::optional<Platform> Platform::from_name(std::string_view name) {
  for (size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == name) return Platform(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Platform::name() const { return kPlatformNames[value]; }

namespace {

bool is_ascii_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  if (!is_ascii_alnum(static_cast<uint8_t>(version.front())) ||
      !is_ascii_alnum(static_cast<uint8_t>(version.back()))) {
    return false;
  }
  if (is_reserved_name(version)) return false;
  for (const char ch : version) {
    const auto c = static_cast<uint8_t>(ch);
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// U+0000-U+001F, U+007F-U+009F, the double quote and * : < > ? |. The C1
// controls are the two-byte forms C2 80 to C2 9F.
bool has_unstorable_character(std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<uint8_t>(part[i]);
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        return true;
      case 0xC2:
        if (i + 1 < part.size()) {
          const auto next = static_cast<uint8_t>(part[i + 1]);
          if (next >= 0x80 && next <= 0x9F) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// The full Unicode default lower-casing (multi-character mappings and the
// final sigma included, no language rules), through ICU; ASCII text only
// maps A-Z. Appends to `out` and answers whether it changed anything.
bool lower_case(std::string_view text, std::string& out) {
  bool ascii = true;
  bool upper = false;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (ascii) {
    if (!upper) return false;
    out.assign(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8(nullptr, 0, &length16, text.data(), static_cast<int32_t>(text.size()), &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<size_t>(length16), u'\0');
  u_strFromUTF8(wide.data(), length16, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  std::u16string lowered(wide.size() + 16, u'\0');
  for (;;) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    lowered.resize(static_cast<size_t>(n));
    break;
  }
  status = U_ZERO_ERROR;
  int32_t length8 = 0;
  u_strToUTF8(nullptr, 0, &length8, lowered.data(), static_cast<int32_t>(lowered.size()), &status);
  status = U_ZERO_ERROR;
  out.assign(static_cast<size_t>(length8), '\0');
  u_strToUTF8(out.data(), length8, nullptr, lowered.data(), static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) return false;
  return out != text;
}

}  // namespace

bool is_reserved_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3 || stem.size() > 7) return false;
  // Upper-cased in place of a copy: every part of every path of a build is
  // asked.
  char upper[7];
  for (size_t i = 0; i < stem.size(); ++i) {
    const char ch = stem[i];
    upper[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  const std::string_view text(upper, stem.size());
  if (text == "CON" || text == "PRN" || text == "AUX" || text == "NUL" || text == "CONIN$" ||
      text == "CONOUT$") {
    return true;
  }
  return text.size() == 4 && (text.starts_with("COM") || text.starts_with("LPT")) && text[3] >= '1' &&
         text[3] <= '9';
}

bool is_valid_game_id(std::string_view game) {
  if (game.size() < 2 || game.size() > 32) return false;
  for (const char c : game) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string_view> check_file_path(std::string_view path) {
  if (path.empty()) return "it is empty";
  if (path.find('\\') != std::string_view::npos) return "it uses a backslash; use /";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return "it has a . or .. part";
    if (part.empty()) return "it is absolute or has an empty part";
    if (part.size() > 255) return "a name in it is longer than 255 bytes";
    if (has_unstorable_character(part)) return "it has a character Windows cannot store";
    if (part.back() == ' ' || part.back() == '.') {
      return "a name in it ends with a dot or a space, which Windows drops";
    }
    if (is_reserved_name(part)) return "it uses a name Windows reserves (CON, NUL, COM1, ...)";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::string ManifestError::display() const {
  struct Display {
    std::string operator()(const NotManifest& e) const { return "not a manifest: " + e.message; }
    std::string operator()(const BadFormat& e) const {
      return fmt::format("manifest format {} is not supported", e.format);
    }
    std::string operator()(const BadGameId& e) const { return "bad game id " + e.game; }
    std::string operator()(const BadVersion& e) const {
      return fmt::format(
          "bad version {}: use 1-32 letters, digits, dots, dashes, underscores or plus signs, "
          "starting and ending with a letter or digit, and not a name Windows reserves",
          e.version);
    }
    std::string operator()(const NoFiles&) const { return "the build has no files"; }
    std::string operator()(const BadPath& e) const {
      return fmt::format("bad file path {}: {}", e.path, e.reason);
    }
    std::string operator()(const CaseClash& e) const {
      return fmt::format("{} and {} differ only in letter case, which Windows and macOS cannot store",
                         e.earlier, e.path);
    }
    std::string operator()(const FileIsFolder& e) const {
      return fmt::format("{} is a file, but {} needs it to be a folder", e.file, e.path);
    }
    std::string operator()(const BadSha256& e) const { return "bad SHA-256 for " + e.path; }
    std::string operator()(const LaunchMissing& e) const {
      return fmt::format("the launch program {} is not one of the files", e.exe);
    }
    std::string operator()(const LaunchNotExecutable& e) const {
      return fmt::format("the launch program {} is not marked executable", e.exe);
    }
  };
  return std::visit(Display{}, value);
}

namespace {

// The listener of the Manifest::parse running on this thread, handed to
// the file list's reader (the one list of a manifest) and taken by it.
thread_local FileListListener* file_list_listener = nullptr;

}  // namespace

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text, FileListListener* listener) {
  // Read as json::from_json reads, but with the manifest kept until the
  // listener has stopped using its entries.
  struct Forget {
    ~Forget() { file_list_listener = nullptr; }
  };
  file_list_listener = listener;
  const Forget forget;
  json::Reader reader(text);
  Manifest manifest;
  const bool read = json::Codec<Manifest>::read(reader, manifest) && reader.end();
  // Taken by the list's reader when it told the listener of the list.
  const bool listened = listener != nullptr && file_list_listener == nullptr;
  std::optional<ManifestError> refusal;
  if (!read) {
    refusal = ManifestError::NotManifest{reader.take_error().text()};
  } else if (auto valid = manifest.validate(); !valid) {
    refusal = std::move(valid.error());
  }
  if (refusal) {
    if (listened) listener->stop();
    return std::unexpected(std::move(*refusal));
  }
  return manifest;
}

std::expected<void, ManifestError> Manifest::validate() const {
  if (format != 1) return std::unexpected(ManifestError::BadFormat{format});
  if (!is_valid_game_id(game)) return std::unexpected(ManifestError::BadGameId{game});
  if (!is_valid_version(version)) return std::unexpected(ManifestError::BadVersion{version});
  if (files.empty()) return std::unexpected(ManifestError::NoFiles{});

  // Every path lower-cased, and the files in the order of those keys (list
  // order among equal ones): sorted rather than hashed, since for a build
  // of 100,000 files a hash map of the keys took more memory than the file
  // list itself. Most paths are lower case already and are used as they
  // stand. Keys are made up to the first file whose path or digest is bad.
  std::deque<std::string> changed;
  std::vector<std::string_view> lowered;
  lowered.reserve(files.size());
  std::optional<ManifestError> bad_entry;
  std::string scratch;
  for (const FileEntry& entry : files) {
    if (const auto reason = check_file_path(entry.path)) {
      bad_entry = ManifestError::BadPath{entry.path, std::string(*reason)};
      break;
    }
    if (!entry.sha256.valid()) {
      bad_entry = ManifestError::BadSha256{entry.path};
      break;
    }
    std::string_view key = entry.path;
    if (lower_case(entry.path, scratch)) key = changed.emplace_back(std::move(scratch));
    lowered.push_back(key);
  }
  std::vector<uint32_t> order(lowered.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  // Publishers list the files sorted by path, so the keys are mostly in
  // order already, and then the list order is the sorted one.
  if (!std::is_sorted(lowered.begin(), lowered.end())) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return lowered[a] < lowered[b]; });
  }
  // The first file, in list order, whose key an earlier file has: the
  // second of a run of equal keys, the first of the run being the earlier.
  size_t clash = lowered.size(), earlier = 0;
  for (size_t j = 1; j < order.size(); ++j) {
    if (lowered[order[j]] == lowered[order[j - 1]] && (j < 2 || lowered[order[j - 2]] != lowered[order[j]]) &&
        order[j] < clash) {
      clash = order[j];
      earlier = order[j - 1];
    }
  }
  if (clash < lowered.size()) {
    return std::unexpected(ManifestError::CaseClash{files[earlier].path, files[clash].path});
  }
  if (bad_entry) return std::unexpected(std::move(*bad_entry));
  // The first file listed with exactly `key`, if any.
  auto find_key = [&](std::string_view key) -> std::optional<uint32_t> {
    const auto it = std::lower_bound(order.begin(), order.end(), key,
                                     [&](uint32_t index, std::string_view k) { return lowered[index] < k; });
    if (it == order.end() || lowered[*it] != key) return std::nullopt;
    return *it;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string_view key = lowered[i];
    // The folders this file shares with the one before it were looked up
    // for that file already, and were no file: only the rest are.
    size_t shared = 0;
    if (i > 0) {
      const std::string_view before = lowered[i - 1];
      const size_t most = std::min(key.size(), before.size());
      while (shared < most && key[shared] == before[shared]) ++shared;
    }
    for (size_t slash = key.find('/', shared); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      if (const auto hit = find_key(key.substr(0, slash))) {
        return std::unexpected(ManifestError::FileIsFolder{files[*hit].path, files[i].path});
      }
    }
  }
  const FileEntry* program = file(launch.exe);
  if (program == nullptr) return std::unexpected(ManifestError::LaunchMissing{launch.exe});
  if (platform != Platform::windows_x86_64 && !program->exec) {
    return std::unexpected(ManifestError::LaunchNotExecutable{program->path});
  }
  return {};
}

const FileEntry* Manifest::file(std::string_view path) const {
  for (const FileEntry& entry : files) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

uint64_t Manifest::total_size() const {
  uint64_t total = 0;
  for (const FileEntry& entry : files) {
    if (entry.size > std::numeric_limits<uint64_t>::max() - total) {
      return std::numeric_limits<uint64_t>::max();
    }
    total += entry.size;
  }
  return total;
}

FilePlan plan_files(const Manifest* installed, const Manifest& next) {
  // The installed files sorted by digest (list order among equal ones), so
  // that the first with a digest is found by a binary search: no map of
  // every file of a large build.
  std::vector<const FileEntry*> by_digest;
  if (installed != nullptr) {
    by_digest.reserve(installed->files.size());
    for (const FileEntry& entry : installed->files) by_digest.push_back(&entry);
    std::stable_sort(by_digest.begin(), by_digest.end(),
                     [](const FileEntry* a, const FileEntry* b) { return a->sha256 < b->sha256; });
  }
  FilePlan plan;
  for (const FileEntry& entry : next.files) {
    const auto it = std::lower_bound(by_digest.begin(), by_digest.end(), entry.sha256,
                                     [](const FileEntry* a, const FileDigest& d) { return a->sha256 < d; });
    if (it != by_digest.end() && (*it)->sha256 == entry.sha256) {
      plan.reuse.push_back({&entry, (*it)->path});
    } else {
      plan.fetch.push_back(&entry);
    }
  }
  return plan;
}

Result<Manifest> parse_installed_manifest(std::string_view text, FileListListener* listener) {
  auto manifest = Manifest::parse(text, listener);
  if (!manifest) return fail(CoreError::BadFile{"state.json", manifest.error().display()});
  return std::move(*manifest);
}

namespace {

// The value of each lower-case hex digit, and 0x10 for every other byte: a
// table, since decoding the digests by comparisons took a sixth of reading a
// build of 100,000 files.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0x10);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

FileDigest::FileDigest(std::string_view text) {
  if (text.size() != 64) return;
  uint8_t bad = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    const uint8_t high = kHexValues[static_cast<uint8_t>(text[2 * i])];
    const uint8_t low = kHexValues[static_cast<uint8_t>(text[2 * i + 1])];
    bad |= high | low;
    bytes_[i] = static_cast<uint8_t>(high << 4 | (low & 0xf));
  }
  if (bad & 0x10) {
    bytes_ = {};
    return;
  }
  valid_ = true;
}

std::string FileDigest::hex() const {
  if (!valid_) return {};
  std::string text(64, '0');
  for (size_t i = 0; i < bytes_.size(); ++i) {
    text[2 * i] = kHexDigits[bytes_[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes_[i] & 0xf];
  }
  return text;
}

size_t FileDigest::hash() const {
  // The bytes of a digest are as good as random already.
  size_t value = 0;
  std::memcpy(&value, bytes_.data(), sizeof value);
  return value;
}

bool FileDigest::operator==(std::string_view text) const {
  if (!valid_ || text.size() != 64) return false;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (text[2 * i] != kHexDigits[bytes_[i] >> 4] || text[2 * i + 1] != kHexDigits[bytes_[i] & 0xf]) {
      return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const FileDigest& digest) {
  return out << (digest.valid() ? digest.hex() : std::string("(not a SHA-256)"));
}

namespace json {

bool Codec<FileDigest>::read(Reader& r, FileDigest& out) {
  thread_local std::string text;
  if (!Codec<std::string>::read(r, text)) return false;
  out = FileDigest(text);
  return true;
}

bool Codec<std::vector<FileEntry>>::read(Reader& r, std::vector<FileEntry>& out) {
  FileListListener* listener = nullptr;
  const auto make_room = [&] {
    listener = std::exchange(file_list_listener, nullptr);
    // Each entry read opens with a "{" or "[" of its own and takes at least
    // nine bytes (["",0,""]); one more may be begun and refused. A list
    // with room for more than a million entries grows as it goes instead,
    // and then nobody is told.
    constexpr size_t kMostRoom = size_t{1} << 20;
    const std::string_view rest = r.rest();
    size_t openings = 0;
    for (const char ch : rest) openings += static_cast<size_t>(ch == '{') + static_cast<size_t>(ch == '[');
    const size_t room = std::min(openings, rest.size() / 9) + 1;
    if (room <= kMostRoom) {
      out.reserve(out.size() + room);
      if (listener != nullptr) listener->start(out.data(), out.capacity());
    } else if (listener != nullptr) {
      file_list_listener = std::exchange(listener, nullptr);  // not taken: nothing was told
    }
  };
  return read_elements(r, make_room, [&](Reader& reader) {
    out.emplace_back();
    if (!Codec<FileEntry>::read(reader, out.back())) return false;
    if (listener != nullptr) listener->read(out.size());
    return true;
  });
}

bool Codec<Platform>::read(Reader& r, Platform& out) {
  // The variant's name as the reader reads an identifier: a string, named
  // as found when it is no platform.
  const auto variant = [&r, &out]() {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    if (c != '"') return r.invalid_type("variant identifier");
    r.eat();
    std::string_view name;
    if (!r.parse_str(name)) return false;
    const auto platform = Platform::from_name(name);
    if (!platform) {
      r.fail_message(fmt::format(
          "unknown variant `{}`, expected one of `linux-x86_64`, `windows-x86_64`, `macos-universal`",
          name));
      r.fix_position();
      return false;
    }
    out = *platform;
    return true;
  };
  const int c = r.peek_ws();
  if (c == '"') return variant();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '{') return r.fail_peek(Code::ExpectedSomeValue);
  if (!r.enter()) return false;
  r.eat();
  if (!variant() || !r.object_colon()) return false;
  // The member's value must be null.
  const int v = r.peek_ws();
  if (v < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (v != 'n') return r.invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  r.leave();
  const int end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return true;
  }
  return r.fail(end < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
}

}  // namespace json
}  // namespace korvane
