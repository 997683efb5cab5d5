#include "workspace/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/credential_files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/workspace.hpp"

namespace bv::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxQueryBytes = 200;
constexpr std::size_t kMaxFiles = 20;
constexpr std::size_t kMaxResults = 40;
constexpr std::size_t kMaxLineChars = 240;
constexpr std::size_t kMaxWalkFiles = 2000;
// Standard error is only shown as a message; the rest is dropped.
constexpr std::size_t kMaxSearchErrBytes = 64 * 1024;

[[noreturn]] void cancelled() { throw Error("Search cancelled"); }

void check_query(std::string_view query) {
  if (query.size() > kMaxQueryBytes || query.find('\0') != std::string_view::npos || text::trim(query).empty())
    throw Error("Search query must contain 1 to 200 characters");
}

// Collects one file's matching lines into `results`; returns true once the cap is reached.
// `lower` decides whether lines are lower-cased before the comparison with `needle`.
bool scan(std::string_view display, std::string_view content, std::string_view needle, bool lower,
          std::vector<std::string>& results) {
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    const bool hit = lower ? text::to_lower(line).find(needle) != std::string::npos
                           : line.find(needle) != std::string_view::npos;
    if (!hit) continue;
    std::string r(display);
    r += ':';
    r += std::to_string(number);
    r += ": ";
    r += utf8::take_chars(line, kMaxLineChars);
    results.push_back(std::move(r));
    if (results.size() >= kMaxResults) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Smart case: an upper-case character anywhere makes the comparison exact.
bool has_upper(std::string_view query) {
  for (char32_t c : utf8::decode(query))
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && text::is_uppercase(c))) return true;
  return false;
}

[[noreturn]] void walk_error(int err) { throw Error(std::strerror(err)); }

// Whether every line rg wrote to standard error is about one path it could not read:
// "<path>: <the system's reason> (os error N)" (with "rg: " before it in some versions).
bool only_file_errors(std::string_view err) {
  bool any = false;
  while (!err.empty()) {
    const std::size_t nl = err.find('\n');
    std::string_view line = text::trim(err.substr(0, nl));
    err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
    if (line.empty()) continue;
    if (line.starts_with("rg: ")) line.remove_prefix(4);
    const std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos || !line.ends_with(")")) return false;
    const std::size_t os_error = line.rfind(" (os error ");
    if (os_error == std::string_view::npos || os_error < colon) return false;
    any = true;
  }
  return any;
}

bool skipped_dir(std::string_view name) {
  return name == ".git" || name == "dist" || name == ".venv" || name == "target" || name == "node_modules";
}

}  // namespace

std::string search_repo(std::string_view workspace, std::string_view query, const CancelToken* cancel,
                        std::chrono::milliseconds time_limit) {
  check_query(query);
  const fs::path root = canonical_directory(workspace);

  process::Command cmd;
  cmd.program = "rg";
  // --no-config: a RIPGREP_CONFIG_PATH in the environment must not add flags such as
  // --follow or --pre to a search the agent runs on its own.
  cmd.args = {"--no-config", "--files-with-matches", "--fixed-strings", "--smart-case", "--max-filesize", "128K"};
  // Listed files are read through the workspace guard, which refuses these too; leaving
  // them out here keeps them from taking the places of readable matches.
  auto leave_out = [&](const auto& globs) {
    for (const char* name : globs) {
      cmd.args.push_back("--iglob");
      cmd.args.push_back(std::string("!") + name);
    }
  };
  leave_out(kKeyFileGlobs);
  leave_out(kCredentialFileGlobs);
  for (const char* glob : {"!id_rsa", "!id_ed25519", "!node_modules/**", "!target/**"}) {
    cmd.args.push_back("--glob");
    cmd.args.push_back(glob);
  }
  cmd.args.insert(cmd.args.end(), {"--", std::string(query), "."});
  cmd.cwd = root;
  cmd.cancel = cancel;
  cmd.timeout = time_limit;
  cmd.own_group = true;
  // Only the first 20 listed files are used, so the rest of a huge listing is not kept.
  std::string out;
  std::size_t out_lines = 0;
  std::string err;
  cmd.on_output = [&](process::Stream s, std::string_view chunk) {
    if (s == process::Stream::Err) {
      if (err.size() < kMaxSearchErrBytes) err.append(chunk.substr(0, kMaxSearchErrBytes - err.size()));
      return;
    }
    while (!chunk.empty() && out_lines < kMaxFiles) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        out.append(chunk);
        return;
      }
      out.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      ++out_lines;
    }
  };

  process::Result result;
  try {
    result = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    if (e.error_number() == ENOENT) return search_repo_without_rg(root, query, cancel);
    throw Error(std::string("Repository search could not start: ") + e.what());
  }
  if (result.hit_cancel) cancelled();
  if (result.hit_timeout) throw Error(std::string(kSearchTimedOut));
  if (result.exit_code && *result.exit_code == 1) return "No matches";
  // rg ends with 2 when a file could not be read (mode 000, a folder owned by another user)
  // yet still lists every readable match: those are the answer, the unreadable files are
  // skipped. Only an error that is not about one file fails the search.
  std::string_view err_lines = err;
  // A cut-off last line is judged by the whole ones before it.
  if (err.size() >= kMaxSearchErrBytes) err_lines = err_lines.substr(0, err_lines.rfind('\n') + 1);
  const bool file_errors_only = result.exit_code && *result.exit_code == 2 && only_file_errors(err_lines);
  if (file_errors_only && out.empty()) return "No matches";
  if (!result.success() && !file_errors_only) throw Error(std::string(text::trim(utf8::lossy(err))));

  const std::string listing = utf8::lossy(out);
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < listing.size() && paths.size() < kMaxFiles) {
    std::size_t nl = listing.find('\n', pos);
    std::string line = listing.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? listing.size() : nl + 1;
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > 1 && line.starts_with("./")) line.erase(0, 2);
    paths.push_back(std::move(line));
  }
  if (paths.empty()) return "No readable matches";
  const std::string root_text = root.native();
  if (!utf8::is_valid(root_text)) throw Error("Invalid workspace path");

  const std::string needle = text::to_lower(query);
  std::vector<std::string> results;
  for (const auto& path : paths) {
    if (cancel && cancel->cancelled()) cancelled();
    std::string content;
    try {
      content = read_workspace_file(root_text, path);
    } catch (const Error&) {
      continue;
    }
    if (scan(path, content, needle, true, results)) return join(results);
  }
  return results.empty() ? "No readable matches" : join(results);
}

std::string search_repo_without_rg(const fs::path& workspace, std::string_view query, const CancelToken* cancel) {
  const std::string root_text = workspace.native();
  if (!utf8::is_valid(root_text)) throw Error("Invalid workspace path");
  const bool exact = has_upper(query);
  const std::string needle = exact ? std::string(query) : text::to_lower(query);

  std::vector<std::string> results;
  std::size_t files = 0;
  std::vector<fs::path> stack{workspace};
  while (!stack.empty()) {
    if (cancel && cancel->cancelled()) cancelled();
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      // A folder that cannot be read is skipped like an unreadable file; the workspace must open.
      if ((errno == EACCES || errno == EPERM) && dir != workspace) continue;
      walk_error(errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) walk_error(errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's own type: links are not followed.
      struct stat st {};
      bool have_stat = false;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) walk_error(errno);
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (!skipped_dir(name)) stack.push_back(dir / std::string(name));
        continue;
      }
      if (type != DT_REG) continue;
      if (++files > kMaxWalkFiles) return "Search stopped after 2,000 files.\n" + join(results);
      if (cancel && cancel->cancelled()) cancelled();
      if (!have_stat && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) walk_error(errno);
      if (static_cast<unsigned long long>(st.st_size) > kReadLimit) continue;
      const std::string rel = (dir / std::string(name)).lexically_relative(workspace).native();
      if (!utf8::is_valid(rel)) continue;
      std::string content;
      try {
        content = read_workspace_file(root_text, rel);
      } catch (const Error&) {
        continue;
      }
      if (scan(rel, content, needle, !exact, results)) return join(results);
    }
  }
  return results.empty() ? "No matches" : join(results);
}

}  // namespace bv::workspace
