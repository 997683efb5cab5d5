/*
 * Compares paths by their text alone, as lists of components, without touching the file system.
 * Links are not resolved and ".." stays an ordinary component.
 */
#include "core/paths.hpp"

#include <algorithm>
#include <string_view>

namespace bv::paths {

namespace fs = std::filesystem;

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& s = path.native();
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    // The root is a component of its own, so "/a" and "a" differ. "/a//b/./c/" gives "/", "a",
    // "b", "c".
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view name(s.data() + i, j - i);
    if (name != ".") out.emplace_back(name);
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool lies_within(const fs::path& root, const fs::path& path, RootItself itself) {
  const auto r = components(root);
  const auto p = components(path);
  // Whole components are compared, so "/a/bc" does not lie within "/a/b".
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return false;
  return itself == RootItself::Included || r.size() < p.size();
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<fs::path> strip_root(const fs::path& root, const fs::path& path) {
  const auto r = components(root);
  const auto p = components(path);
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  // Stays empty when both paths are the same, which differs from the nullopt for a path outside
  // the root.
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

}  // namespace bv::paths
