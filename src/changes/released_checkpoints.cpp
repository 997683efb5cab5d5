#include "changes/checkpoint_parts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Checkpoints the last release made: a restore it began recorded nothing of what it wrote.
namespace bv::changeset::detail {

void remove_restored_untracked(const fs::path& folder, const std::string& untracked) {
  const std::string now = raw_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  std::set<std::string, std::less<>> loose;
  each_field(now, [&](std::string_view path) { loose.emplace(path); });
  // "mode SP type SP object TAB path" NUL for each file of the commit.
  std::vector<std::pair<std::string, std::string>> candidates;  // path, object
  each_field(raw_git(folder, {"ls-tree", "-r", "-z", untracked}), [&](std::string_view entry) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view head = entry.substr(0, tab), path = entry.substr(tab + 1);
    if (!(head.starts_with("100644 blob ") || head.starts_with("100755 blob "))) return;
    if (!loose.contains(path)) return;
    struct stat st;
    if (::lstat((folder / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    candidates.emplace_back(path, head.substr(12));
  });
  // Names holding a line feed cannot be asked about one a line; they stay.
  std::erase_if(candidates, [](const auto& c) { return c.first.find('\n') != std::string::npos; });
  if (candidates.empty()) return;
  std::string input;
  for (const auto& [path, object] : candidates) input += path + "\n";
  const std::string hashes = raw_git(folder, {"hash-object", "--stdin-paths"}, std::nullopt, input);
  std::size_t at = 0;
  for (const auto& [path, object] : candidates) {
    const std::size_t end = std::min(hashes.find('\n', at), hashes.size());
    const std::string found = hashes.substr(at, end - at);
    at = end + 1;
    if (found != object || ::unlink((folder / path).c_str()) != 0) continue;
    // Folders the restore made for it go too, when nothing else is in them.
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path())
      if (::rmdir((folder / dir).c_str()) != 0) break;
  }
}

}  // namespace bv::changeset::detail
