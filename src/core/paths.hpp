#pragma once
// Lexical path comparison: which folder a path lies in, compared component by component.
// Nothing here touches the file system; links and ".." are never resolved, so callers
// compare canonical paths when a link or ".." could lead elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv::paths {

// The components of `path` as compared: "/" first for an absolute path, then its names.
// Repeated and trailing separators and "." components are dropped; ".." is kept.
std::vector<std::string> components(const std::filesystem::path& path);

// Whether a path equal to the folder itself counts as lying within it.
enum class RootItself { Included, Excluded };

// Whether `path` lies below `root` (or is `root`, unless Excluded), compared component by
// component: "/a/b" holds "/a/b/c" and "/a/b/" but never "/a/bc".
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path,
                 RootItself itself = RootItself::Included);

// Whether two paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` with the leading components of `root` removed (an empty path for `root` itself),
// or nothing when it does not lie within `root`.
std::optional<std::filesystem::path> strip_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace bv::paths
