#include "tools/publish.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include "proto/hash.h"
#include "proto/keys.h"

namespace korvane::tools {
namespace {

using json = nlohmann::json;

TEST(Publish, ManifestIsSignedAndLargeFilesHaveSeveralFrames) {
  PublisherKey key = PublisherKey::generate();
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 7));
  std::vector<BuildFile> files = {{"bin/game", "#!/bin/sh\n", false}, {"data/big.bin", big, false},
                                  {"data/same.txt", "same", false}};
  PublishOptions options{.game = "demo", .version = "1.0", .exe = "bin/game", .frame_size = 100000};
  auto v1 = publish_files(files, options, key);
  ASSERT_TRUE(v1);
  std::string big_id = sha256_hex(std::string_view(big));
  ASSERT_TRUE(v1->blobs.contains(big_id));
  EXPECT_EQ(count_frames(v1->blobs[big_id]), 3u);
  EXPECT_EQ(count_frames(v1->blobs[sha256_hex(std::string_view("same"))]), 1u);

  const std::string& compressed = v1->blobs[big_id];
  std::string round(big.size(), '\0');
  size_t n = ZSTD_decompress(round.data(), round.size(), compressed.data(), compressed.size());
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(round, big);

  std::vector<std::string> keys{key.public_key_text()};
  EXPECT_TRUE(verify_manifest(keys, v1->manifest, v1->signature));
  json manifest = json::parse(v1->manifest);
  EXPECT_EQ(manifest["launch"]["exe"], "bin/game");
  EXPECT_EQ(manifest["files"][0]["exec"], true);  // the launch program is executable
  EXPECT_EQ(v1->size, big.size() + 10 + 4);

  // A second version shares the blobs of its unchanged files.
  files[0].content = "#!/bin/sh\necho 2\n";
  options.version = "1.1";
  auto v2 = publish_files(files, options, key);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->blobs.contains(big_id));
  EXPECT_EQ(v2->blobs[big_id], v1->blobs[big_id]);
  EXPECT_NE(v2->files[0].sha256, v1->files[0].sha256);

  options.exe = "missing";
  EXPECT_FALSE(publish_files(files, options, key));
}

}  // namespace
}  // namespace korvane::tools
