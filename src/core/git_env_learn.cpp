#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/git_env.hpp"
#include "core/git_env_parts.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace bv::git_env {
using namespace detail;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSubmodules = 256;
constexpr int kMaxSuperprojects = 8;
constexpr std::size_t kMaxLinkFile = 4096;

process::Command in_folder(process::Command git, const fs::path& folder) {
  git.args.insert(git.args.end(), {"-C", folder.string()});
  return git;
}

process::Result run_git(process::Command git, const std::vector<std::string>& args) {
  git.args.insert(git.args.end(), args.begin(), args.end());
  const process::Result r = process::run(std::move(git));
  if (r.cancelled || r.hit_cancel) throw Error("Git was stopped");
  return r;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The first line of a small regular file (".git", a worktree's "gitdir"), read without
// waiting on a FIFO; nothing for anything else.
std::optional<std::string> first_line(const fs::path& path) {
  FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLinkFile))
    return std::nullopt;
  std::string text(kMaxLinkFile, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  text.resize(std::min(text.find_first_of("\r\n"), text.size()));
  return text;
}

// A path a git file names, relative to the folder the file is in.
fs::path named(const fs::path& folder, std::string_view text) {
  const fs::path path(text);
  return resolved(path.is_absolute() ? path : folder / path);
}

struct Place {
  fs::path top, git_dir, common_dir;
};

constexpr int kMaxLinks = 40;  // the kernel's own bound
constexpr std::size_t kMaxIncludes = 64;

}  // namespace

namespace detail {

std::optional<fs::path> Watch::add(const fs::path& path) {
  if (!path.is_absolute()) {
    keepable = false;
    return std::nullopt;
  }
  std::vector<std::string> todo;  // components still to walk, the next one last
  auto push = [&todo](const fs::path& p) {
    std::vector<std::string> parts;
    for (const fs::path& part : p.relative_path()) parts.push_back(part.native());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  fs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    // `at` holds no link, so its parent is the one the kernel reaches.
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      watch(next);
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      watch(next);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) {
        keepable = false;
        return std::nullopt;
      }
      const fs::path to(std::string(target, static_cast<std::size_t>(n)));
      if (to.is_absolute()) at = "/";
      push(to);
      continue;
    }
    at = next;
    if (!S_ISDIR(st.st_mode) && !todo.empty()) {
      watch(at);
      return std::nullopt;
    }
  }
  watch(at);
  return at;
}

void Watch::watch(const fs::path& path) {
  if (seen.insert(path.native()).second) files.emplace_back(path, false);
}

}  // namespace detail

namespace {

// Where git finds the work tree and its folders from `git`'s folder; nothing outside a work
// tree (a bare repository, or no repository).
std::optional<Place> locate(const process::Command& git) {
  const process::Result r = run_git(git, {"rev-parse", "--path-format=absolute", "--show-toplevel",
                                          "--absolute-git-dir", "--git-common-dir"});
  if (!r.success()) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // A folder name holding a line break.
  if (lines.size() != 3) throw Error(std::string(kOutsideGitFolder));
  return Place{resolved(lines[0]), resolved(lines[1]), resolved(lines[2])};
}

// The git folder the work tree's own ".git" leads to: the folder itself, or the one a
// "gitdir: " file names.
std::optional<fs::path> led_to(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (fs::is_directory(st)) return resolved(dot_git);
  const auto line = first_line(dot_git);
  if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
  return named(top, std::string_view(*line).substr(8));
}

// A linked worktree's folder under the main repository's "worktrees" names, in "gitdir",
// the ".git" file that leads to it.
bool made_for_worktree(const Place& place) {
  std::error_code ec;
  if (!fs::is_regular_file(place.git_dir / "commondir", ec)) return false;
  const auto line = first_line(place.git_dir / "gitdir");
  return line && !line->empty() && named(place.git_dir, *line) == resolved(place.top / ".git");
}

void refuse_foreign_folder(const process::Command& git, const Place& place, int depth, Watch& watch) {
  // A repository-scope core.worktree moves the work tree away from the folder the .git is in.
  if (led_to(place.top) != place.git_dir) throw Error(std::string(kOutsideGitFolder));
  if (paths::lies_within(place.top, place.git_dir) || made_for_worktree(place)) return;
  // What decides below lies in another repository's state.
  watch.keepable = false;
  // A submodule's folder lies in its superproject's "modules", when the superproject's
  // own folder is sound.
  if (depth < kMaxSuperprojects) {
    const process::Result r = run_git(in_folder(git, place.top), {"rev-parse", "--show-superproject-working-tree"});
    const std::string_view super = text::trim(r.out);
    if (r.success() && !super.empty()) {
      const auto outer = locate(in_folder(git, fs::path(super)));
      if (outer && paths::lies_within(outer->top, place.top, paths::RootItself::Excluded)) {
        refuse_foreign_folder(git, *outer, depth + 1, watch);
        if (paths::lies_within(outer->common_dir / "modules", place.git_dir)) return;
      }
    }
  }
  throw Error(std::string(kOutsideGitFolder));
}

std::string failure_text(const process::Result& r) {
  std::string_view err = r.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  return err.empty() ? std::string("Could not read the repository's configuration") : std::string(err);
}

// The files of a git folder that its configuration and index come from.
void watch_git_folder(const fs::path& git_dir, Watch& watch) {
  for (const char* name : {"config", "config.worktree", "index", "HEAD", "commondir", "gitdir"})
    watch.add(git_dir / name);
}

// The configuration of each checked-out submodule below `top`, and of theirs, appended to
// `listing`. Git looks into them as it looks into the work tree, running their own filters;
// it opens each through its ".git" alone, as here.
void add_submodule_listings(const process::Command& git, const process::Command& here, const fs::path& top,
                            std::vector<Listing>& listings, std::size_t& count, Watch& watch) {
  const process::Result files = run_git(here, {"ls-files", "-z", "--stage"});
  if (!files.success()) {
    watch.keepable = false;
    return;
  }
  // "mode SP object SP stage TAB path" NUL for each entry; a submodule's mode is 160000.
  std::string_view rest = files.out;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    const fs::path folder = top / fs::path(entry.substr(tab + 1));
    // A submodule checked out later, or removed, shows in these two; a ".git" link and the
    // gitdir file it leads to are both watched.
    watch.add(folder);
    watch.add(folder / ".git");
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::lstat((folder / ".git").c_str(), &st) != 0)
      continue;
    if (++count > kMaxSubmodules)
      throw Error("The repository has more than " + std::to_string(kMaxSubmodules) +
                  " submodules, more than Git is run on safely here");
    process::Command inner = in_folder(git, folder);
    inner.env->push_back("GIT_DIR=.git");
    const auto sub_git_dir = led_to(folder);
    if (sub_git_dir) watch_git_folder(*sub_git_dir, watch);
    else watch.keepable = false;
    const process::Result sub = run_git(inner, listing_arguments());
    if (!sub.success()) {
      watch.keepable = false;
      continue;
    }
    // With GIT_DIR given, git stays in the folder: a relative origin is relative to it.
    Listing listed = origin_entries(sub.out);
    listed.base = folder;
    if (sub_git_dir) listed.config = *sub_git_dir / "config";
    listings.push_back(std::move(listed));
    add_submodule_listings(git, inner, folder, listings, count, watch);
  }
}

std::optional<std::string> variable(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> out;
  for (const std::string& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') out = e.substr(name.size() + 1);
  return out;
}

// The folder git starts looking for its repository from: the command's folder with its -C
// options applied; nothing when other options could lead git elsewhere.
std::optional<fs::path> start_folder(const process::Command& git) {
  std::error_code ec;
  fs::path folder = git.cwd ? *git.cwd : fs::current_path(ec);
  if (ec) return std::nullopt;
  for (std::size_t i = 0; i < git.args.size(); ++i) {
    const std::string& a = git.args[i];
    if ((a == "-C" || a == "-c") && i + 1 < git.args.size()) {
      if (a == "-C" && !git.args[i + 1].empty()) folder /= git.args[i + 1];
      ++i;
    } else if (a != "--literal-pathspecs" && a != "--no-pager" && a != "--no-optional-locks") {
      return std::nullopt;
    }
  }
  fs::path out = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return out;
}

// The user's configuration files git reads, by the command's environment.
void watch_users_files(const std::vector<std::string>& env, Watch& watch) {
  const auto home = variable(env, "HOME");
  if (const auto global = variable(env, "GIT_CONFIG_GLOBAL")) {
    if (!global->empty()) watch.add(*global);
  } else {
    if (home) watch.add(fs::path(*home) / ".gitconfig");
    const auto xdg = variable(env, "XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) watch.add(fs::path(*xdg) / "git/config");
    else if (home) watch.add(fs::path(*home) / ".config/git/config");
  }
  const auto nosystem = variable(env, "GIT_CONFIG_NOSYSTEM");
  if (!nosystem || nosystem->empty() || *nosystem == "0" || *nosystem == "false") {
    const auto system = variable(env, "GIT_CONFIG_SYSTEM");
    watch.add(system ? fs::path(*system) : fs::path("/etc/gitconfig"));
  }
}

// The files the include.path and includeIf.*.path entries name, resolved as git resolves
// them: a relative path against the folder of the file the entry is in, as git opened it, and
// then walked as the kernel walks it. A file that is absent now, or included only under a
// condition that does not hold, is watched too. An included file's own includes are listed
// with it, so git's whole chain is here, to its depth. What cannot be resolved here as git
// does (another user's "~", "%(prefix)", an include of the command line) is not kept.
void watch_included_files(const std::vector<Listing>& listings, const std::vector<std::string>& env, Watch& watch) {
  const auto home = variable(env, "HOME");
  std::size_t includes = 0;
  for (const Listing& l : listings) {
    // Relative origins are relative to where git ran: shown by the first local entry, which
    // comes from the repository's own configuration file.
    bool base_shown = false;
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
      if (l.entries[i].scope != "local" || !l.origins[i].starts_with("file:")) continue;
      const fs::path origin(l.origins[i].substr(5));
      if (origin.is_absolute()) break;
      const auto at = watch.add(l.base / origin);
      base_shown = at && !l.config.empty() && *at == resolved(l.config);
      break;
    }
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
      const std::string key = text::ascii_lower(l.entries[i].key);
      if (key != "include.path" && !(key.starts_with("includeif.") && key.ends_with(".path"))) continue;
      if (++includes > kMaxIncludes) {
        watch.keepable = false;
        return;
      }
      const std::string& value = l.entries[i].value;
      const std::string& origin = l.origins[i];
      if (value == "~" || value.starts_with("~/")) {
        if (!home || !fs::path(*home).is_absolute()) watch.keepable = false;
        else watch.add(fs::path(*home + value.substr(1)));
      } else if (value.starts_with("~") || value.starts_with("%(prefix)/")) {
        watch.keepable = false;
      } else if (value.starts_with("/")) {
        watch.add(fs::path(value));
      } else if (origin.starts_with("file:") && origin.find('/') != std::string::npos) {
        // Git keeps the including file's path up to its last slash and adds the value.
        std::string path = origin.substr(5, origin.rfind('/') + 1 - 5) + value;
        if (path.front() != '/') {
          if (!base_shown) {
            watch.keepable = false;
            continue;
          }
          path = l.base.native() + "/" + path;
        }
        watch.add(fs::path(path));
      } else {
        watch.keepable = false;
      }
    }
  }
}

}  // namespace

namespace detail {

RepositoryPrograms learn(const process::Command& git, Watch& watch) {
  const std::optional<Place> place = locate(git);
  if (place) refuse_foreign_folder(git, *place, 0, watch);
  const process::Result r = run_git(git, listing_arguments());
  if (!r.success()) throw Error(failure_text(r));
  std::vector<Listing> listings{origin_entries(r.out)};
  RepositoryPrograms out = programs_from_entries(listings.front().entries);
  if (place) out.index = place->git_dir / "index";
  watch_users_files(*git.env, watch);
  if (!place) {
    // Outside a work tree there is no folder chain to watch.
    watch.keepable = false;
    return out;
  }
  // The chain git walks from the start folder up to the work tree: a ".git" appearing
  // anywhere on it leads git elsewhere.
  const auto start = start_folder(git);
  if (!start || !paths::lies_within(place->top, *start)) {
    watch.keepable = false;
  } else {
    for (fs::path d = *start;; d = d.parent_path()) {
      watch.add(d / ".git");
      if (d == place->top || d == d.parent_path()) break;
    }
  }
  watch_git_folder(place->git_dir, watch);
  if (place->common_dir != place->git_dir) watch_git_folder(place->common_dir, watch);
  watch.add(place->top / ".gitmodules");
  // Git found the work tree by its search and runs at its top.
  listings.front().base = place->top;
  listings.front().config = place->common_dir / "config";
  std::size_t count = 0;
  add_submodule_listings(git, in_folder(git, place->top), place->top, listings, count, watch);
  if (listings.size() > 1) {
    std::vector<ConfigEntry> all;
    for (const Listing& l : listings) all.insert(all.end(), l.entries.begin(), l.entries.end());
    out.settings = programs_from_entries(all).settings;
  }
  watch_included_files(listings, *git.env, watch);
  return out;
}

}  // namespace detail

}  // namespace bv::git_env
