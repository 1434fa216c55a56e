// The device key file: the 32-byte seed of this computer's DeviceKey as
// base64url and one line feed in <data>/device.key, read (or made on first
// use) when the launcher opens and replaced through device.key.new when the
// account adopts a new key. The file is a secret: mode 0600, its folder made
// with mode 0700 when missing. Also the device's display name sent to the service. Synchronous
// file work, no state of its own: callers serialise writes of one file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "proto/error.h"
#include "proto/keys.h"

namespace korvane {

// The key in `path`. A missing file gives a new key, written straight to
// `path` (its folder created). White space around the key text is ignored;
// any other content is CoreError::BadFile "not a device key" and the file is
// left alone; a file that cannot be read, or is not UTF-8, is CoreError::Io.
Result<DeviceKey> load_device_key(const std::filesystem::path& path);

// Replaces the key in `path`: written whole to "<name>.new" beside it (a
// stale one removed first), then renamed over it. On failure `path` keeps the
// old key.
Status write_device_key(const std::filesystem::path& path, const DeviceKey& key);

// "{host} (Linux)", the host name trimmed; "Desktop" in its place when the
// system gives none, or one that is not UTF-8 or is blank.
std::string device_name();
std::string device_name_for(const std::optional<std::string>& host);

}  // namespace korvane
