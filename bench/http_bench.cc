// Blob download throughput of the service client (Api::blob, body pulled
// chunk by chunk and dropped) beside the curl command line fetching the same
// blob from the same loopback fake service. Usage: http_bench [MiB]
// (default 256). Three downloads per side, three transfers at once in the
// second case as the install engine runs them; the best run counts.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/client.h"
#include "proto/keys.h"
#include "tools/fake_service.h"

namespace {

using korvane::bench::seconds;

bool drain(korvane::Response& response) {
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return false;
    if (chunk->empty()) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const size_t size = mib << 20;
  korvane::tools::FakeService service;
  if (!service.start()) return 1;
  auto key = korvane::DeviceKey::generate();
  service.add_device(service.add_profile("bench"), key.public_key_text(), "bench");
  std::string blob(size, '\0');
  for (size_t i = 0; i < size; i += 4096) blob[i] = static_cast<char>(i >> 12);
  const std::string id(64, 'b');
  service.put_blob(id, std::move(blob));

  auto api = korvane::Api::create(service.base_url(), key);
  if (!api || !(*api)->login()) return 1;
  const std::string token = *(*api)->token();
  const std::string url = (*api)->url({"v1", "blobs", id}).href();

  for (int parallel : {1, 3}) {
    double ours = 1e9, peer = 1e9;
    for (int run = 0; run < 3; ++run) {
      std::atomic<bool> ok{true};
      ours = std::min(ours, seconds([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < parallel; ++t) {
          threads.emplace_back([&] {
            auto response = (*api)->blob(id, 0);
            if (!response || !drain(*response)) ok = false;
          });
        }
        for (auto& t : threads) t.join();
      }));
      if (!ok) {
        std::fprintf(stderr, "download failed\n");
        return 1;
      }
      std::string command, waits = "true";
      for (int t = 0; t < parallel; ++t) {
        command += "curl -sf -o /dev/null -H 'Authorization: Bearer " + token + "' '" + url + "' & p" +
                   std::to_string(t) + "=$!; ";
        waits += " && wait $p" + std::to_string(t);
      }
      command += waits;
      peer = std::min(peer, seconds([&] { korvane::bench::run_shell(command); }));
    }
    const double megabytes = static_cast<double>(size) * parallel / 1e6;
    korvane::bench::print_line("blob download x" + std::to_string(parallel) + " " + std::to_string(mib) + " MiB",
                               megabytes / ours, megabytes / peer);
  }
  return 0;
}
