#pragma once
// Without a GPU render node, Mesa's software GL is all WebKit can paint with.
// Skia's raster backend then paints the same pages with less memory: the GL
// path keeps shader programs, glyph atlases and texture caches in the web
// process. A user's own WEBKIT_SKIA_ENABLE_CPU_RENDERING wins.
#include <glib.h>

#include <filesystem>
#include <system_error>

namespace bv::shell {

inline bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

// Call before anything starts a thread: it sets an environment variable that the
// web process inherits.
inline void choose_painting() {
  if (!has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace bv::shell
