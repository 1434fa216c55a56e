// Keys and signatures of Debian's `minisign` program, made at test time, for
// the tests of the self-updater and the demo: the key pair lives in a folder
// the test owns, and signatures are made by the real tool so that the
// updater is checked against the format as minisign writes it. Header-only;
// one object per test thread.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/scratch_dir.h"

namespace korvane {

// The trusted comment the publishing side writes: minisign's own default
// words, and the version the file was signed for.
inline std::string update_trusted_comment(std::string_view version, std::string_view file_name = "korvane") {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return "timestamp:" + std::to_string(now) + "\tfile:" + std::string(file_name) +
         "\tversion:" + std::string(version);
}

class MinisignKey {
 public:
  // A new key pair without a password in `folder` (created if missing).
  explicit MinisignKey(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ok_ = run("minisign -G -W -f -p '" + public_file().string() + "' -s '" + secret_file().string() + "'");
  }

  // False when minisign could not make the key (not installed?).
  bool ok() const { return ok_; }
  std::filesystem::path public_file() const { return folder_ / "minisign.pub"; }
  std::filesystem::path secret_file() const { return folder_ / "minisign.key"; }

  // The updater key: the standard base64 of the public-key file.
  std::string public_key_text() const {
    const std::string file = read_file_text(public_file());
    std::string out(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

  // The text of a signature file for `file` with this trusted comment (no
  // quote characters in it); `legacy` signs the file itself ("Ed") instead
  // of its BLAKE2b-512 hash ("ED"). Empty when minisign failed.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const std::filesystem::path signature = folder_ / "last.minisig";
    std::filesystem::remove(signature);
    if (!run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + secret_file().string() +
             "' -m '" + file.string() + "' -x '" + signature.string() + "' -t '" + trusted_comment +
             "'")) {
      return {};
    }
    return read_file_text(signature);
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
  }

  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace korvane
