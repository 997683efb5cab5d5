// Figures of this process from /proc/self: a counter of "io" ("read_bytes", "rchar") or a
// line of "status" ("VmRSS", "VmHWM", in kB). 0 when the key is missing.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace bv::bench {

inline std::uint64_t proc_self(const char* file, const std::string& key) {
  std::ifstream in(std::string("/proc/self/") + file);
  const std::string wanted = key + ":";
  std::string word;
  std::uint64_t value = 0;
  while (in >> word)
    if (word == wanted && in >> value) return value;
  return 0;
}

}  // namespace bv::bench
