// Whether this computer has a GPU that programs may draw with: a DRM render
// node (/dev/dri/renderD*) this user can open. Without one, OpenGL falls back
// to Mesa's software rasteriser, which draws a web page more slowly than the
// engine's own painting on the CPU does. A free function; any thread.
#pragma once

#include <filesystem>

namespace korvane {

// True when some renderD* entry of `devices` opens for reading and writing.
bool has_gpu_render_node(const std::filesystem::path& devices = "/dev/dri");

}  // namespace korvane
