/*
 * Checks publishing from input to result: builds made in memory are verified, decompressed and
 * compared, and a store written to disk is loaded by a FakeService. The last test runs a demo
 * script through the shell and checks its output and exit code. Work on disk happens in temporary
 * folders named with the process id, so that parallel runs do not collide.
 */
#include "tools/publish.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "proto/hash.h"
#include "proto/keys.h"
#include "tools/demo_catalog.h"
#include "tools/fake_service.h"

namespace korvane::tools {
namespace {

using json = nlohmann::json;

TEST(Publish, ManifestIsSignedAndLargeFilesHaveSeveralFrames) {
  PublisherKey key = PublisherKey::generate();
  std::string big(300000, '\0');
  // A fixed pattern rather than random bytes, so the content and its hash are the same on each
  // run.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 7));
  std::vector<BuildFile> files = {{"bin/game", "#!/bin/sh\n", false},
                                  {"data/big.bin", big, false},
                                  {"data/same.txt", "same", false}};
  PublishOptions options{.game = "demo", .version = "1.0", .exe = "bin/game", .frame_size = 100000};
  auto v1 = publish_files(files, options, key);
  ASSERT_TRUE(v1);
  std::string big_id = sha256_hex(std::string_view(big));
  ASSERT_TRUE(v1->blobs.contains(big_id));
  // 300000 bytes at 100000 per frame make exactly 3 frames, with no empty fourth.
  EXPECT_EQ(count_frames(v1->blobs[big_id]), 3u);
  EXPECT_EQ(count_frames(v1->blobs[sha256_hex(std::string_view("same"))]), 1u);

  const std::string& compressed = v1->blobs[big_id];
  std::string round(big.size(), '\0');
  // ZSTD_decompress handles consecutive frames in one call, so the whole blob comes back at once.
  size_t n = ZSTD_decompress(round.data(), round.size(), compressed.data(), compressed.size());
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(round, big);

  std::vector<std::string> keys{key.public_key_text()};
  EXPECT_TRUE(verify_manifest(keys, v1->manifest, v1->signature));
  json manifest = json::parse(v1->manifest);
  EXPECT_EQ(manifest["launch"]["exe"], "bin/game");
  EXPECT_EQ(manifest["files"][0]["exec"], true);  // the launch program is executable
  // The script text is 10 bytes and "same" is 4, so the size is 300014, counted before
  // compression.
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

TEST(Publish, StoreWrittenByOneServiceIsServedByAnother) {
  auto store =
      std::filesystem::temp_directory_path() / ("korvane-store-" + std::to_string(::getpid()));
  // Process ids are reused, so a folder left by an earlier run may bear the same name.
  std::filesystem::remove_all(store);
  PublisherKey key = PublisherKey::generate();
  auto build =
      publish_files({{"run.sh", "#!/bin/sh\n", true}, {"a/b.txt", "b", false}},
                    PublishOptions{.game = "stored", .version = "3.0", .exe = "run.sh"}, key);
  ASSERT_TRUE(build);
  ASSERT_TRUE(write_published(*build, store));

  FakeService service;
  ASSERT_TRUE(service.load_store(store));
  auto game = service.game("stored");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->builds["linux-x86_64"].manifest_url, build->manifest_url);
  for (const auto& [id, bytes] : build->blobs) EXPECT_TRUE(service.has_blob(id));
  std::filesystem::remove_all(store);

  PublishedBuild escaping = *build;
  // The ".." parts are refused before the first write, so the store folder removed above is not
  // created again.
  escaping.manifest_url = "v1/../../outside";
  EXPECT_FALSE(write_published(escaping, store));
}

TEST(DemoCatalog, GamesAreSignedAndTheirScriptsReportWhatTheyGet) {
  FakeService service;
  ASSERT_TRUE(add_demo_catalog(service));
  json catalog = json::parse(service.catalog_body());
  ASSERT_EQ(catalog["games"].size(), std::size(kDemoGames));
  EXPECT_FALSE(catalog["games"][0]["cover"].get<std::string>().empty());

  std::string script = demo_script("Test", 0, 4);
  auto dir =
      std::filesystem::temp_directory_path() / ("korvane-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "run.sh") << script; }
  // The temporary stream above has closed the file by now. The quotes check that an argument with
  // a space stays whole, and 2>&1 is needed because the pipe carries standard output only.
  std::string command =
      "cd " + dir.string() + " && KORVANE_SESSION=/no/such/file sh ./run.sh 'a b' c 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the shell and returns a wait status, so WEXITSTATUS must extract the exit
  // code, the 4 given to demo_script above.
  int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_NE(output.find("argv[1] = a b"), std::string::npos) << output;
  EXPECT_NE(output.find("KORVANE_SESSION: /no/such/file"), std::string::npos) << output;
  EXPECT_NE(output.find("working folder: " + dir.string()), std::string::npos) << output;

  ASSERT_TRUE(publish_demo_update(service));
  EXPECT_EQ(service.game("starfall")->builds["linux-x86_64"].version, "1.1.0");
}

}  // namespace
}  // namespace korvane::tools
