/*
 * Looks for a newer release over HTTPS, downloads it, checks its minisign signature and puts it in
 * place of the program file. A check turns the endpoint's JSON answer into a Release, which the
 * caller hands to the download and then, with the bytes, to the install. The download and the
 * install run the same verification, so the install does not depend on where its bytes came from.
 * The key is decoded once at construction, and a bad key comes back as the error of each later
 * step. The cancel flag is the one member that changes after that, and running transfers poll it.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/random.h"
#include "platform/safe_fs.h"

namespace korvane::update {
namespace {

// These two fill the target and arch placeholders of the endpoint.
constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";
// The update description is a few lines of JSON and a signature.
constexpr size_t kDescriptionCap = size_t{1} << 20;
// A Content-Length is only a claim: memory is reserved up to this much.
constexpr uint64_t kReserveCap = uint64_t{256} << 20;
// The shared end of two messages, one about the endpoint and one about the download's URL.
constexpr std::string_view kSecureOnly = "must use a secure protocol such as https";

constexpr size_t kKeyIdSize = 8;
using KeyId = std::array<uint8_t, kKeyIdSize>;

// Filled by decode_key from 42 bytes: 2 of algorithm mark, 8 of key id and 32 of Ed25519 key.
struct PublicKey {
  KeyId id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// Holds two signatures: one over the file or its hash, and a global one over the first signature
// joined with the trusted comment.
struct Signature {
  bool prehashed = false;  // "ED": the signature is over the file's BLAKE2b-512
  KeyId key_id{};
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global_signature{};
};

bool init_sodium() {
  // The static runs sodium_init once, even with several threads, and keeps its result; a failure
  // therefore stays for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict decoding: no character is skipped, and text left over after the base64 is refused. The
// buffer has 3 bytes for each 4 characters and 3 to spare, so 56 characters get 45 bytes for the
// 42 they decode to, and the vector is then cut to the real length.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a text, "\r\n" taken as "\n"; a last empty line dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the given text, which must outlive them. "a\r\nb\n" gives "a" and
  // "b": after the last newline the text is empty and the loop ends.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// minisign shows a key id as the little-endian number its bytes make.
std::string key_id_text(const KeyId& id) {
  std::string text;
  // Goes from the last byte to the first, so the bytes 01 02 03 04 05 06 07 08 read
  // 0807060504030201.
  for (size_t i = kKeyIdSize; i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

// Base64 is undone twice: the key text encodes a whole public-key file, and the second line of
// that file encodes the key itself. Each failure gives the same message.
std::expected<PublicKey, std::string> decode_key(std::string_view key_text) {
  const std::string refused = "the updater key is not a minisign public key";
  auto file = base64_decode(key_text);
  if (!file) return std::unexpected(refused);
  auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(refused);
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd') {
    return std::unexpected(refused);
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdSize, key.id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdSize, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

// Unlike the key, the signature arrives as the plain text of its file, four lines, with base64
// only in the second and fourth. The second must decode to 74 bytes (2 + 8 + 64) and the fourth to
// 64.
std::expected<Signature, std::string> decode_signature(std::string_view text) {
  const std::string refused = "the update's signature is not a minisign signature";
  auto lines = split_lines(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return std::unexpected(refused);
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES || (*raw)[0] != 'E' ||
      ((*raw)[1] != 'D' && (*raw)[1] != 'd')) {
    return std::unexpected(refused);
  }
  Signature sig;
  // The second letter alone picks the form: "D" means the file's hash was signed, "d" the file
  // itself.
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, kKeyIdSize, sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdSize, crypto_sign_BYTES, sig.signature.begin());
  // Kept exactly as it stands after the prefix, because the global signature covers these bytes;
  // trimming them would make it fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

// Compares whole words parted by spaces or tabs. A comment with "version:1.2.0-rc.1" therefore
// does not name 1.2.0, which a plain substring search would accept.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string word = fmt::format("version:{}", version);
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

// Every check of the file against the key, in the order minisign makes
// them; nothing of the file is trusted before all of them passed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                        std::span<const uint8_t> file,
                                        std::optional<std::string_view> version) {
  if (!init_sodium()) return std::unexpected("the signature library cannot start");
  auto sig = decode_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // The id is a label that neither signature covers, so a match proves nothing. Comparing it first
  // gives a message that names both keys instead of a bare verification failure.
  if (sig->key_id != key.id) {
    return std::unexpected(fmt::format("the update is signed with the key {}, not with the updater key {}",
                                       key_id_text(sig->key_id), key_id_text(key.id)));
  }
  int verified;
  if (sig->prehashed) {
    // The prehashed form signs the full 64-byte unkeyed BLAKE2b digest; a shorter digest would be
    // a different hash and would not verify.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig->signature.data(), file.data(), file.size(),
                                           key.key.data());
  }
  if (verified != 0) return std::unexpected("the update's signature does not verify");
  // The message is the 64 signature bytes followed by the comment. That ties the comment to this
  // very signature, so one taken from another signature does not verify.
  std::vector<uint8_t> signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("the trusted comment of the update's signature does not verify");
  }
  // Has to come after the global check, since the comment proves nothing before it. Without this
  // step, an older file with its genuine signature would pass under a newer version number. No
  // version given means no such demand.
  if (version && !names_version(sig->trusted_comment, *version)) {
    return std::unexpected(
        fmt::format("the update's signature does not name the version {} it was signed for", *version));
  }
  return {};
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
}

// One brace of a placeholder at `at`, as written or percent-encoded;
// answers its length, 0 when there is none.
size_t brace_at(std::string_view text, size_t at, char brace) {
  if (at < text.size() && text[at] == brace) return 1;
  // The percent-encoded braces are %7B and %7D; adding 32 to the letter accepts %7b and %7d as
  // well.
  const char hex = brace == '{' ? 'B' : 'D';
  if (at + 3 <= text.size() && text[at] == '%' && text[at + 1] == '7' &&
      (text[at + 2] == hex || text[at + 2] == hex + 32)) {
    return 3;
  }
  return 0;
}

// Replaces names in double braces, whether the braces are plain or percent-encoded:
// "/{{target}}/%7B%7Barch%7D%7D" becomes "/linux/x86_64". Inserted values are not scanned again,
// because the position moves on in the endpoint and not in the output.
std::string fill_placeholders(std::string_view endpoint, std::string_view version) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {"target", kTarget}, {"arch", kArch}, {"current_version", version}};
  std::string out;
  size_t i = 0;
  while (i < endpoint.size()) {
    size_t at = i;
    size_t open1 = brace_at(endpoint, at, '{');
    size_t open2 = open1 ? brace_at(endpoint, at + open1, '{') : 0;
    bool replaced = false;
    if (open2) {
      at += open1 + open2;
      for (const auto& [word, value] : words) {
        if (endpoint.substr(at, word.size()) != word) continue;
        size_t close1 = brace_at(endpoint, at + word.size(), '}');
        size_t close2 = close1 ? brace_at(endpoint, at + word.size() + close1, '}') : 0;
        // Without both closing braces this is no placeholder: "{{targets}}" matches the word but
        // fails here.
        if (!close2) continue;
        out += value;
        i = at + word.size() + close1 + close2;
        replaced = true;
        break;
      }
    }
    // Copies one character and tries again from the next, so "{{{arch}}" gives "{x86_64" and an
    // unknown name stays as written.
    if (!replaced) out += endpoint[i++];
  }
  return out;
}

// ---- semantic versions ----

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  // Views into the parsed text, which must stay alive and unmoved while the Version is in use.
  std::vector<std::string_view> pre;  // pre-release identifiers
};

bool is_numeric(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Gives at least one part and keeps empty ones, so "1..2" becomes "1", "" and "2", and the
// callers' checks can refuse the gap.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Takes "0" but not "01", and gives nothing for a value that does not fit in 64 bits.
std::optional<uint64_t> number(std::string_view text) {
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  // The build part goes first because it may contain hyphens itself. "1.2.3-rc-1.4+b-7" gives the
  // numbers 1, 2 and 3 with the identifiers "rc-1" and "4"; "b-7" is checked and then dropped, so
  // it plays no part in comparisons.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(text.substr(dash + 1));
    for (auto id : v.pre) {
      // An identifier of digits only must also pass number(), which lets compare() read its value
      // without a check.
      if (!is_identifier(id) || (is_numeric(id) && !number(id))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Orders by semantic-version precedence and answers -1, 0 or 1. The first difference decides.
int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release is lower than its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto x = a.pre[i], y = b.pre[i];
    if (x == y) continue;
    const bool xn = is_numeric(x), yn = is_numeric(y);
    // By value, so rc.2 is below rc.11 although "2" sorts after "11" as text. Equal values cannot
    // get here: without leading zeros they have equal texts, which were skipped above.
    if (xn && yn) return *number(x) < *number(y) ? -1 : 1;
    // A numeric identifier is lower than one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list is higher: 1.0.0-rc is below 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- the updater ----

class PortableUpdater final : public Updater {
 public:
  explicit PortableUpdater(PortableConfig config)
      : config_(std::move(config)), key_(decode_key(config_.verification_key)) {}

  // Has three results: an error, an empty value when there is nothing newer, or the release to
  // offer.
  Outcome<std::optional<Release>> check(const CheckSettings& settings) override {
    if (!key_) return std::unexpected(key_.error());
    if (!is_https(settings.endpoint)) return std::unexpected(fmt::format("the update endpoint {}", kSecureOnly));
    auto running = parse_version(config_.current_version);
    if (!running) {
      return std::unexpected(
          fmt::format("the running version {} is not a semantic version", config_.current_version));
    }
    auto client = make_client(settings.timeouts);
    if (!client) return std::unexpected(client.error());
    http::Request request;
    request.url = fill_placeholders(settings.endpoint, config_.current_version);
    request.add_header("Accept", "application/json");
    request.cancelled = cancel_check();
    auto answer = client->send(std::move(request));
    if (!answer) {
      return std::unexpected(fmt::format("the update endpoint could not be asked: {}", answer.error().text()));
    }
    // Status 204 is the endpoint's way to say that there is no update, so it is a success without
    // a release.
    if (answer->status() == 204) return std::nullopt;
    if (answer->status() != 200) {
      return std::unexpected(
          fmt::format("the update endpoint did not answer with success: {}", status_text(*answer)));
    }
    auto body = answer->read_all(kDescriptionCap);
    if (!body) {
      return std::unexpected(fmt::format("the update endpoint's answer could not be read: {}", body.error().text()));
    }
    auto release = parse_release(*body);
    if (!release) {
      return std::unexpected(
          fmt::format("the update endpoint's answer is not a readable update description: {}", release.error()));
    }
    // The timeouts travel with the release, because the download gets no settings of its own.
    release->timeouts = settings.timeouts;
    // Needs no check, as parse_release has refused versions that do not parse. The result points
    // into the release's version text, so the comparison must be done before the release is moved
    // out.
    auto offered = parse_version(release->version);
    // An equal version is no update either, and versions that differ only in the part after "+"
    // count as equal.
    if (compare(*offered, *running) <= 0) return std::nullopt;
    return std::optional<Release>(std::move(*release));
  }

  Outcome<std::vector<uint8_t>> download(const Release& release, const ChunkSink& on_chunk) override {
    if (!key_) return std::unexpected(key_.error());
    // This URL comes from the endpoint's answer, so the check of the endpoint says nothing about
    // it.
    if (!is_https(release.url)) return std::unexpected(fmt::format("the update download {}", kSecureOnly));
    auto client = make_client(release.timeouts);
    if (!client) return std::unexpected(client.error());
    http::Request request;
    request.url = release.url;
    request.cancelled = cancel_check();
    auto answer = client->send(std::move(request));
    if (!answer) return std::unexpected(fmt::format("the update download failed: {}", answer.error().text()));
    if (answer->status() != 200) {
      return std::unexpected(fmt::format("the update download failed with status {}", status_text(*answer)));
    }
    const std::optional<uint64_t> total = answer->content_length();
    std::vector<uint8_t> bytes;
    // A claimed length of 1 GiB reserves only 256 MiB; the vector grows past that if the bytes
    // really come.
    if (total) bytes.reserve(static_cast<size_t>(std::min(*total, kReserveCap)));
    while (true) {
      auto chunk = answer->next_chunk();
      if (!chunk) return std::unexpected(fmt::format("the update download failed: {}", chunk.error().text()));
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      bytes.insert(bytes.end(), chunk->begin(), chunk->end());
      // Reports the size of this chunk and not the sum so far, and does so before the signature
      // check: full progress does not yet mean an accepted file.
      if (on_chunk) on_chunk(chunk->size(), total);
    }
    if (auto verified = verify_release(release, bytes); !verified) return std::unexpected(verified.error());
    return bytes;
  }

  Outcome<void> install(const Release& release, std::span<const uint8_t> bytes, bool) override {
    // The bytes came from `download`, but nothing reaches the disk unless
    // it verifies here and now.
    if (!key_) return std::unexpected(key_.error());
    if (auto verified = verify_release(release, bytes); !verified) return std::unexpected(verified.error());
    return place(bytes);
  }

  // Nothing here sets the flag back, so later checks and downloads of this object see it as well.
  // The install does not look at it.
  void cancel_transfers() override { cancelled_.store(true); }

 private:
  http::CancelCheck cancel_check() const {
    // The callback holds a plain pointer to this updater, so it must not be used after the updater
    // is gone.
    return [this] { return cancelled_.load(); };
  }

  std::expected<http::Client, std::string> make_client(const ClientTimeouts& timeouts) const {
    http::Settings settings;
    settings.connect_timeout = timeouts.connect;
    settings.read_timeout = timeouts.read;
    settings.extra_ca_file = config_.extra_ca_file;
    auto client = http::Client::create(std::move(settings));
    if (!client) {
      return std::unexpected(fmt::format("the updater cannot make its HTTP client: {}", client.error().detail));
    }
    return std::move(*client);
  }

  // Falls back from the server's own phrase to the standard one and then to the number alone: "404
  // Not Found", or just "404".
  static std::string status_text(const http::Answer& answer) {
    std::string_view reason = answer.reason();
    if (reason.empty()) reason = http::canonical_reason(answer.status());
    return reason.empty() ? std::to_string(answer.status()) : fmt::format("{} {}", answer.status(), reason);
  }

  static std::expected<Release, std::string> parse_release(const std::string& body) {
    using nlohmann::json;
    // With exceptions turned off, bad JSON gives a discarded value for the next line to test.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected("it is not JSON");
    if (!doc.is_object()) return std::unexpected("it is not a JSON object");
    Release release;
    for (auto [name, field] : {std::pair{"version", &release.version}, {"url", &release.url},
                               {"signature", &release.signature}}) {
      auto it = doc.find(name);
      if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", name));
      if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", name));
      *field = it->get<std::string>();
    }
    // Notes may be absent or null, and either leaves the field at its default; other types are an
    // error. Fields not named here are ignored.
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected("field `notes` is neither a string nor null");
      release.notes = it->get<std::string>();
    }
    if (!parse_version(release.version)) {
      return std::unexpected(fmt::format("the version {} is not a semantic version", release.version));
    }
    return release;
  }

  // Reads the key without testing it, so callers must first have returned the key's error. The
  // configuration decides whether the signed comment has to name the release's version.
  std::expected<void, std::string> verify_release(const Release& release,
                                                  std::span<const uint8_t> bytes) const {
    return verify(*key_, release.signature, bytes,
                  config_.require_signed_version ? std::optional<std::string_view>(release.version)
                                                 : std::nullopt);
  }

  // The new program file goes in beside the old one and replaces it in one
  // rename, so that the program file is at every moment the old one or
  // the new one, whole.
  Outcome<void> place(std::span<const uint8_t> bytes) const {
    const std::filesystem::path& program = config_.program_file;
    // A bare file name has no parent path and means the current folder.
    const std::filesystem::path folder = program.parent_path().empty() ? "." : program.parent_path();
    const std::string name = program.filename().native();
    auto failed = [&](std::string_view what, int error) {
      return std::unexpected(fmt::format("cannot {} in {}: {}", what, folder.string(), std::strerror(error)));
    };
    // Create, rename and unlink all work relative to this descriptor, so they stay in one folder
    // even if its path changes meanwhile. One folder also means one file system, which the rename
    // needs.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed("open the install folder", errno);
    std::array<uint8_t, 8> random{};
    platform::fill_random(random);
    // The 8 random bytes become 16 hex digits. O_EXCL below makes a name that already exists an
    // error, so no existing file is written over.
    std::string temporary = ".korvane-update-";
    for (uint8_t b : random) temporary += fmt::format("{:02x}", b);
    UniqueFd file(::openat(dir.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file) return failed("create the new program file", errno);
    // Takes the error number as a value, because closing and unlinking may change errno before the
    // message is made.
    auto discard = [&](std::string_view what, int error) {
      file.reset();
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      return failed(what, error);
    };
    // The mode is set outright: the umask must not take the execute bits.
    if (::fchmod(file.get(), 0755) != 0) return discard("make the new program file executable", errno);
    if (int error = write_fully(file.get(), bytes.data(), bytes.size()); error != 0) {
      return discard("write the new program file", error);
    }
    // Must come before the rename: otherwise a crash could leave the program's name on a file
    // whose contents never reached the disk.
    if (::fsync(file.get()) != 0) return discard("flush the new program file", errno);
    // Closing can still report a failed write, so its result is checked while the old program is
    // in place.
    if (int error = file.close(); error != 0) return discard("write the new program file", error);
    // The rename changes the folder's entry and does not write into the old file, so a process
    // still running the old program keeps its contents.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
      return discard(fmt::format("put the new program file in place of {}", name), errno);
    }
    // The new file is in place from here on; a folder that cannot be
    // flushed only risks the old file coming back after a crash, which is
    // no reason to report the install as failed.
    ::fsync(dir.get());
    return {};
  }

  // Must stay declared before the key, which is decoded from this member during construction.
  PortableConfig config_;
  std::expected<PublicKey, std::string> key_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// A bad key does not fail here; it shows as an error from the first call that needs it.
std::unique_ptr<Updater> make_portable_updater(PortableConfig config) {
  return std::make_unique<PortableUpdater>(std::move(config));
}

// Gives nothing when either text is not a full semantic version, which callers must keep apart
// from 0 for equal ones: "1.2" has no order, while "1.2.0" against "1.2.0+x" gives 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

}  // namespace korvane::update
