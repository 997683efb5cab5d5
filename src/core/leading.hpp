#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace bv {

// The leading items of `items`, at most `max_count` of them and together at most
// `max_bytes` long: what a listing of a stranger's folder may put into a prompt or a record.
inline std::vector<std::string> leading_within(const std::vector<std::string>& items, std::size_t max_count,
                                               std::size_t max_bytes) {
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (const auto& item : items) {
    if (out.size() >= max_count || item.size() > max_bytes - bytes) break;
    bytes += item.size();
    out.push_back(item);
  }
  return out;
}

}  // namespace bv
