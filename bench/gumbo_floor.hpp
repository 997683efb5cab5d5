// The floor of the page readers: gumbo alone, with its default allocator, parse and free.
#pragma once

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

namespace bv::bench {

inline void bare_gumbo_parse(const std::string& html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  benchmark::DoNotOptimize(out);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
}

}  // namespace bv::bench
