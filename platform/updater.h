// The self-updater service of the window shell: asks the update endpoint
// whether a newer program is offered, downloads it, verifies its signature
// against the configured key, and puts it in place of the running program
// file. The application's update state (app/updates.h) drives it; nothing
// here keeps state between calls.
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
#include <vector>

namespace korvane::update {

// An update the endpoint offered, as the check produced it; handed back to
// `download` and `install`.
struct Release {
  std::string version;               // the offered version, a semantic version
  std::optional<std::string> notes;  // release notes, none when the answer had none
  std::string url;                   // where the program file is downloaded from
  std::string signature;             // the signature file's text (minisign form)
};

// The time-outs of the updater's own HTTP client.
struct ClientTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds read{60'000};  // the longest wait for data, counted again after each read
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
};

}  // namespace korvane::update
