#include "changes/checkpoint_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <set>
#include <system_error>

#include "core/error.hpp"

// Checkpoints the last release made: a restore it began recorded nothing of what it wrote.
namespace bv::changeset::detail {

void remove_restored_untracked(const fs::path& folder, const std::string& untracked) {
  const std::string now = raw_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  std::set<std::string> loose;
  for (std::size_t at = 0; at < now.size();) {
    const std::size_t end = std::min(now.find('\0', at), now.size());
    loose.insert(now.substr(at, end - at));
    at = end + 1;
  }
  // "mode SP type SP object TAB path" NUL for each file of the commit.
  const std::string listing = raw_git(folder, {"ls-tree", "-r", "-z", untracked});
  std::vector<std::pair<std::string, std::string>> candidates;  // path, object
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = entry.substr(0, tab), path = entry.substr(tab + 1);
    if (!(head.starts_with("100644 blob ") || head.starts_with("100755 blob "))) continue;
    if (!loose.count(path)) continue;
    struct stat st;
    if (::lstat((folder / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.emplace_back(path, head.substr(12));
  }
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
