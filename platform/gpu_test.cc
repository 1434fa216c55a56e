#include "platform/gpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"

namespace korvane {
namespace {

TEST(GpuRenderNode, OnlyARenderNodeThatOpensCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // made in the devices folder
    bool folder;                     // whether the folder exists at all
    bool expected;
  };
  const Case cases[] = {
      {"no devices folder", {}, false, false},
      {"an empty folder", {}, true, false},
      {"only a display card", {"card0"}, true, false},
      {"a render node", {"card0", "renderD128"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const auto devices = scratch.path() / "dri";
    if (c.folder) std::filesystem::create_directory(devices);
    for (const auto& name : c.files) std::ofstream(devices / name) << "";
    EXPECT_EQ(has_gpu_render_node(devices), c.expected);
  }
}

// A render node's name on something that is not one (here a folder, which
// cannot be opened for writing) is no GPU.
TEST(GpuRenderNode, ANameAloneIsNoGpu) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.path() / "renderD128");
  EXPECT_FALSE(has_gpu_render_node(scratch.path()));
}

}  // namespace
}  // namespace korvane
