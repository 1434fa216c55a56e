// The self-updater service of the window shell: asks the update endpoint
// whether a newer program is offered, downloads it, verifies its signature
// against the configured key, and puts it in place of the running program
// file. The application's update state (app/updates.h) drives it; nothing
// here keeps state between calls.
//
// The portable build's updater (`make_portable_updater`):
// - The endpoint's placeholders become "linux", "x86_64" and the running
//   version; only https is spoken, to the endpoint and for the download.
//   The endpoint answers 204 for no update, or 200 with a JSON object
//   {"version": "0.2.0", "notes": "..." or null, "url": "https://...",
//   "signature": "<the text of the file's .minisig>"}; other members are
//   ignored. Only a version greater than the running one (semantic version
//   precedence) is offered.
// - The file is the new program file itself, signed with minisign: the key
//   is the base64 of a minisign public-key file; the signature's key id
//   must be the key's, the Ed25519 signature must verify over the file
//   (the pre-hashed "ED" form, BLAKE2b-512, or the plain "Ed" form), and
//   the global signature over the signature and its trusted comment. The
//   trusted comment names the version it was signed for as a word
//   "version:<v>" among its space- or tab-separated words, as
//   `minisign -S -t "timestamp:<t> file:korvane version:0.2.0"` writes it.
// - `download` verifies before it hands the bytes out; `install` verifies
//   them again, writes them to a new O_EXCL temporary in the program's
//   folder (mode 0755), flushes it, renames it over the program file and
//   flushes the folder. A failed install leaves the program file as it was
//   and no temporary behind.
//
// Thread safety: an `Updater` may be used from any thread; `check` and
// `download` wait on the network, `install` only on the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::update {

// The time-outs of the updater's own HTTP client.
struct ClientTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds read{60'000};  // the longest wait for data, counted again after each read
};

// An update the endpoint offered, as the check produced it; handed back to
// `download` and `install`.
struct Release {
  std::string version;               // the offered version, a semantic version
  std::optional<std::string> notes;  // release notes, none when the answer had none
  std::string url;                   // where the program file is downloaded from
  std::string signature;             // the signature file's text (minisign form)
  ClientTimeouts timeouts{};         // those of the check that offered it; the download keeps them
};


// What one check is set up with.
struct CheckSettings {
  // The endpoint with its placeholders "{{target}}", "{{arch}}" and
  // "{{current_version}}" (also percent-encoded); only https is accepted.
  std::string endpoint;
  ClientTimeouts timeouts;
};

// Each received chunk: its length and the total length when the answer told it.
using ChunkSink = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

// Every failure is a text for a person.
template <class T>
using Outcome = std::expected<T, std::string>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the endpoint; none when it offers nothing newer than the running
  // version.
  virtual Outcome<std::optional<Release>> check(const CheckSettings& settings) = 0;
  // The release's file, whole, once its signature verified (and named the
  // release's version); nothing is written to disk.
  virtual Outcome<std::vector<uint8_t>> download(const Release& release,
                                                 const ChunkSink& on_chunk) = 0;
  // Puts the verified bytes in place of the program file. Restarting the
  // program afterwards is the window shell's (`relaunch` only says whether
  // it will).
  virtual Outcome<void> install(const Release& release, std::span<const uint8_t> bytes,
                                bool relaunch) = 0;
  // The program is ending: a check or download in flight fails soon, later
  // ones at once; `install` still works (a pending update is installed on
  // exit).
  virtual void cancel_transfers() {}
};

// What the portable build's updater is made with.
struct PortableConfig {
  // The base64 text of a minisign public-key file (152 characters for the
  // built-in key). A key that does not decode fails every check.
  std::string verification_key;
  // The running program's version, a semantic version ("0.1.0").
  std::string current_version;
  // The program file an install replaces; its folder is the install folder.
  std::filesystem::path program_file;
  // Refuse an update whose trusted comment does not name its version.
  bool require_signed_version = true;
  // As http::Settings::extra_ca_file: an authority trusted besides the
  // system's (tests and the demo); empty: none.
  std::string extra_ca_file{};
};

std::unique_ptr<Updater> make_portable_updater(PortableConfig config);

// Semantic version precedence: negative, 0 or positive as `a` is lower,
// equal or greater than `b` (build metadata ignored); none when either is
// not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace korvane::update
