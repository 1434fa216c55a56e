// Driving korvane_install_host (core/install_host_main.cc) from a test or a
// bench program: a data folder that the host's launcher opens signed in with
// a known device key and holding a given catalog, and the request that
// starts the host on it. Header-only; plain functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/device_key.h"
#include "platform/process.h"
#include "platform/scratch_dir.h"
#include "proto/error.h"

namespace korvane {

// The device key and the catalog cache (the service's catalog answer) that
// a launcher opened on `data` starts with.
inline Status prepare_host_data(const std::filesystem::path& data, const DeviceKey& key,
                                const std::string& catalog_body) {
  if (auto written = write_device_key(data / "device.key", key); !written) return written;
  std::filesystem::create_directories(data / "cache");
  write_file_text(data / "cache" / "catalog.json", "{\"etag\":null,\"catalog\":" + catalog_body + "}\n");
  return {};
}

struct HostFolders {
  std::filesystem::path data;
  std::filesystem::path library;
};

// Installs `game` (or verifies it, with "--verify" among `extra`) against
// the service at `service`, trusting `publish_key`.
inline SpawnRequest install_host_request(const std::filesystem::path& host, const HostFolders& folders,
                                         const std::string& service, const std::string& publish_key,
                                         const std::string& game, std::vector<std::string> extra = {}) {
  SpawnRequest request;
  request.program = host;
  request.args = {"--data",    folders.data.string(), "--library", folders.library.string(),
                  "--service", service,               "--key",     publish_key,
                  "--game",    game};
  request.args.insert(request.args.end(), extra.begin(), extra.end());
  return request;
}

}  // namespace korvane
