#include "web/deploy/ignore_walk.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "workspace/workspace.hpp"

namespace bv::ignore_walk {
namespace fs = std::filesystem;
namespace {

// One "[...]" class at glob[i] (just after "["); sets `end` to the index after "]".
// Nothing when the class is not closed (then "[" is an ordinary character).
std::optional<bool> class_match(std::string_view glob, std::size_t i, char c, std::size_t& end) {
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < glob.size() && (first || glob[i] != ']')) {
    first = false;
    char lo = glob[i];
    if (lo == '\\' && i + 1 < glob.size()) lo = glob[++i];
    char hi = lo;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      if (hi == '\\' && i + 3 < glob.size()) hi = glob[i + 3], ++i;
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
    ++i;
  }
  if (i >= glob.size()) return std::nullopt;
  end = i + 1;
  return c != '/' && matched != negate;
}

// Counts matching steps and looks at the cancel now and then: a long pattern against a
// long path is still a lot of work, and the walk has to stay stoppable inside it.
class Steps {
public:
  explicit Steps(const CancelToken* cancel) : cancel_(cancel) {}
  void tick() {
    if ((++count_ & 0xfff) == 0 && cancel::requested(cancel_)) throw Error("Cancelled");
  }

private:
  const CancelToken* cancel_;
  std::size_t count_ = 0;
};

// Where the component of `glob` that starts at `begin` ends: the index of its separator
// ("/", or an escaped "\/", which matches a "/" just the same), or the glob's size. A "/"
// inside a "[...]" class does not separate.
std::size_t component_end(std::string_view glob, std::size_t begin) {
  std::size_t i = begin;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '/') return i;
    if (c == '\\' && i + 1 < glob.size()) {
      if (glob[i + 1] == '/') return i;
      i += 2;
      continue;
    }
    std::size_t end = 0;
    if (c == '[' && class_match(glob, i + 1, 'a', end)) {
      i = end;
      continue;
    }
    ++i;
  }
  return glob.size();
}

// One character of a component against the single-character pattern at glob[gi] ("?", a
// class, an escape or a literal); `next` is set to the index after that pattern.
bool char_match(std::string_view glob, std::size_t gi, std::size_t end, char c, std::size_t& next) {
  const char g = glob[gi];
  if (g == '?') {
    next = gi + 1;
    return true;
  }
  if (g == '[') {
    std::size_t close = 0;
    if (auto m = class_match(glob, gi + 1, c, close)) {
      next = close;
      return *m;
    }
  }
  if (g == '\\' && gi + 1 < end) {
    next = gi + 2;
    return c == glob[gi + 1];
  }
  next = gi + 1;
  return c == g;
}

// One glob component (no "/" in either) against one path component. "*" is matched by
// the usual two pointers: only the last star is ever retried, one character further each
// time, so the work is at most the product of the two lengths.
bool component_match(std::string_view glob, std::size_t begin, std::size_t end, std::string_view name, Steps& steps) {
  std::size_t gi = begin, ni = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (ni < name.size()) {
    steps.tick();
    if (gi < end && glob[gi] == '*') {
      while (gi < end && glob[gi] == '*') ++gi;
      star = gi;
      star_name = ni;
      continue;
    }
    std::size_t next = 0;
    if (gi < end && char_match(glob, gi, end, name[ni], next)) {
      gi = next;
      ++ni;
      continue;
    }
    if (star == std::string_view::npos) return false;
    gi = star;
    ni = ++star_name;
  }
  while (gi < end && glob[gi] == '*') ++gi;
  return gi == end;
}

// A glob component: a pattern for one path component, "**" (any number of whole
// components), or any single component (the first of a trailing "/**", which needs at
// least one component after it).
struct Component {
  enum class Kind { Pattern, AnyDepth, AnyOne } kind = Kind::Pattern;
  std::size_t begin = 0, end = 0;
};

std::vector<Component> components_of(std::string_view glob) {
  std::vector<Component> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = component_end(glob, begin);
    // "**" is a whole component only between unescaped separators.
    const bool any_depth = end - begin == 2 && glob.substr(begin, 2) == "**" && (end == glob.size() || glob[end] == '/');
    if (!any_depth) {
      out.push_back({Component::Kind::Pattern, begin, end});
    } else if (end == glob.size()) {
      out.push_back({Component::Kind::AnyOne, begin, end});
      out.push_back({Component::Kind::AnyDepth, begin, end});
    } else {
      out.push_back({Component::Kind::AnyDepth, begin, end});
    }
    if (end == glob.size()) return out;
    begin = end + (glob[end] == '/' ? 1 : 2);
  }
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = path.find('/', begin);
    out.push_back(path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos) return out;
    begin = slash + 1;
  }
}

// The same two pointers one level up: "**" is the star, and a component is matched by
// component_match. Each pair of a glob component and a path component is tried at most
// once, so the whole match stays within the product of the two lengths.
bool match_components(std::string_view glob, std::string_view path, Steps& steps) {
  const std::vector<Component> globs = components_of(glob);
  const std::vector<std::string_view> names = path_components(path);
  std::size_t gi = 0, ni = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (ni < names.size()) {
    steps.tick();
    if (gi < globs.size() && globs[gi].kind == Component::Kind::AnyDepth) {
      star = ++gi;
      star_name = ni;
      continue;
    }
    if (gi < globs.size() &&
        (globs[gi].kind == Component::Kind::AnyOne ||
         component_match(glob, globs[gi].begin, globs[gi].end, names[ni], steps))) {
      ++gi;
      ++ni;
      continue;
    }
    if (star == std::string_view::npos) return false;
    gi = star;
    ni = ++star_name;
  }
  while (gi < globs.size() && globs[gi].kind == Component::Kind::AnyDepth) ++gi;
  return gi == globs.size();
}

// The patterns of the ignore file `name` below `dir`. A missing file has none, and so has a
// link, which git does not follow either. Any other file is read as workspace files are:
// not waiting on a FIFO, never past its limit. One that cannot be read stops the walk, since
// skipping it would take in what it excludes.
std::vector<Pattern> read_ignore_file(const fs::path& dir, const fs::path& name) {
  const fs::path file = dir / name;
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(file, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::symlink) return {};
  try {
    return parse(workspace::read_file_bytes(dir, name, kMaxIgnoreFileBytes));
  } catch (const workspace::WorkspaceError& e) {
    const std::string shown = utf8::path_text(file);
    switch (e.kind()) {
      case workspace::ErrorKind::TooLarge:
        throw Error("Could not read the workspace: the ignore file " + shown + " is larger than 1 MiB");
      case workspace::ErrorKind::NotFile:
        throw Error("Could not read the workspace: the ignore file " + shown + " is not a regular file");
      case workspace::ErrorKind::Io: throw Error("Could not read the workspace: " + shown + ": " + e.io_text());
      default: throw Error("Could not read the workspace: " + std::string(e.what()));
    }
  }
}

// The ignore files of one folder.
struct Frame {
  std::string dir;  // absolute, as text
  bool has_git = false;
  std::vector<std::vector<Pattern>> custom;
  std::vector<Pattern> ignore;
  std::vector<Pattern> gitignore;
  std::vector<Pattern> exclude;
};

Frame load_frame(const fs::path& dir, const Options& options) {
  Frame f;
  f.dir = dir.string();
  std::error_code ec;
  f.has_git = fs::exists(fs::symlink_status(dir / ".git", ec));
  for (const auto& name : options.custom_files) f.custom.push_back(read_ignore_file(dir, name));
  f.ignore = read_ignore_file(dir, ".ignore");
  f.gitignore = read_ignore_file(dir, ".gitignore");
  if (fs::is_directory(fs::symlink_status(dir / ".git", ec)))
    f.exclude = read_ignore_file(dir / ".git" / "info", "exclude");
  return f;
}

std::string relative_to(const std::string& dir, const std::string& path) {
  if (dir == "/") return path.substr(1);
  return path.substr(dir.size() + 1);
}

// Deepest folder first, the folders above the root last.
bool ignored(const std::vector<Frame>& frames, const std::string& path, bool is_dir, std::size_t custom_count,
             const CancelToken* cancel) {
  std::vector<std::optional<bool>> custom(custom_count);
  std::optional<bool> ig, gi, ex;
  bool saw_git = false;
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    const std::string rel = relative_to(f->dir, path);
    for (std::size_t i = 0; i < custom_count; ++i)
      if (!custom[i]) custom[i] = decide(f->custom[i], rel, is_dir, cancel);
    if (!ig) ig = decide(f->ignore, rel, is_dir, cancel);
    if (!saw_git) {
      if (!gi) gi = decide(f->gitignore, rel, is_dir, cancel);
      if (!ex) ex = decide(f->exclude, rel, is_dir, cancel);
    }
    saw_git = saw_git || f->has_git;
  }
  for (const auto& c : custom)
    if (c) return *c;
  if (ig) return *ig;
  if (gi) return *gi;
  if (ex) return *ex;
  return false;
}

void check_cancel(const CancelToken* cancel) {
  if (cancel::requested(cancel)) throw Error("Cancelled");
}

void walk_dir(const fs::path& dir, const std::string& relative, std::vector<Frame>& frames, const Options& options,
              const std::function<void(const Entry&)>& visit, const CancelToken* cancel) {
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) throw Error("Could not read the workspace: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("Could not read the workspace: " + ec.message());
    entries.emplace_back(it->path().filename().string(), *it);
  }
  if (ec) throw Error("Could not read the workspace: " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, entry] : entries) {
    check_cancel(cancel);
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) throw Error("Could not read the workspace: " + ec.message());
    const bool is_dir = type == fs::file_type::directory;
    if (is_dir && options.pruned.count(name)) continue;
    if (ignored(frames, entry.path().string(), is_dir, options.custom_files.size(), cancel)) continue;
    const std::string rel = (relative.empty() ? "" : relative + "/") + utf8::lossy(name);
    visit(Entry{entry.path(), rel, type});
    if (is_dir) {
      frames.push_back(load_frame(entry.path(), options));
      walk_dir(entry.path(), rel, frames, options, visit, cancel);
      frames.pop_back();
    }
  }
}

}  // namespace

std::vector<Pattern> parse(std::string_view text) {
  std::vector<Pattern> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '#' || line[1] == '!')) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.pop_back();
    }
    if (line.find('/') != std::string::npos) p.anchored = true;
    if (!line.empty() && line[0] == '/') line.erase(0, 1);
    if (!line.empty()) {
      p.glob = std::move(line);
      out.push_back(std::move(p));
    }
    if (end == text.size()) break;
  }
  return out;
}

bool glob_match(std::string_view glob, std::string_view path, const CancelToken* cancel) {
  Steps steps(cancel);
  return match_components(glob, path, steps);
}

std::optional<bool> decide(const std::vector<Pattern>& patterns, std::string_view relative, bool is_dir,
                           const CancelToken* cancel) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto p = patterns.rbegin(); p != patterns.rend(); ++p) {
    if (p->dir_only && !is_dir) continue;
    if (glob_match(p->glob, p->anchored ? relative : name, cancel)) return !p->negated;
  }
  return std::nullopt;
}

void walk(const fs::path& root, const Options& options, const std::function<void(const Entry&)>& visit,
          const CancelToken* cancel) {
  std::vector<Frame> frames;
  // The folders above the root, outermost first, then the root itself.
  std::vector<fs::path> above;
  for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
    above.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) frames.push_back(load_frame(*it, options));
  frames.push_back(load_frame(root, options));
  walk_dir(root, "", frames, options, visit, cancel);
}

}  // namespace bv::ignore_walk
