#include "exec/protected_paths.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/environment.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "ipc/startup.hpp"

namespace bv::policy {

namespace fs = std::filesystem;

namespace {

fs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i] == "/")
      out = "/";
    else
      out /= parts[i];
  }
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Operating-system locations: the listed ones, then the Linux system folders that the
// list does not already cover.
constexpr std::array<std::string_view, 22> kProtectedRoots = {
    "/System", "/usr",  "/bin",  "/sbin",  "/etc",    "/private/etc", "/Library", "/var",
    "/private/var/db", "/boot", "/dev", "/proc", "/sys", "/Applications",
    "/lib",    "/lib32", "/lib64", "/libx32", "/run", "/root", "/snap", "/efi"};

// Credential stores in the home folder: the listed ones, then the Linux keyrings and
// tool credential files.
constexpr std::array<std::string_view, 18> kProtectedHomePlaces = {
    ".ssh", ".aws", ".gnupg", ".config/gcloud", ".kube", "Library/Keychains",
    "Library/Application Support/com.apple.TCC", ".docker", ".npmrc", ".netrc", ".git-credentials",
    ".local/share/keyrings", ".password-store", ".config/gh", ".pypirc", ".cargo/credentials",
    ".cargo/credentials.toml", ".config/git/credentials"};

// The program's own data folder holds its database, keys and logs; its worktrees are
// copies of the user's projects, where commands of a task run.
bool in_data_folder(const fs::path& folder, const fs::path& path) {
  return paths::lies_within(folder, path) && !paths::lies_within(folder / "worktrees", path);
}

}  // namespace

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<fs::path> home_from_environment() {
  auto home = environment::variable("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home);
}

fs::path normalize(const fs::path& path) {
  if (auto c = resolved(path)) return *c;

  // The lexical form: "." dropped, ".." takes back the last name (never the root).
  std::vector<std::string> parts;
  for (auto& c : paths::components(path)) {
    if (c == "..") {
      if (!parts.empty() && parts.back() != "/") parts.pop_back();
    } else {
      parts.push_back(std::move(c));
    }
  }
  fs::path lexical = from_components(parts, parts.size());

  // The deepest ancestor that exists, resolved, with the missing names put back. Without
  // "..", nothing below a missing name exists, so the walk goes down from the top and
  // stops there: each name is added once, and the cost stays linear in the path's length.
  fs::path base;
  std::size_t keep = 0;
  for (fs::path at; keep < parts.size(); ++keep) {
    if (parts[keep] == "/")
      at = "/";
    else
      at /= parts[keep];
    if (parts[keep] != "/" && !present(at)) break;
    base = at;
  }
  if (keep == 0) return lexical;
  auto real = resolved(base);
  if (!real) return lexical;
  fs::path out = *real;
  for (std::size_t i = keep; i < parts.size(); ++i) out /= parts[i];
  return out;
}

bool is_protected_location(const fs::path& path) { return is_protected_location(path, home_from_environment()); }

bool is_protected_location(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string text = utf8::path_text(path);
  for (std::string_view root : kProtectedRoots) {
    if (text == root) return true;
    if (text.size() > root.size() && std::string_view(text).starts_with(root) && text[root.size()] == '/')
      return true;
  }
  if (auto xdg = environment::variable("XDG_DATA_HOME"); xdg && xdg->starts_with('/'))
    if (in_data_folder(fs::path(*xdg) / ipc::kIdentifier, path)) return true;
  if (!home) return false;
  if (in_data_folder(*home / ".local/share" / ipc::kIdentifier, path)) return true;
  for (std::string_view place : kProtectedHomePlaces)
    if (paths::lies_within(*home / fs::path(place), path)) return true;
  return paths::same_path(path, *home);
}


}  // namespace bv::policy
