#include "workspace/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/credential_files.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/folder_locks.hpp"
#include "core/git_env.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sensitive.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/package_manifest.hpp"
#include "workspace/workspace.hpp"

extern char** environ;

namespace bv::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInspectChars = 32000;
constexpr std::size_t kFileDiffChars = 24000;
constexpr std::size_t kMaxErrBytes = 64 * 1024;

// Inherited environment with the git settings of every git the system starts.
// Status and diff record the index they refreshed, as the user's own `git status` does, but
// through a copy (IndexCopy), so the repository's index lock is never held while git works
// (an inherited GIT_OPTIONAL_LOCKS=0 still turns the recording off). Writing an index would
// start the repository's post-index-change hook, so hooks are off (inspection_options).
// The pathspec variables go: GIT_LITERAL_PATHSPECS=1 would make the exclusions below
// plain names that exclude nothing; so do variables choosing another repository.
std::vector<std::string> inspection_env() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (git_env::selects_repository(entry)) continue;
    if (entry.starts_with("GIT_") && entry.find("_PATHSPECS=") != std::string_view::npos) continue;
    env.emplace_back(entry);
  }
  return git_env::with_variables(std::move(env), git_env::Host::current());
}

std::vector<std::string> inspection_options() {
  std::vector<std::string> options = git_env::forced_options();
  options.insert(options.end(), {"-c", "core.hooksPath=/dev/null"});
  return options;
}

// Status and diff stop at the workspace, also when it is a folder inside a larger
// repository, and leave out what the sensitive-name rule keeps from reads: each name at any
// depth, as a file or a folder, in any case.
std::vector<std::string> workspace_pathspecs() {
  std::vector<std::string> specs = {"."};
  auto exclude = [&](const auto& globs) {
    for (const char* name : globs) {
      specs.push_back(std::string(":(exclude,icase,glob)**/") + name);
      specs.push_back(std::string(":(exclude,icase,glob)**/") + name + "/**");
    }
  };
  exclude(kSensitiveNameGlobs);
  exclude(kKeyFileGlobs);
  exclude(kCredentialFileGlobs);
  return specs;
}

}  // namespace

bool copy_keeping_times(int from, int to, const struct stat& of) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) return false;
      if (w > 0) done += w;
    }
  }
  const timespec times[2] = {of.st_atim, of.st_mtim};
  return ::futimens(to, times) == 0;
}

namespace {

// Status and diff refresh the index, and git holds the index lock while it stats every file
// (seconds on a large tree): the user's own commit or add would fail on it meanwhile. They
// refresh a copy instead, which is put in place afterwards under the lock, taken for that
// moment alone, and only when git changed the copy and nobody changed the index meanwhile.
// Where there is no plain index to copy (none yet, or a split one), git takes no lock.
class IndexCopy {
public:
  explicit IndexCopy(const std::optional<fs::path>& index) {
    if (!index || locks_turned_off() || ::stat(index->c_str(), &original_) != 0 || !S_ISREG(original_.st_mode))
      return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(index->parent_path(), ec))
      if (entry.path().filename().native().starts_with("sharedindex.")) return;
    std::string name = (fs::temp_directory_path(ec) / "bv-index-XXXXXX").native();
    FileDescriptor to(::mkostemp(name.data(), O_CLOEXEC));
    if (!to) return;
    copy_ = name;
    FileDescriptor from(::open(index->c_str(), O_RDONLY | O_CLOEXEC));
    if (!from || !copy_keeping_times(from.get(), to.get(), original_) || ::fstat(to.get(), &copied_) != 0) {
      ::unlink(name.c_str());
      copy_.reset();
      return;
    }
    index_ = *index;
  }
  ~IndexCopy() {
    if (copy_) ::unlink(copy_->c_str());
  }
  IndexCopy(const IndexCopy&) = delete;
  IndexCopy& operator=(const IndexCopy&) = delete;

  const std::optional<fs::path>& path() const { return copy_; }

  void put_back() const {
    struct stat now {};
    if (!copy_ || ::stat(copy_->c_str(), &now) != 0 || same_file_state(now, copied_)) return;
    const fs::path lock = index_.native() + ".lock";
    FileDescriptor held(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, original_.st_mode & 0777));
    if (!held) return;  // the user's git is at work: its index stands
    struct stat current {}, written{};
    FileDescriptor from(::open(copy_->c_str(), O_RDONLY | O_CLOEXEC));
    // The index keeps the time git wrote it at.
    const bool done = ::stat(index_.c_str(), &current) == 0 && same_file_state(current, original_) && from &&
                      copy_keeping_times(from.get(), held.get(), now) && ::fstat(held.get(), &written) == 0 &&
                      ::close(held.release()) == 0 && ::rename(lock.c_str(), index_.c_str()) == 0;
    if (!done) {
      ::unlink(lock.c_str());
      return;
    }
    // A refresh changes no entry: what the repository could run is as it was.
    git_env::index_refreshed(index_, original_, written);
  }

private:
  static bool locks_turned_off() {
    const char* v = std::getenv("GIT_OPTIONAL_LOCKS");
    return v && std::string_view(v) == "0";
  }
  static bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  fs::path index_;
  std::optional<fs::path> copy_;
  struct stat original_ {}, copied_{};
};

// Runs git with `options` and then `subcommand` and hands its standard output to `consume`
// as it comes; git's own trimmed error text when it fails. A status or diff hashes files
// through the clean filter, so the repository's own filters are off here as everywhere
// (core/git_env.hpp).
// When `enough` is given, raising it from `consume` ends git as a cancel would (SIGTERM, so
// no lock stays behind) and the call returns as if git had finished.
void stream_git(const std::vector<std::string>& options, const std::vector<std::string>& subcommand,
                const fs::path* cwd, const std::function<void(std::string_view)>& consume,
                const CancelToken* cancel, CancelToken* enough = nullptr) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = options;
  cmd.env = inspection_env();
  if (cwd) cmd.cwd = *cwd;
  cmd.cancel = cancel;
  // Stopped or orphaned, git removes the index lock it may hold before it ends.
  cmd.stop_signal = SIGTERM;
  git_env::RepositoryPrograms programs;
  try {
    programs = git_env::repository_programs(cmd);
  } catch (const process::SpawnError& e) {
    throw Error(e.what());
  } catch (const Error&) {
    if (cancel::requested(cancel)) throw Error("Git inspection cancelled");
    throw;
  }
  cmd.args.insert(cmd.args.end(), subcommand.begin(), subcommand.end());
  cmd.env = git_env::with_settings(std::move(*cmd.env), programs.settings);
  // The subcommand may come after settings of its own ("-c status.relativePaths=true status").
  std::size_t word = 0;
  while (word + 1 < subcommand.size() && subcommand[word] == "-c") word += 2;
  const bool refreshes = word < subcommand.size() && (subcommand[word] == "status" || subcommand[word] == "diff");
  std::optional<IndexCopy> index;
  if (refreshes) {
    index.emplace(programs.index);
    cmd.env->push_back(index->path() ? "GIT_INDEX_FILE=" + index->path()->native() : "GIT_OPTIONAL_LOCKS=0");
  }
  std::string err;
  cmd.on_output = [&](process::Stream s, std::string_view chunk) {
    if (s == process::Stream::Out) consume(chunk);
    else if (err.size() < kMaxErrBytes) err.append(chunk.substr(0, kMaxErrBytes - err.size()));
  };
  process::Result r;
  {
    // The caller's cancel is still watched, as the call's own while git runs.
    std::optional<cancel::Scope> watched;
    if (enough) {
      watched.emplace(cancel ? cancel : cancel::current());
      cmd.cancel = enough;
    }
    try {
      r = process::run(std::move(cmd));
    } catch (const process::SpawnError& e) {
      throw Error(e.what());
    }
  }
  const bool had_enough = enough && enough->cancelled() && !cancel::requested(cancel);
  if (index && (r.success() || had_enough)) index->put_back();
  if (r.cancelled && !had_enough) throw Error("Git inspection cancelled");
  if (had_enough) return;
  if (!r.success()) throw Error(std::string(text::trim(utf8::lossy(err))));
}

// Bytes of output that can hold `max_chars` characters: only these are kept.
std::size_t kept_bytes(std::size_t max_chars) { return max_chars * 4 + 4; }

std::string cut(std::string bytes, std::size_t max_chars) {
  if (bytes.size() > kept_bytes(max_chars)) bytes.resize(kept_bytes(max_chars));
  return std::string(utf8::take_chars(utf8::lossy(bytes), max_chars));
}

// git's standard output cut to `max_chars` characters.
std::string run_git(const std::vector<std::string>& options, const std::vector<std::string>& subcommand,
                    const fs::path* cwd, std::size_t max_chars, const CancelToken* cancel) {
  const std::size_t cap = kept_bytes(max_chars);
  std::string out;
  stream_git(
      options, subcommand, cwd,
      [&](std::string_view chunk) {
        if (out.size() < cap) out.append(chunk.substr(0, cap - out.size()));
      },
      cancel);
  return cut(std::move(out), max_chars);
}

// The sensitive names are left out of git's answer by the program rather than by git: 66
// case-insensitive glob exclusions cost git a pattern match for every file of the index
// and every untracked one (a status at 120,000 files went from 0.8 s to 3.4-5.3 s). Git
// first answers for the whole workspace; only when that answer names something hidden, or
// an untracked folder that may hold something hidden, does a second git with the
// exclusions run, on just the names of the first answer. Its answer is then what a git
// with the exclusions over the whole workspace gives: only changed files can appear in
// either, and renames pair among the same ones.

// Beyond this many names the second git matches every file of the index against every
// name, which costs more than the exclusions it saves; the exclusions then go to git.
constexpr std::size_t kMaxScope = 100;

std::string literal_spec(std::string_view name) { return ":(literal)" + std::string(name); }

bool hidden_name(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  return is_hidden_from_tools(fs::path(std::string(name)));
}

// A name as `git status --short` prints it: bare, or in double quotes with C escapes
// (git quotes every name with a space, a control character or a byte above 0x7F unless
// core.quotePath is off). Returns the name and moves `at` past it; nothing when the text
// is not in that form.
std::optional<std::string> status_name(std::string_view line, std::size_t& at) {
  std::string name;
  if (at >= line.size()) return std::nullopt;
  if (line[at] != '"') {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    name.assign(line.substr(at, end - at));
    at = end;
    return name.empty() ? std::nullopt : std::optional(name);
  }
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      ++at;
      return name;
    }
    if (c != '\\') {
      name.push_back(c);
      continue;
    }
    if (++at >= line.size()) return std::nullopt;
    c = line[at];
    switch (c) {
      case 'a': name.push_back('\a'); break;
      case 'b': name.push_back('\b'); break;
      case 'f': name.push_back('\f'); break;
      case 'n': name.push_back('\n'); break;
      case 'r': name.push_back('\r'); break;
      case 't': name.push_back('\t'); break;
      case 'v': name.push_back('\v'); break;
      case '"':
      case '\\': name.push_back(c); break;
      default: {
        if (c < '0' || c > '3' || at + 2 >= line.size()) return std::nullopt;
        int v = 0;
        for (int i = 0; i < 3; ++i, ++at) {
          if (line[at] < '0' || line[at] > '7') return std::nullopt;
          v = v * 8 + (line[at] - '0');
        }
        --at;
        name.push_back(static_cast<char>(v));
      }
    }
  }
  return std::nullopt;
}

// One line of `git status --short`: "XY name" or "XY old -> new".
struct StatusEntry {
  std::vector<std::string> names;
  bool untracked_folder = false;
};

std::optional<StatusEntry> status_entry(std::string_view line) {
  if (line.size() < 4 || line[2] != ' ') return std::nullopt;
  StatusEntry e;
  std::size_t at = 3;
  auto first = status_name(line, at);
  if (!first) return std::nullopt;
  e.names.push_back(std::move(*first));
  if (at < line.size()) {
    if (line.substr(at, 4) != " -> ") return std::nullopt;
    at += 4;
    auto second = status_name(line, at);
    if (!second || at != line.size()) return std::nullopt;
    e.names.push_back(std::move(*second));
  }
  e.untracked_folder = line.starts_with("?? ") && e.names.size() == 1 && e.names[0].ends_with('/');
  return e;
}

// Lines of output as they come, split at `separator`. A line longer than `max_line` is
// handed over cut to max_line + 1 bytes, so that only so much of it is ever held.
class Lines {
public:
  Lines(char separator, std::function<void(std::string_view)> on_line,
        std::size_t max_line = std::string::npos - 1)
      : separator_(separator), on_line_(std::move(on_line)), max_line_(max_line) {}
  void feed(std::string_view chunk) {
    for (std::size_t end; (end = chunk.find(separator_)) != std::string_view::npos;) {
      if (partial_.empty()) on_line_(chunk.substr(0, std::min(end, max_line_ + 1)));
      else {
        keep(chunk.substr(0, end));
        on_line_(partial_);
        partial_.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    keep(chunk);
  }
  // Whether the output ended with a separator (git always ends its lines).
  bool whole() const { return partial_.empty(); }

private:
  void keep(std::string_view part) { partial_.append(part.substr(0, max_line_ + 1 - partial_.size())); }

  char separator_;
  std::function<void(std::string_view)> on_line_;
  std::size_t max_line_;
  std::string partial_;
};

// Whether a folder git showed whole as untracked holds no name the rule hides, looked at
// by name only and without following links; unsure once `budget` entries were looked at.
bool holds_no_hidden_name(const fs::path& folder, std::size_t& budget) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (budget == 0 || hidden_name(it->path().filename().native())) return false;
    --budget;
  }
  return !ec;
}

// What the first status said: its lines as far as the answer can show them, and whether a
// second git is needed.
struct FirstStatus {
  struct Line {
    std::string text;
    std::optional<std::string> folder;  // an untracked folder shown whole
  };
  std::vector<Line> lines;
  std::size_t shown_bytes = 0;  // of the lines that stay as they are
  std::vector<std::string> scope;
  bool hidden = false, unreadable = false, wide = false;
};

std::string status_in(const std::vector<std::string>& options,
                      const std::vector<std::string>& status, const std::vector<std::string>& specs,
                      const CancelToken* cancel, std::size_t max_chars) {
  std::vector<std::string> tail = status;
  tail.push_back("--");
  tail.insert(tail.end(), specs.begin(), specs.end());
  return run_git(options, tail, nullptr, max_chars, cancel);
}

std::vector<std::string> exclusions() {
  auto specs = workspace_pathspecs();
  specs.erase(specs.begin());
  return specs;
}

// With `branch`, git's first line is the branch ("## main...origin/main"), whatever the
// user's status.branch says; ahead and behind are not counted (a walk of history).
std::string filtered_status(const fs::path& root, const std::vector<std::string>& options, const CancelToken* cancel,
                            bool branch = false) {
  // Names relative to the workspace, as the exclusions were; the second git is given them.
  // The setting goes after the options, which are what the repository's programs are learned
  // for, so a branch read beside it learns once for both.
  // A submodule is never looked into: git would run a status inside it, with its own filters.
  std::vector<std::string> status = {"-c", "status.relativePaths=true", "status", "--short",
                                     "--ignore-submodules=all"};
  if (branch) status.insert(status.end(), {"--branch", "--no-ahead-behind"});
  const std::size_t cap = kept_bytes(kInspectChars);
  FirstStatus first;
  Lines lines('\n', [&](std::string_view line) {
    if (line.starts_with("## ")) {  // the branch, when the user's status.branch asks for it
      first.lines.push_back({std::string(line), std::nullopt});
      first.shown_bytes += line.size() + 1;
      return;
    }
    auto entry = status_entry(line);
    if (!entry) {
      first.unreadable = true;
      return;
    }
    for (const auto& name : entry->names) {
      if (hidden_name(name)) first.hidden = true;
      else if (first.scope.size() < kMaxScope) first.scope.push_back(literal_spec(name));
      else first.wide = true;
    }
    if (first.shown_bytes > cap) return;
    if (entry->untracked_folder) first.lines.push_back({std::string(line), entry->names[0]});
    else {
      first.lines.push_back({std::string(line), std::nullopt});
      first.shown_bytes += line.size() + 1;
    }
  });
  auto whole = status;
  whole.insert(whole.end(), {"--", "."});
  stream_git(options, whole, nullptr, [&](std::string_view chunk) { lines.feed(chunk); }, cancel);
  if (!lines.whole()) first.unreadable = true;

  auto everything = [&] { return status_in(options, status, workspace_pathspecs(), cancel, kInspectChars); };
  if (first.unreadable || first.wide) return everything();
  if (first.hidden) {
    if (first.scope.empty()) {
      std::string branch_lines;
      for (const auto& l : first.lines)
        if (l.text.starts_with("## ")) branch_lines.append(l.text).push_back('\n');
      return branch_lines;
    }
    auto specs = first.scope;
    auto excluded = exclusions();
    specs.insert(specs.end(), excluded.begin(), excluded.end());
    return status_in(options, status, specs, cancel, kInspectChars);
  }

  // Untracked folders: git shows one whole unless all it holds is left out, and then
  // perhaps some of its files alone. A folder with no hidden name in it stays as it is; the
  // second git answers for the others only.
  std::vector<std::string> folder_specs;
  std::size_t walk_budget = 20000;
  for (auto& l : first.lines) {
    if (!l.folder) continue;
    if (holds_no_hidden_name(root / *l.folder, walk_budget)) {
      l.folder.reset();
    } else {
      folder_specs.push_back(literal_spec(*l.folder));
    }
  }
  if (folder_specs.size() > kMaxScope) return everything();
  std::map<std::string, std::string, std::less<>> inside;
  if (!folder_specs.empty()) {
    auto excluded = exclusions();
    folder_specs.insert(folder_specs.end(), excluded.begin(), excluded.end());
    auto tail = status;
    tail.push_back("--");
    tail.insert(tail.end(), folder_specs.begin(), folder_specs.end());
    std::size_t kept = 0;
    bool unreadable = false;
    Lines second('\n', [&](std::string_view line) {
      if (line.starts_with("## ")) return;
      auto entry = status_entry(line);
      if (!entry || entry->names.size() != 1 || !line.starts_with("?? ")) {
        unreadable = true;
        return;
      }
      if (kept > cap) return;
      kept += line.size() + 1;
      const std::string& name = entry->names[0];
      // The one untracked folder it lies in (git shows no folder inside another).
      auto folder = inside.end();
      for (const auto& l : first.lines)
        if (l.folder && name.starts_with(*l.folder)) folder = inside.try_emplace(*l.folder).first;
      if (folder == inside.end()) {
        unreadable = true;
        return;
      }
      folder->second.append(line).push_back('\n');
    });
    stream_git(options, tail, nullptr, [&](std::string_view chunk) { second.feed(chunk); }, cancel);
    if (unreadable || !second.whole()) return everything();
  }
  std::string out;
  for (const auto& l : first.lines) {
    if (!l.folder) out.append(l.text).push_back('\n');
    else if (auto it = inside.find(*l.folder); it != inside.end()) out.append(it->second);
    if (out.size() > cap) break;
  }
  return cut(std::move(out), kInspectChars);
}

// A name of a diff header: C-quoted when git quotes it, else the rest of the line.
std::optional<std::string> header_name(std::string_view text) {
  if (!text.starts_with('"')) return text.empty() ? std::nullopt : std::optional(std::string(text));
  std::size_t at = 0;
  auto name = status_name(text, at);
  if (!name || at != text.size()) return std::nullopt;
  return name;
}

std::optional<std::string> without_prefix(std::optional<std::string> name, std::string_view prefix) {
  if (!name || !name->starts_with(prefix)) return std::nullopt;
  return name->substr(prefix.size());
}

// The header of one file's section of `git diff`: every name it gives, or unsure when it is
// not in the form git prints with its own prefixes (a user's diff.noprefix,
// diff.mnemonicPrefix or colours, a combined diff of a conflict).
class DiffHeader {
public:
  explicit DiffHeader(std::string_view pair) : pair_(pair) {}
  // Takes one line of the header; false once unsure.
  bool take(std::string_view line) {
    static constexpr std::string_view kNameless[] = {"old mode ",          "new mode ",
                                                     "deleted file mode ", "new file mode ",
                                                     "similarity index ",  "dissimilarity index ",
                                                     "index "};
    for (auto p : kNameless)
      if (line.starts_with(p)) return true;
    const std::pair<std::string_view, std::optional<std::string>*> sides[] = {
        {"rename from ", &from_}, {"copy from ", &from_}, {"rename to ", &to_}, {"copy to ", &to_}};
    for (auto [p, slot] : sides)
      if (line.starts_with(p)) return add(header_name(line.substr(p.size())), slot);
    const std::pair<std::string_view, std::string_view> files[] = {{"--- ", "a/"}, {"+++ ", "b/"}};
    for (auto [p, prefix] : files)
      if (line.starts_with(p)) {
        std::string_view name = line.substr(p.size());
        if (name.ends_with('\t')) name.remove_suffix(1);  // git's mark of a name with a space
        return name == "/dev/null" || add(without_prefix(header_name(name), prefix));
      }
    return false;
  }
  // Every name of the section, once its header is read; nothing when unsure.
  std::optional<std::vector<std::string>> names() {
    // "a/A b/B", each half quoted or plain; a plain name holds no quote, so the first
    // quote after a plain half starts the second. Two plain names are told apart when they
    // are the same name or the rename or copy lines give them.
    std::optional<std::string> a, b;
    if (pair_.starts_with('"')) {
      std::size_t at = 0;
      a = status_name(pair_, at);
      if (a && pair_.substr(at, 1) == " ") b = header_name(pair_.substr(at + 1));
    } else if (auto q = pair_.find('"'); q != std::string_view::npos) {
      if (q > 0 && pair_[q - 1] == ' ') a = std::string(pair_.substr(0, q - 1)), b = header_name(pair_.substr(q));
    } else if (from_ || to_) {
      if (from_ && to_ && pair_ == "a/" + *from_ + " b/" + *to_) a = "a/" + *from_, b = "b/" + *to_;
    } else if (const std::size_t n = (pair_.size() - 1) / 2;
               pair_.size() >= 5 && pair_.size() % 2 == 1 && pair_.substr(n, 3) == " b/" &&
               pair_.substr(2, n - 2) == pair_.substr(n + 3)) {
      a = pair_.substr(0, n), b = pair_.substr(n + 1);
    }
    if (!add(without_prefix(a, "a/")) || !add(without_prefix(b, "b/"))) return std::nullopt;
    return std::move(names_);
  }

private:
  bool add(std::optional<std::string> name, std::optional<std::string>* slot = nullptr) {
    if (!name) return false;
    if (slot) *slot = *name;
    names_.push_back(std::move(*name));
    return true;
  }

  std::string pair_;
  std::optional<std::string> from_, to_;
  std::vector<std::string> names_;
};

// What `git diff` of the workspace shows with the sensitive names left out. One git answers
// for the whole workspace and its output is shown as it is unless a section names a hidden
// file anywhere in it, or cannot be read for certain; then git runs with the exclusions.
// With no hidden name in any section, no hidden file was paired with a shown one as a rename
// or copy, so the exclusions would leave the same sections. Every header is read to the end:
// a visible file renamed to a hidden one is placed at the hidden name, so an excluded run
// would show its deletion further up.
std::string filtered_diff(const std::vector<std::string>& options, const CancelToken* cancel) {
  const std::vector<std::string> diff = {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all",
                                         "--relative"};
  constexpr std::size_t kMaxHeaderLine = 64 * 1024;
  const std::size_t cap = kept_bytes(kInspectChars);
  std::string out;
  std::optional<DiffHeader> header;
  bool any = false, unsure = false;
  auto close_header = [&] {
    if (!header) return;
    auto names = header->names();
    header.reset();
    if (!names) unsure = true;
    else
      for (const auto& name : *names)
        if (hidden_name(name)) unsure = true;
  };
  Lines lines(
      '\n',
      [&](std::string_view line) {
        if (unsure) return;
        if (line.size() > kMaxHeaderLine && (header || line.starts_with("diff --git "))) {
          unsure = true;
        } else if (line.starts_with("diff --git ")) {
          close_header();
          header.emplace(line.substr(11));
          any = true;
        } else if (header && (line.starts_with("@@") || line.starts_with("Binary files ") ||
                              line.starts_with("GIT binary patch"))) {
          close_header();
        } else if (header) {
          unsure = !header->take(line);
        } else if (!any || !(line.empty() || std::string_view(" +-\\@").find(line[0]) != std::string_view::npos)) {
          unsure = true;
        }
      },
      kMaxHeaderLine);
  CancelToken enough;
  auto whole = diff;
  whole.insert(whole.end(), {"--", "."});
  stream_git(
      options, whole, nullptr,
      [&](std::string_view chunk) {
        if (out.size() < cap) out.append(chunk.substr(0, cap - out.size()));
        lines.feed(chunk);
        if (unsure) enough.cancel();
      },
      cancel, &enough);
  if (!unsure && lines.whole()) close_header();
  if (!unsure && lines.whole()) return cut(std::move(out), kInspectChars);

  auto tail = diff;
  tail.push_back("--");
  auto specs = workspace_pathspecs();
  tail.insert(tail.end(), specs.begin(), specs.end());
  return run_git(options, tail, nullptr, kInspectChars, cancel);
}

bool has_test_script(const fs::path& workspace) {
  auto pkg = package_manifest::read(workspace);
  if (!pkg) return false;
  auto test = pkg->script_text("test");
  return test && !text::trim(*test).empty();
}

}  // namespace

namespace {
folder_locks::FolderMutexes<std::timed_mutex> g_index_uses;
}  // namespace

GitIndexUse::GitIndexUse(const fs::path& canonical_folder, const CancelToken* cancel)
    : mutex_(g_index_uses.mutex_for(canonical_folder)), held_(*mutex_, std::defer_lock) {
  folder_locks::lock_unless_cancelled(held_, cancel, "Git was stopped");
}

std::string git_readonly(std::string_view workspace, std::string_view tool, const CancelToken* cancel) {
  const fs::path root = canonical_directory(workspace);
  std::vector<std::string> tail;
  if (tool == "git_branch") tail = {"branch", "--show-current"};
  else if (tool == "git_log") tail = {"log", "-5", "--oneline", "--no-decorate"};
  else if (tool != "git_status" && tool != "git_diff") throw Error("Unsupported Git inspection");

  std::vector<std::string> options = inspection_options();
  options.push_back("-C");
  options.push_back(root.native());
  std::optional<GitIndexUse> index;
  if (tool == "git_status" || tool == "git_diff") index.emplace(root, cancel);
  // The two gits of a status or diff see one state of the repository: what it could run is
  // learned once, not again because the first git recorded a refreshed index.
  git_env::LearningScope learning;
  if (tool == "git_status") return filtered_status(root, options, cancel);
  if (tool == "git_diff") return filtered_diff(options, cancel);
  return run_git(options, tail, nullptr, kInspectChars, cancel);
}

namespace {

// The branch of a status's "## " line: none when detached.
std::optional<std::string> status_branch(std::string_view line) {
  line.remove_prefix(3);
  for (std::string_view unborn : {"No commits yet on ", "Initial commit on "})
    if (line.starts_with(unborn)) return std::string(line.substr(unborn.size()));
  if (line.starts_with("HEAD (no branch)")) return std::nullopt;
  // A branch name holds neither ".." nor a space.
  const std::size_t end = std::min(line.find("..."), line.find(' '));
  line = line.substr(0, end);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace

GitState git_state(std::string_view workspace, const CancelToken* cancel) {
  GitState out;
  fs::path root;
  try {
    root = canonical_directory(workspace);
  } catch (const Error&) {
    return out;
  }
  std::vector<std::string> options = inspection_options();
  options.push_back("-C");
  options.push_back(root.native());
  std::string status;
  {
    const GitIndexUse index(root, cancel);
    git_env::LearningScope learning;
    try {
      status = filtered_status(root, options, cancel, true);
    } catch (const Error&) {
      if (cancel::requested(cancel)) throw;
      return out;  // not a repository, or git cannot read it: the state says so
    }
  }
  out.repository = true;
  for (std::string_view rest = status; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("## ")) out.branch = status_branch(line);
    else if (!text::is_blank(line)) ++out.changed_files;
  }
  return out;
}

std::string git_diff_file(const fs::path& workspace, const fs::path& file, const CancelToken* cancel) {
  const auto rel = paths::strip_root(workspace, file);
  if (!rel) throw Error("Diff target is outside workspace");
  std::vector<std::string> options = inspection_options();
  // A file named like ":(exclude)x" is a name, not pathspec magic.
  options.push_back("--literal-pathspecs");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(workspace, ec);
  const GitIndexUse index(ec ? workspace : folder, cancel);
  return run_git(options, {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--", rel->native()}, &workspace,
                 kFileDiffChars, cancel);
}

std::optional<Verification> suggested_verification(const fs::path& workspace, const fs::path& changed) {
  const bool rust = changed.extension() == ".rs";
  std::optional<std::string> manifest;
  std::error_code ec;
  if (fs::exists(workspace / "Cargo.toml", ec)) manifest = "Cargo.toml";
  else if (fs::exists(workspace / "src-tauri/Cargo.toml", ec)) manifest = "src-tauri/Cargo.toml";
  auto cargo = [&] { return Verification{"cargo", {"test", "--manifest-path", *manifest}}; };
  if (rust && manifest) return cargo();
  if (has_test_script(workspace)) return Verification{"npm", {"run", "test"}};
  if (manifest) return cargo();
  return std::nullopt;
}

}  // namespace bv::workspace
