#include "core/git_env.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

extern char** environ;

namespace bv::git_env {

namespace {

constexpr std::string_view kNowhere = "/dev/null";

std::optional<std::string> absolute(const char* value) {
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> usable(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

bool replaced(std::string_view entry) {
  for (std::string_view name : {"GIT_CONFIG_GLOBAL=", "XDG_CONFIG_HOME=", "GIT_CONFIG_COUNT="})
    if (entry.starts_with(name)) return true;
  return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
}

}  // namespace

Host Host::current() { return Host{absolute(std::getenv("HOME")), absolute(std::getenv("XDG_CONFIG_HOME"))}; }

std::string config_home(const Host& host) {
  if (const auto xdg = usable(host.xdg_config_home)) return *xdg;
  if (const auto home = usable(host.home)) return *home + "/.config";
  return std::string(kNowhere);
}

std::vector<std::string> variables(const Host& host) {
  std::vector<std::string> out;
  if (!usable(host.home)) out.push_back("GIT_CONFIG_GLOBAL=" + std::string(kNowhere));
  for (std::string v : {"XDG_CONFIG_HOME=" + config_home(host), std::string("GIT_CONFIG_COUNT=2"),
                        std::string("GIT_CONFIG_KEY_0=core.fsmonitor"), std::string("GIT_CONFIG_VALUE_0=false"),
                        std::string("GIT_CONFIG_KEY_1=core.pager"), std::string("GIT_CONFIG_VALUE_1=cat")})
    out.push_back(std::move(v));
  return out;
}

std::vector<std::string> with_variables(std::vector<std::string> env, const Host& host) {
  std::erase_if(env, [](const std::string& entry) { return replaced(entry); });
  for (auto& v : variables(host)) env.push_back(std::move(v));
  return env;
}

std::vector<Setting> forced_settings() {
  return {{"core.fsmonitor", "false"},          {"core.pager", "cat"},
          {"commit.gpgSign", "false"},          {"tag.gpgSign", "false"},
          {"merge.verifySignatures", "false"},  {"log.showSignature", "false"},
          {"submodule.recurse", "false"},       {"diff.ignoreSubmodules", "all"},
          {"status.submoduleSummary", "false"}};
}

std::vector<std::string> forced_options() {
  std::vector<std::string> out;
  for (const auto& [key, value] : forced_settings()) out.insert(out.end(), {"-c", key + "=" + value});
  out.insert(out.end(), {"-c", "diff.external="});
  return out;
}

bool selects_repository(std::string_view entry) {
  for (std::string_view name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
                                "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE="})
    if (entry.starts_with(name)) return true;
  return false;
}

namespace {

// "section.name.variable" or "section.variable": git writes section and variable in lower
// case; the name keeps its case and may hold dots.
struct Entry {
  std::string_view scope, key, section, name, variable, value;
};

Entry split(std::string_view scope, std::string_view key, std::string_view value) {
  const std::size_t first = std::min(key.find('.'), key.size());
  const std::size_t last = key.rfind('.');
  Entry e{scope, key, key.substr(0, first), {}, {}, value};
  if (last == std::string_view::npos) return e;
  e.variable = key.substr(last + 1);
  if (last > first) e.name = key.substr(first + 1, last - first - 1);
  return e;
}

bool names_driver(const Entry& e) { return (e.section == "filter" || e.section == "merge") && !e.name.empty(); }

bool names_helper(const Entry& e) { return e.section == "credential" && e.variable == "helper"; }

// For a key that names a program, what stands in when the user's own configuration has no
// value for it: git's default program, or empty, which starts nothing (the command fails
// where it needs the program).
std::optional<std::string_view> program_default(const Entry& e) {
  // git-lfs looks for its transfer agents in every key that holds these words.
  const std::string lower = text::ascii_lower(e.key);
  if (lower.find("customtransfer") != std::string::npos || lower.find("standalonetransferagent") != std::string::npos)
    return "";
  if (e.section == "lfs" && text::ascii_lower(e.name).starts_with("extension.")) return "";
  if (e.section == "diff" && (e.name.empty() ? e.variable == "external" : e.variable == "textconv" || e.variable == "command"))
    return "";
  if (e.section == "gpg" && e.variable == "program") {
    if (e.name.empty() || e.name == "openpgp") return "gpg";
    if (e.name == "x509") return "gpgsm";
    if (e.name == "ssh") return "ssh-keygen";
    return "";
  }
  if (e.section == "gpg" && e.name == "ssh" && e.variable == "defaultkeycommand") return "";
  if (e.section == "core" && e.name.empty() && e.variable == "sshcommand") return "ssh";
  if (e.section == "core" && e.name.empty() && e.variable == "askpass") return "";
  return std::nullopt;
}

std::vector<Entry> parse_listing(const std::vector<ConfigEntry>& listed) {
  std::vector<Entry> entries;
  entries.reserve(listed.size());
  for (const ConfigEntry& e : listed) entries.push_back(split(e.scope, e.key, e.value));
  return entries;
}

}  // namespace

std::vector<std::string> listing_arguments() { return {"config", "-z", "--show-scope", "--show-origin", "--list"}; }

bool from_repository(std::string_view scope) { return scope != "system" && scope != "global" && scope != "command"; }

std::vector<ConfigEntry> config_entries(std::string_view listing) {
  std::vector<ConfigEntry> entries;
  while (!listing.empty()) {
    const std::size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    ConfigEntry e;
    e.scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const std::size_t entry_end = std::min(listing.find('\0'), listing.size());
    const std::string_view entry = listing.substr(0, entry_end);
    listing.remove_prefix(std::min(entry_end + 1, listing.size()));
    const std::size_t line = entry.find('\n');
    e.key = entry.substr(0, line);
    if (line != std::string_view::npos) e.value = entry.substr(line + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

RepositoryPrograms programs_from_entries(const std::vector<ConfigEntry>& listed) {
  const std::vector<Entry> entries = parse_listing(listed);

  // The last entry wins, as it does for git: of the user's own configuration, or of all.
  auto last = [&](bool users_only, std::string_view section, std::string_view name,
                  std::string_view variable) -> std::optional<std::string_view> {
    std::optional<std::string_view> out;
    for (const Entry& e : entries)
      if ((!users_only || !from_repository(e.scope)) && e.section == section && e.name == name &&
          e.variable == variable)
        out = e.value;
    return out;
  };
  auto repository_sets = [&](std::string_view section, std::string_view name, std::string_view variable) {
    for (const Entry& e : entries)
      if (from_repository(e.scope) && e.section == section && e.name == name && e.variable == variable) return true;
    return false;
  };

  std::vector<std::pair<std::string, std::string>> defined;  // section, name
  for (const Entry& e : entries) {
    if (!from_repository(e.scope) || !names_driver(e)) continue;
    std::pair<std::string, std::string> item{std::string(e.section), std::string(e.name)};
    if (std::find(defined.begin(), defined.end(), item) == defined.end()) defined.push_back(std::move(item));
  }

  RepositoryPrograms out;
  for (const auto& [section, name] : defined) {
    const std::string prefix = section + "." + name + ".";
    if (section == "merge") {
      out.settings.emplace_back(prefix + "driver", std::string(last(true, "merge", name, "driver").value_or("")));
      continue;
    }
    // A variable the repository sets takes the user's value, or none: empty. Git ignores
    // smudge and clean once process is set at all, even empty, so the user's smudge and
    // clean no longer run where the repository sets process.
    auto passed = [&](std::string_view variable) -> std::optional<std::string_view> {
      const auto users = last(true, "filter", name, variable);
      if (repository_sets("filter", name, variable)) return users.value_or("");
      return users;
    };
    auto runs = [](std::optional<std::string_view> process, std::optional<std::string_view> program) {
      return process ? !process->empty() : program && !program->empty();
    };
    auto lost = [&](std::string_view direction) {
      return runs(last(false, "filter", name, "process"), last(false, "filter", name, direction)) &&
             !runs(passed("process"), passed(direction));
    };
    const bool turned_off = lost("smudge") || lost("clean");
    for (const char* variable : {"smudge", "clean", "process"})
      if (repository_sets("filter", name, variable))
        out.settings.emplace_back(prefix + variable, std::string(*passed(variable)));
    if (turned_off) {
      out.settings.emplace_back(prefix + "required", "false");
      out.turned_off_filters.push_back(name);
    } else if (repository_sets("filter", name, "required")) {
      out.settings.emplace_back(prefix + "required",
                                std::string(last(true, "filter", name, "required").value_or("false")));
    }
  }
  std::sort(out.turned_off_filters.begin(), out.turned_off_filters.end());

  // Every other key that names a program takes the user's value or the stand-in. Credential
  // helpers form a list: an empty entry clears it, and the user's own are added back.
  std::vector<std::string_view> keys;
  for (const Entry& e : entries)
    if (from_repository(e.scope) && (names_helper(e) || program_default(e)) &&
        std::find(keys.begin(), keys.end(), e.key) == keys.end())
      keys.push_back(e.key);
  for (std::string_view key : keys) {
    const Entry first = split({}, key, {});
    std::optional<std::string_view> users;
    if (names_helper(first)) out.settings.emplace_back(std::string(key), "");
    for (const Entry& e : entries) {
      if (from_repository(e.scope) || e.key != key) continue;
      if (names_helper(first)) out.settings.emplace_back(std::string(key), std::string(e.value));
      users = e.value;
    }
    if (!names_helper(first)) out.settings.emplace_back(std::string(key), std::string(users.value_or(*program_default(first))));
  }
  return out;
}

}  // namespace

RepositoryPrograms programs_from_listing(std::string_view listing) { return programs_from_entries(config_entries(listing)); }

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

// The files whose state a learning depended on, gathered while it runs; one that cannot be
// named that way (a superproject's state, options git is given) makes it not worth keeping.
// A path is walked as the kernel walks it, a component at a time, each link followed before
// a ".." after it: every link on the way is watched itself (a new target shows in its own
// stat), and so is what the walk ends at, by its path without links. Where the walk stops
// (an absent component, a file where a folder should be), that is watched: what appears
// there later shows. A folder on the way that becomes a link shows in the end's identity.
struct Watch {
  std::vector<std::pair<fs::path, bool>> files;  // path, whether links are followed
  std::set<std::string> seen;
  bool keepable = true;

  // Where `path` leads, or nothing when the walk stops short of it.
  std::optional<fs::path> add(const fs::path& path) {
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

private:
  void watch(const fs::path& path) {
    if (seen.insert(path.native()).second) files.emplace_back(path, false);
  }
};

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

// One repository's configuration as `listing_arguments` lists it: its entries, where git read
// each ("file:" and the path as git opened it, relative to the folder git ran in), that
// folder, and the configuration file of the repository's own git folder.
struct Listing {
  std::vector<ConfigEntry> entries;
  std::vector<std::string> origins;
  fs::path base, config;
};

// Each entry is "scope" NUL "origin" NUL "key" [LF "value"] NUL.
Listing origin_entries(std::string_view listing) {
  Listing out;
  auto field = [&listing]() -> std::optional<std::string_view> {
    const std::size_t end = listing.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view f = listing.substr(0, end);
    listing.remove_prefix(end + 1);
    return f;
  };
  while (!listing.empty()) {
    const auto scope = field(), origin = field(), entry = field();
    if (!scope || !origin || !entry) break;
    const std::size_t line = entry->find('\n');
    ConfigEntry e{std::string(*scope), std::string(entry->substr(0, line)), {}};
    if (line != std::string_view::npos) e.value = entry->substr(line + 1);
    out.entries.push_back(std::move(e));
    out.origins.emplace_back(*origin);
  }
  return out;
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

}  // namespace

namespace {

// ---- What repository_programs learned, kept per command and state of the repository.
//
// A learning lists the configuration and the whole index (10 MB at 120,000 files), so it is
// kept and used again while every file it depended on is as it was: the same device,
// inode, mode, size, change and modification time and content, or still absent. A file
// changed in the last moments before or during the learning (its times not older than the
// settle time before the learning began) may have changed while git read it; it is trusted
// only when its content was the same before and after the learning. Git's own status and
// diff rewrite the index as they refresh it, so without that every git state right after
// one would list the whole index again.

constexpr std::size_t kKeptLearnings = 32;
constexpr std::size_t kMaxWatched = 4096;
constexpr std::size_t kMaxIncludes = 64;

std::atomic<std::int64_t> settle_ns{2'000'000'000};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// The clock the kernel gives files their times by: a change after this reads no earlier.
std::int64_t coarse_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return nanoseconds(t);
}

struct Stamp {
  int error = 0;  // errno of a failed stat, ENOENT for an absent file
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t mtime = 0, ctime = 0;
  // What names the file's bytes: a digest of a small file, an index's own closing checksum;
  // empty where neither is at hand.
  std::string content;
  bool operator==(const Stamp&) const = default;
};

constexpr off_t kDigestedBytes = 1 << 20;
constexpr off_t kIndexChecksumBytes = 32;  // SHA-256 repositories; SHA-1 ones end in 20 of them

std::string content_of(int fd, const struct stat& st) {
  if (st.st_size <= kDigestedBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    return hash::sha256_hex(bytes);
  }
  // A large file is only ever an index: git ends it with a checksum of all that precedes it
  // (zeros where index.skipHash leaves it out).
  char head[4];
  std::string tail(kIndexChecksumBytes, '\0');
  if (::pread(fd, head, sizeof head, 0) != sizeof head || std::string_view(head, 4) != "DIRC") return {};
  if (::pread(fd, tail.data(), tail.size(), st.st_size - kIndexChecksumBytes) != kIndexChecksumBytes) return {};
  if (tail.substr(kIndexChecksumBytes - 20).find_first_not_of('\0') == std::string::npos) return {};
  return "index:" + tail;
}

Stamp failed(int error) {
  Stamp s;
  s.error = error;
  return s;
}

// A folder by its identity alone: what was read is the files named in it, watched on their
// own, and its times change with every lock file git makes there.
Stamp stamp_of(const fs::path& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd < 0) {
    // A link not followed, or a file this user may not open: its own stat is all there is.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return failed(errno);
  } else if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  Stamp out{0, st.st_dev, st.st_ino, st.st_mode, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), {}};
  if (S_ISDIR(st.st_mode)) out.size = out.mtime = out.ctime = 0;
  else if (fd >= 0 && S_ISREG(st.st_mode)) out.content = content_of(fd, st);
  if (fd >= 0) ::close(fd);
  return out;
}

struct Kept {
  std::string key;
  RepositoryPrograms programs;
  std::vector<std::pair<fs::path, bool>> files;
  std::vector<Stamp> stamps;
  std::uint64_t used = 0;
  // Learned while a file it read was changing: answers nothing, but names the files whose
  // content the next learning compares before and after.
  bool trusted = true;
};

struct Learnings {
  std::mutex mu;
  std::vector<Kept> kept;
  std::uint64_t clock = 0;
};

Learnings& learnings() {
  static Learnings* l = new Learnings();  // never destroyed: threads may still ask at exit
  return *l;
}

std::vector<Stamp> stamps_of(const std::vector<std::pair<fs::path, bool>>& files) {
  std::vector<Stamp> out;
  out.reserve(files.size());
  for (const auto& [path, follow] : files) out.push_back(stamp_of(path, follow));
  return out;
}

// The kept answer while its files are as they were; otherwise nothing. Either way the files
// the last learning read are in `files` and their stamps now in `now`.
std::optional<RepositoryPrograms> kept_for(const std::string& key, std::vector<std::pair<fs::path, bool>>& files,
                                           std::vector<Stamp>& now) {
  Learnings& l = learnings();
  Kept found;
  {
    std::lock_guard lock(l.mu);
    auto at = std::find_if(l.kept.begin(), l.kept.end(), [&](const Kept& k) { return k.key == key; });
    if (at == l.kept.end()) return std::nullopt;
    at->used = ++l.clock;
    found = *at;
  }
  now = stamps_of(found.files);
  files = std::move(found.files);
  if (found.trusted && now == found.stamps) return std::move(found.programs);
  return std::nullopt;
}

void keep(Kept kept) {
  Learnings& l = learnings();
  std::lock_guard lock(l.mu);
  kept.used = ++l.clock;
  auto at = std::find_if(l.kept.begin(), l.kept.end(), [&](const Kept& k) { return k.key == kept.key; });
  if (at == l.kept.end() && l.kept.size() >= kKeptLearnings)
    at = std::min_element(l.kept.begin(), l.kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  if (at == l.kept.end()) l.kept.push_back(std::move(kept));
  else *at = std::move(kept);
}

// Whether `stamp` is of the file `st` describes, as it was then.
bool stamps_file(const Stamp& stamp, const struct stat& st) {
  return stamp.error == 0 && stamp.dev == st.st_dev && stamp.ino == st.st_ino && stamp.size == st.st_size &&
         stamp.mtime == nanoseconds(st.st_mtim) && stamp.ctime == nanoseconds(st.st_ctim);
}

// Everything of the command that can change what git reads: its program, options, folder
// and environment.
std::string key_of(const process::Command& git) {
  std::string key = git.program;
  for (const auto& part : {std::cref(git.args), std::cref(*git.env)}) {
    key.push_back('\0');
    for (const std::string& s : part.get()) {
      key += s;
      key.push_back('\1');
    }
  }
  key.push_back('\0');
  if (git.cwd) key += git.cwd->native();
  return key;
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

// Learns what repository_programs answers, and which files it depended on.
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

}  // namespace

// What one operation learned for one command: answered again within it while the files it
// depended on keep their stamps, each checked before each git.
struct LearningScope::Answer {
  std::string key;
  RepositoryPrograms programs;
  std::vector<std::pair<fs::path, bool>> files;
  std::vector<Stamp> stamps;
};

void set_settle_time(std::chrono::nanoseconds settle) { settle_ns = settle.count(); }

namespace {
thread_local LearningScope* current_scope = nullptr;
}  // namespace

void index_refreshed(const fs::path& index, const struct stat& before, const struct stat& after) {
  // Git replaces an index by renaming a new file over it: the same file means nobody else's.
  const Stamp now = stamp_of(index, false);
  if (now.error != 0 || now.dev != after.st_dev || now.ino != after.st_ino || now.content.empty()) return;
  auto refresh = [&](const std::vector<std::pair<fs::path, bool>>& files, std::vector<Stamp>& stamps) {
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].first == index && stamps_file(stamps[i], before)) stamps[i] = now;
  };
  {
    Learnings& l = learnings();
    std::lock_guard lock(l.mu);
    for (Kept& k : l.kept) refresh(k.files, k.stamps);
  }
  if (LearningScope* scope = current_scope) {
    std::lock_guard lock(scope->mu_);
    for (LearningScope::Answer& a : scope->answers_) refresh(a.files, a.stamps);
  }
}

LearningScope::LearningScope() : outermost_(current_scope == nullptr) {
  if (outermost_) current_scope = this;
}

LearningScope::~LearningScope() {
  if (outermost_) current_scope = nullptr;
}

LearningScope* LearningScope::current() { return current_scope; }

LearningScope::Join::Join(LearningScope* scope) : previous_(current_scope) { current_scope = scope; }

LearningScope::Join::~Join() { current_scope = previous_; }

RepositoryPrograms repository_programs(process::Command git) {
  if (!git.cancel) git.cancel = cancel::current();
  git.input.reset();
  git.on_output = nullptr;
  if (!git.env) {
    git.env.emplace();
    for (char** e = environ; e && *e; ++e) git.env->emplace_back(*e);
  }
  std::erase_if(*git.env, [](const std::string& e) { return selects_repository(e); });

  const std::string key = key_of(git);
  LearningScope* scope = current_scope;
  std::vector<std::pair<fs::path, bool>> before_files;
  std::vector<Stamp> before;
  if (scope) {
    std::optional<LearningScope::Answer> held;
    {
      std::lock_guard<std::mutex> lock(scope->mu_);
      for (const LearningScope::Answer& a : scope->answers_)
        if (a.key == key) held = a;
    }
    // Another program may change the repository while the operation runs.
    if (held) {
      std::vector<Stamp> now = stamps_of(held->files);
      if (now == held->stamps) return std::move(held->programs);
      before_files = std::move(held->files);
      before = std::move(now);
    }
  }
  auto answered = [&](const RepositoryPrograms& out, std::vector<std::pair<fs::path, bool>> files,
                      std::vector<Stamp> stamps) {
    if (!scope) return out;
    std::lock_guard<std::mutex> lock(scope->mu_);
    std::erase_if(scope->answers_, [&](const LearningScope::Answer& a) { return a.key == key; });
    // Only what could be shown is answered again.
    if (!files.empty()) scope->answers_.push_back(LearningScope::Answer{key, out, std::move(files), std::move(stamps)});
    return out;
  };
  {
    std::vector<std::pair<fs::path, bool>> kept_files;
    std::vector<Stamp> kept_now;
    // The stamps a kept answer was checked by hold for the operation's next git.
    if (auto kept = kept_for(key, kept_files, kept_now)) return answered(*kept, std::move(kept_files), std::move(kept_now));
    if (before_files.empty()) {
      before_files = std::move(kept_files);
      before = std::move(kept_now);
    }
  }
  const std::int64_t began = now_ns();
  const std::int64_t began_coarse = coarse_now_ns();
  Watch watch;
  RepositoryPrograms out = learn(git, watch);
  // The index listing it read (10 MB at 120,000 files) is freed: its pages go back to the
  // system rather than stay with the process for the rest of the run.
  ::malloc_trim(0);
  if (!watch.keepable || watch.files.size() > kMaxWatched) return answered(out, {}, {});
  Kept kept{key, out, std::move(watch.files), {}, 0};
  kept.stamps = stamps_of(kept.files);
  // A file changed while git read it may hold other than git read: the operation learns
  // again for its next git unless it was seen unchanged since before the learning. One
  // changed within the settle time may change again unseen at equal times: not kept past
  // the operation unless its content names it.
  const std::int64_t settled = began - settle_ns.load();
  bool scope_sound = true;
  for (std::size_t i = 0; i < kept.files.size(); ++i) {
    const Stamp& s = kept.stamps[i];
    if (s.error != 0 || (s.ctime < settled && s.mtime < settled)) continue;
    const auto at = std::find(before_files.begin(), before_files.end(), kept.files[i]);
    const bool shown = at != before_files.end() && before[at - before_files.begin()] == s;
    kept.trusted = kept.trusted && !s.content.empty() && shown;
    const bool during = s.ctime >= began_coarse || s.mtime >= began_coarse;
    if (s.content.empty() || (during && !shown)) scope_sound = false;
  }
  if (scope_sound) answered(out, kept.files, kept.stamps);
  else answered(out, {}, {});
  keep(std::move(kept));
  return out;
}

std::vector<std::string> with_settings(std::vector<std::string> env, const std::vector<Setting>& settings) {
  if (settings.empty()) return env;
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::size_t count = 0;
  auto at = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  if (at != env.end()) {
    count = static_cast<std::size_t>(std::strtoull(at->c_str() + kCount.size(), nullptr, 10));
    env.erase(at);
  }
  for (const auto& [key, value] : settings) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back(std::string(kCount) + std::to_string(count));
  return env;
}

std::vector<std::string> repository_environment(std::vector<std::string> env, const Host& host,
                                                const std::filesystem::path& folder) {
  std::erase_if(env, [](const std::string& e) { return selects_repository(e); });
  env = with_settings(with_variables(std::move(env), host), forced_settings());
  process::Command git;
  git.program = "git";
  git.args = {"-C", folder.string()};
  git.env = env;
  return with_settings(std::move(env), repository_programs(std::move(git)).settings);
}

}  // namespace bv::git_env
