/*
 * Keeps a per-workspace table of files in SQLite, with their hashes, languages, symbols, imports
 * and summaries, and answers lookups from it. A refresh walks the tree through folder descriptors,
 * compares sizes and times with the stored rows, reads just the files that differ, and writes the
 * result in one transaction. The queries load a workspace's rows through files() and work on them
 * in memory: symbol search, import links in both directions, and ranking of paths against a task's
 * words. Refresh and queries key rows by the resolved root path, so both must derive it the same
 * way. The last functions bind the commands and open the store at startup.
 */
#include "workspace/project_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/credential_files.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "workspace/workspace.hpp"

namespace bv::project_index {

namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument, so the caller reads errno before any other call can
// change it.
[[noreturn]] void fail_errno(int err) { throw Error(std::strerror(err)); }

// Index work over a large workspace takes seconds: it stops between entries and rows.
void check_cancel(const CancelToken* cancel) {
  // A null token is allowed, as the commands below refresh without one. Cancelling throws, so
  // callers unwind through their destructors and close what they opened.
  if (cancel::requested(cancel)) throw Error(std::string(kIndexCancelled));
}

// Gives one spelling for a workspace however it was reached, with links, "." and ".." resolved;
// the stored key is built from it. A path that does not exist throws here, before any database
// work.
std::string canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which is why it is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) fail_errno(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Turns the file time into one comparable integer, kept inside the signed 64-bit range. Times
// before 1970 become 0, and times too late to fit become the maximum; the division tests this
// before the multiplication could overflow. For example, 2 s and 5 ns give 2000000005.
std::int64_t modified_nanos(const struct stat& st) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  if (sec > (kMax - nsec) / 1000000000) return kMax;
  return sec * 1000000000 + nsec;
}

// What a refresh needs of an earlier row to decide whether the file must be read again.
struct StoredRow {
  std::int64_t size;
  std::int64_t nanos;
  // False when the last read failed; such a row is read again even if size and time still match.
  bool has_hash;
};

// One row to be written, filled by index_file and bound column by column in refresh.
struct Change {
  std::string path;
  // Size and time are the ones the walk saw, before the read. A write that lands in between and
  // alters either leaves a row that no longer matches the file, so the next refresh reads it
  // again.
  std::int64_t size;
  std::int64_t nanos;
  std::optional<std::string> hash;
  std::optional<std::string> language;
  std::vector<symbols::Symbol> symbols;
  std::vector<std::string> imports;
  std::string summary;
};

// Reads and summarises one file, by its name in the folder `dir_fd` (a read through the
// workspace's bounded no-link read). Unreadable, or its folder gone (dir_fd -1): no hash, so
// the next refresh tries again.
Change index_file(int dir_fd, const std::string& name, std::string key, std::int64_t size, std::int64_t nanos) {
  // The key is moved into the result first, so the code after this line must use c.path and not
  // the emptied parameter.
  Change c{std::move(key), size, nanos, std::nullopt, std::nullopt, {}, {}, ""};
  c.language = symbols::language_for(c.path);
  if (dir_fd < 0) return c;
  std::string bytes;
  try {
    bytes = workspace::read_file_bytes_at(dir_fd, name, static_cast<std::size_t>(kMaxFileBytes));
  } catch (const workspace::WorkspaceError&) {
    // The language is kept though the read failed, and the missing hash marks the row for another
    // try. Other exception types pass through and end the refresh.
    return c;
  }
  // The hash covers the raw bytes of every file that was read, so a file in an unknown language or
  // with invalid UTF-8 still counts as indexed. It just has no symbols, imports or summary, and is
  // not read again until its size or time changes.
  c.hash = sha256_hex(bytes);
  if (c.language && utf8::is_valid(bytes)) {
    auto ex = symbols::extract(*c.language, bytes);
    // The summary needs the symbols and imports, so it is made before they are moved out of the
    // extraction.
    c.summary = symbols::summarize(c.path, *c.language, bytes, ex.symbols, ex.imports);
    c.symbols = std::move(ex.symbols);
    c.imports = std::move(ex.imports);
  }
  return c;
}

constexpr std::size_t kWorkspaceFolder = 0;

// A folder the walk listed, named by its own bytes in its parent (an index into the
// listing's folders); the workspace itself is folder 0.
struct ListedFolder {
  // Smaller than the folder's own index, since a parent is listed before its children; folder 0 is
  // its own parent. Following parents therefore ends at folder 0.
  std::size_t parent;
  std::string name;
};

// A regular file the walk found, by its folder and its own name there.
struct ListedFile {
  std::size_t folder;
  // The exact bytes on disk, used to open the file. The key below may have invalid UTF-8 replaced,
  // so it identifies the row but cannot be relied on to open anything.
  std::string name;
  std::string key;  // relative path text
  std::int64_t size;
  std::int64_t nanos;
};

// The walk's whole result. Files refer to folders by index rather than by pointer, so the vectors
// may grow while the walk runs.
struct Listing {
  std::vector<ListedFolder> folders;
  std::vector<ListedFile> files;  // in the walk's order, each folder's files together
  std::uint64_t unreadable_folders = 0;
};

// A folder still to list, opened through its parent's descriptor: a path is never resolved
// from the top again, so a deep tree costs what its entries cost and no path grows past
// the system's limit. A parent stays open only while some of its folders wait.
struct PendingFolder {
  std::shared_ptr<const FileDescriptor> parent;  // null: the workspace itself
  std::size_t index;                             // in the listing's folders
  std::string rel;                               // relative path bytes from the workspace
};

// The errors that mean an entry is gone or was swapped for another kind: ELOOP and ENOTDIR arise
// when a link or a file now stands where a folder was listed.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Lists the workspace and reads no file: every listed entry counts toward the limit,
// skipped ones too, and the walk stops at the first entry past it. The contents of skipped
// folders are never listed. Entries that vanish while listed (a rename by a writer, the
// program's own staging files) are passed over, and so is a folder that cannot be opened,
// with a count.
Listing list_workspace(int root, const CancelToken* cancel) {
  Listing out;
  // The root is named "." so that it opens through the same openat call as the other folders,
  // relative to the caller's descriptor.
  out.folders.push_back(ListedFolder{kWorkspaceFolder, "."});
  // A stack makes the walk depth first: the folder found last is listed next. Each folder is read
  // to its end before another is taken, which keeps its files together in the listing.
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{nullptr, kWorkspaceFolder, std::string()});
  std::size_t counter = 0;
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    auto fd = std::make_shared<FileDescriptor>(::openat(folder.parent ? folder.parent->get() : root,
                                                        out.folders[folder.index].name.c_str(),
                                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Drops this folder's hold on its parent at once. The parent's descriptor closes when the last
    // waiting child has done the same, which bounds how many stay open.
    folder.parent.reset();
    if (!*fd) {
      // An empty relative path marks the workspace itself. Failing to open that ends the refresh,
      // while a folder below it is passed over.
      if (folder.rel.empty()) fail_errno(errno);
      if (!vanished(errno)) ++out.unreadable_folders;
      continue;
    }
    const int dfd = fd->get();
    // The listing gets a descriptor of its own: closedir closes it, and the folder's own
    // stays open for the folders found in it.
    FileDescriptor listing(::fcntl(dfd, F_DUPFD_CLOEXEC, 0));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) {
      if (folder.rel.empty()) fail_errno(errno);
      ++out.unreadable_folders;
      continue;
    }
    // From here the directory stream owns the duplicate. Without the release, both closedir and
    // the descriptor object would close the same number.
    listing.release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
      // readdir returns null both at the end and on an error; clearing errno first is what tells
      // them apart. A real error throws, so a partly read folder is not taken for a complete one.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) fail_errno(errno);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      check_cancel(cancel);
      // The count rises before the name is tested, so ignored entries use up the limit too.
      // Exactly kMaxEntries entries pass, and the next one throws.
      if (++counter > kMaxEntries) throw Error(std::string(kTooManyEntries));
      // Its folders were checked on the way down, so the entry's own name decides.
      if (workspace::is_hidden_from_tools(fs::path(name))) continue;
      // The type is not known yet, so a plain file bearing one of the skipped names is left out as
      // well.
      if (skipped_name(utf8::lossy(name))) continue;
      if (ids::is_staging_name(name)) continue;
      std::string rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some filesystems do not report a type with the entry. The type then comes from a stat that
      // does not follow links; a link stays DT_UNKNOWN and is dropped below.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (vanished(errno)) continue;
          fail_errno(errno);
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        out.folders.push_back(ListedFolder{folder.index, std::string(name)});
        // Children share this folder's descriptor, which keeps it open until they have been opened
        // through it. The index is taken after the push, so it names the entry just added.
        stack.push_back(PendingFolder{fd, out.folders.size() - 1, std::move(rel)});
        continue;
      }
      if (type != DT_REG) continue;
      if (!have_stat && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (vanished(errno)) continue;
        fail_errno(errno);
      }
      // Replaced by another kind of entry since it was listed.
      if (!S_ISREG(st.st_mode)) continue;
      // An oversized file is left out of the listing altogether, so one that grows past the limit
      // loses its stored row on the next refresh.
      if (st.st_size > kMaxFileBytes) continue;
      out.files.push_back(ListedFile{folder.index, std::string(name), utf8::lossy(rel),
                                     static_cast<std::int64_t>(st.st_size), modified_nanos(st)});
    }
  }
  return out;
}

// Opens listed folders again for the reads, each through its parent with no link followed,
// as the walk did. The reads follow the walk's order, so the folder wanted next is mostly
// below one opened a moment ago: the last few stay open.
class FolderOpener {
public:
  // Keeps a reference to the folder list and a borrowed root descriptor, so both must outlive the
  // opener.
  FolderOpener(int root, const std::vector<ListedFolder>& folders) : root_(root), folders_(folders) {}

  // The folder's descriptor, valid until the next call; -1 when it is gone or replaced.
  int open(std::size_t index) {
    // Climbs from the wanted folder to the nearest ancestor still open, noting the ones to open,
    // then descends in reverse. For a/b/c with a still open, the chain is c, b; b is opened
    // through a, then c through b.
    std::vector<std::size_t> chain;
    int from = root_;
    for (std::size_t i = index; i != kWorkspaceFolder; i = folders_[i].parent) {
      if (int fd = cached(i); fd >= 0) {
        from = fd;
        break;
      }
      chain.push_back(i);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const int fd = ::openat(from, folders_[*it].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Ancestors opened before the failure stay kept, so a sibling folder can still start from
      // them.
      if (fd < 0) return -1;
      from = keep(*it, fd);
    }
    return from;
  }

private:
  static constexpr std::size_t kKept = 32;

  int cached(std::size_t index) const {
    for (const auto& [i, fd] : kept_)
      if (i == index) return fd.get();
    return -1;
  }
  // Replaces the oldest: the one just opened is never the next to go.
  int keep(std::size_t index, int fd) {
    // The slots fill up first and are then reused in a circle, with next_ at the oldest. Replacing
    // a slot closes its old descriptor, so a number returned earlier may stop being valid. On a
    // chain longer than kKept this does no harm, since each step needs just the folder opened
    // before it.
    if (kept_.size() < kKept) {
      kept_.emplace_back(index, FileDescriptor(fd));
      return fd;
    }
    kept_[next_].first = index;
    kept_[next_].second = FileDescriptor(fd);
    next_ = (next_ + 1) % kKept;
    return fd;
  }

  int root_;
  const std::vector<ListedFolder>& folders_;
  std::vector<std::pair<std::size_t, FileDescriptor>> kept_;
  std::size_t next_ = 0;
};

// Reads the listed files that differ from `stored`, folder by folder. A file or folder that
// vanished since the listing gets a row without a hash.
std::vector<Change> read_changed(int root, const Listing& listing,
                                 const std::unordered_map<std::string, StoredRow>& stored,
                                 const CancelToken* cancel) {
  std::vector<Change> changes;
  FolderOpener opener(root, listing.folders);
  // Starts at the workspace itself, whose descriptor is already open, so files directly in it need
  // no call to the opener.
  std::size_t open_index = kWorkspaceFolder;
  int dfd = root;
  for (const auto& f : listing.files) {
    auto it = stored.find(f.key);
    // A file is left alone only when size and time both match and the earlier read succeeded. A
    // new file, a changed one or one without a hash goes on to be read.
    if (it != stored.end() && it->second.size == f.size && it->second.nanos == f.nanos && it->second.has_hash)
      continue;
    check_cancel(cancel);
    if (f.folder != open_index) {
      // A failed open leaves -1 here for the folder's other files too: they get rows without a
      // hash, and the folder is not tried again for each of them.
      dfd = opener.open(f.folder);
      open_index = f.folder;
    }
    changes.push_back(index_file(dfd, f.name, f.key, f.size, f.nanos));
  }
  return changes;
}

// All or nothing: ["a", 1] gives an empty list, not a list holding just "a".
std::vector<std::string> strings_from_json(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Parses without exceptions, so damaged stored text gives an empty value and one bad row does not
// fail the whole query.
template <typename T>
T parse_or(const std::string& text, T (*decode)(const Json&)) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return T{};
  return decode(j);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Gives an empty string for a file at the root: "src/a.rs" gives "src", and "a.rs" gives "".
std::string directory_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// Joins a relative part onto a folder; never climbs above the workspace root.
std::string normalise(std::string_view dir, std::string_view rel) {
  // The pieces are views into the two arguments, so they must be joined into a new string before
  // returning. From "src/a", "../b/./c" gives "src/b/c"; from "src", "../../x" gives "x", because
  // a climb past the root is dropped.
  std::vector<std::string_view> parts;
  auto push_pieces = [&](std::string_view s, bool climb) {
    std::size_t start = 0;
    while (start <= s.size()) {
      auto slash = s.find('/', start);
      std::size_t end = slash == std::string_view::npos ? s.size() : slash;
      std::string_view piece = s.substr(start, end - start);
      if (piece.empty() || piece == ".") {
      } else if (climb && piece == "..") {
        if (!parts.empty()) parts.pop_back();
      } else {
        parts.push_back(piece);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  // The folder's own components are taken as listed.
  if (!dir.empty()) {
    std::size_t start = 0;
    for (;;) {
      auto slash = dir.find('/', start);
      parts.push_back(dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  push_pieces(rel, true);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool is_script_language(std::string_view l) {
  return l == "typescript" || l == "javascript" || l == "vue" || l == "svelte";
}

// Handles two forms of specifier. A path must start with "crate::" and resolves by its first
// module: from "core/src/net/mod.rs", "crate::util::trim" gives "core/src/util.rs" and
// "core/src/util/mod.rs". Other paths, such as "std::fmt", give nothing.
std::vector<std::string> rust_candidates(std::string_view from, std::string_view spec_in) {
  std::string_view spec = text::trim(spec_in);
  if (contains(spec, "::")) {
    if (!spec.starts_with("crate::")) return {};
    std::string_view rest = spec.substr(7);
    auto sep = rest.find("::");
    std::string_view module = sep == std::string_view::npos ? rest : rest.substr(0, sep);
    auto src = from.find("src/");
    std::string root = src == std::string_view::npos ? std::string("src/") : std::string(from.substr(0, src + 4));
    return {root + std::string(module) + ".rs", root + std::string(module) + "/mod.rs"};
  }
  auto slash = from.rfind('/');
  std::string_view file = slash == std::string_view::npos ? from : from.substr(slash + 1);
  auto dot = file.rfind('.');
  // A name's stem: everything before its last dot, unless that dot starts the name.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  if (stem.empty()) return {};
  std::string dir = directory_of(from);
  std::string module_dir;
  // A bare name is a child module. The files lib, main and mod have their children beside them,
  // while another file has them in a folder of its own name: "net" in "src/lib.rs" is
  // "src/net.rs", but "tcp" in "src/net.rs" is "src/net/tcp.rs".
  if (stem == "lib" || stem == "mod" || stem == "main") module_dir = dir;
  else module_dir = dir.empty() ? std::string(stem) : dir + "/" + std::string(stem);
  std::string prefix = module_dir.empty() ? std::string() : module_dir + "/";
  return {prefix + std::string(spec) + ".rs", prefix + std::string(spec) + "/mod.rs"};
}

// Relative specifiers start from the importing file's folder, and "@/" or "~/" stands for "src/".
// Bare package names give nothing. From "src/ui/App.vue", "./Button" has the base "src/ui/Button".
std::vector<std::string> script_candidates(std::string_view from, std::string_view spec) {
  if (spec.empty()) return {};
  std::string base;
  if (spec.front() == '.') base = normalise(directory_of(from), spec);
  else if (spec.size() >= 2 && (spec.starts_with("@/") || spec.starts_with("~/")))
    base = "src/" + std::string(spec.substr(2));
  else
    return {};
  // Order is priority, as resolve_import takes the first candidate that is indexed: the name as
  // written, then with an extension, then as a folder's index file.
  std::vector<std::string> out{base};
  for (auto ext : {"ts", "tsx", "js", "jsx", "mjs", "vue", "svelte"}) out.push_back(base + "." + ext);
  for (auto ext : {"ts", "tsx", "js", "jsx"}) out.push_back(base + "/index." + ext);
  return out;
}

// Leading dots set the starting folder: one means the file's own, and each further dot goes one
// up, stopping at the root. From "pkg/sub/a.py", "..util.text" has two dots, so it gives
// "pkg/util/text.py" and then "pkg/util/text/__init__.py". Without dots the module is looked up
// from the workspace root.
std::vector<std::string> python_candidates(std::string_view from, std::string_view spec) {
  std::size_t level = 0;
  while (level < spec.size() && spec[level] == '.') ++level;
  std::string module(spec.substr(level));
  std::replace(module.begin(), module.end(), '.', '/');
  std::string base;
  if (level == 0) {
    base = module;
  } else {
    std::string dir = directory_of(from);
    for (std::size_t i = 1; i < level && !dir.empty(); ++i) dir = directory_of(dir);
    base = normalise(dir, module);
  }
  return {base + ".py", base + "/__init__.py"};
}

// The session store's workspace gate.
std::string authorize(ipc::AppState& state, const std::string& path) {
  return state.get<history::SessionStore>().authorize_workspace(path);
}

}  // namespace

bool skipped_name(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string sha256_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

Json IndexSummary::to_json() const {
  Json j = Json::object();
  j["workspacePath"] = workspace_path;
  j["totalFiles"] = total_files;
  j["changedFiles"] = changed_files;
  j["removedFiles"] = removed_files;
  // The key is present only when some folder was passed over, so readers must accept its absence.
  if (unreadable_folders > 0) j["unreadableFolders"] = unreadable_folders;
  return j;
}

Json SymbolHit::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["name"] = name;
  j["kind"] = kind;
  j["line"] = line;
  return j;
}

// A pair told apart by position alone: first the files this one imports, then the files that
// import it.
Json RelatedFiles::to_json() const { return Json::array({Json(imports), Json(imported_by)}); }

std::unique_ptr<ProjectIndex> ProjectIndex::open(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file);
  conn.exec(
      "CREATE TABLE IF NOT EXISTS indexed_files (workspace_path TEXT NOT NULL, relative_path TEXT NOT NULL, "
      "size_bytes INTEGER NOT NULL, modified_nanos INTEGER NOT NULL, PRIMARY KEY (workspace_path, relative_path))");
  std::unordered_set<std::string> columns;
  {
    auto st = conn.prepare("PRAGMA table_info(indexed_files)");
    while (st.step()) columns.insert(st.text(1));
  }
  // Columns added to tables that lack them. SQLite requires a default for a NOT NULL column added
  // this way. Rows already there get a null content_hash, which makes the next refresh read those
  // files and fill the rest.
  static constexpr std::pair<const char*, const char*> kLater[] = {
      {"content_hash", "TEXT"},
      {"language", "TEXT"},
      {"symbols", "TEXT NOT NULL DEFAULT '[]'"},
      {"imports", "TEXT NOT NULL DEFAULT '[]'"},
      {"summary", "TEXT NOT NULL DEFAULT ''"},
  };
  for (const auto& [name, type] : kLater) {
    if (!columns.contains(name))
      conn.exec(std::string("ALTER TABLE indexed_files ADD COLUMN ") + name + " " + type);
  }
  return std::make_unique<ProjectIndex>(std::move(conn));
}

// Runs in a fixed order: check the folder, list it, load the stored rows, read what differs, then
// write. Files are read between the two database calls and not inside either, and a failure or
// cancel before the transaction leaves the stored rows as they were.
IndexSummary ProjectIndex::refresh(const std::string& workspace, const CancelToken* cancel) {
  const std::string root_path = canonical(workspace);
  struct stat st {};
  if (::stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || workspace::is_sensitive(fs::path(root_path)))
    throw Error(std::string(kNotAWorkspace));
  const std::string key = utf8::lossy(root_path);
  // The walk and the reads both start from this descriptor, so they stay on the same folder even
  // if its path is renamed or replaced meanwhile.
  FileDescriptor root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) fail_errno(errno);

  // The whole listing comes first: a workspace over the limit costs one listing and no
  // read, and nothing is stored.
  const Listing listing = list_workspace(root.get(), cancel);
  std::unordered_set<std::string> found;
  found.reserve(listing.files.size());
  for (const auto& f : listing.files) found.insert(f.key);

  std::unordered_map<std::string, StoredRow> stored;
  conn_.with([&](db::Connection& c) {
    auto q = c.prepare(
        "SELECT relative_path, size_bytes, modified_nanos, content_hash IS NOT NULL FROM indexed_files "
        "WHERE workspace_path = ?1");
    q.bind(1, key);
    while (q.step()) stored.emplace(q.text(0), StoredRow{q.integer(1), q.integer(2), q.integer(3) != 0});
  });

  const std::vector<Change> changes = read_changed(root.get(), listing, stored, cancel);

  // The last point where a cancel takes effect; once begun, the transaction runs to its end.
  check_cancel(cancel);
  std::uint64_t removed = 0;
  conn_.with([&](db::Connection& c) {
    // Deferred: a refresh with nothing to write takes no write lock.
    c.exec("BEGIN DEFERRED");
    // The statements are declared inside this block, so an exception destroys them before the
    // rollback runs.
    try {
      auto upsert = c.prepare(
          "INSERT INTO indexed_files (workspace_path, relative_path, size_bytes, modified_nanos, content_hash, "
          "language, symbols, imports, summary) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT(workspace_path, relative_path) DO UPDATE SET size_bytes = excluded.size_bytes, "
          "modified_nanos = excluded.modified_nanos, content_hash = excluded.content_hash, "
          "language = excluded.language, symbols = excluded.symbols, imports = excluded.imports, "
          "summary = excluded.summary");
      for (const auto& ch : changes) {
        upsert.reset();
        upsert.bind(1, key)
            .bind(2, ch.path)
            .bind(3, ch.size)
            .bind(4, ch.nanos)
            .bind(5, ch.hash)
            .bind(6, ch.language)
            .bind(7, dump_compact(symbols::to_json(ch.symbols)))
            .bind(8, dump_compact(Json(ch.imports)))
            .bind(9, ch.summary);
        upsert.run();
      }
      auto del = c.prepare("DELETE FROM indexed_files WHERE workspace_path = ?1 AND relative_path = ?2");
      // Stored files the walk did not list are deleted. That covers files that are gone and also
      // those now skipped or too large.
      for (const auto& [path, row] : stored) {
        if (found.contains(path)) continue;
        del.reset();
        del.bind(1, key).bind(2, path);
        del.run();
        ++removed;
      }
      c.exec("COMMIT");
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (...) {
        // SQLite may have rolled back on its own already.
      }
      // Passes on the original error; one from the rollback itself is swallowed above.
      throw;
    }
  });
  return IndexSummary{key, found.size(), changes.size(), removed, listing.unreadable_folders};
}

std::vector<IndexedFile> ProjectIndex::files(const std::string& workspace) {
  const std::string key = utf8::lossy(canonical(workspace));
  return conn_.with([&](db::Connection& c) {
    std::vector<IndexedFile> out;
    auto q = c.prepare(
        "SELECT relative_path, size_bytes, language, content_hash, symbols, imports, summary FROM indexed_files "
        "WHERE workspace_path = ?1 ORDER BY relative_path");
    q.bind(1, key);
    while (q.step()) {
      IndexedFile f;
      f.relative_path = q.text(0);
      f.size_bytes = q.integer(1);
      f.language = q.opt_text(2);
      f.content_hash = q.opt_text(3);
      f.symbols = symbols::parse_symbols(q.text(4)).value_or(std::vector<symbols::Symbol>{});
      f.imports = parse_or<std::vector<std::string>>(q.text(5), strings_from_json);
      f.summary = q.text(6);
      out.push_back(std::move(f));
    }
    return out;
  });
}

// Matches whole names with case respected, after trimming the query; the limit of 200 is in bytes.
// A name found several times gives one hit for each place.
std::vector<SymbolHit> ProjectIndex::find_symbol(const std::string& workspace, const std::string& name) {
  std::string_view wanted = text::trim(name);
  if (wanted.empty() || wanted.size() > 200) throw Error(std::string(kBadSymbolName));
  std::vector<SymbolHit> hits;
  for (const auto& f : files(workspace))
    for (const auto& s : f.symbols)
      if (s.name == wanted) hits.push_back(SymbolHit{f.relative_path, s.name, s.kind, s.line});
  return hits;
}

// Links are not stored but worked out on each call, by resolving the import specifiers against the
// set of indexed paths. A path that is not indexed gives two empty lists.
RelatedFiles ProjectIndex::related_files(const std::string& workspace, const std::string& relative_path) {
  auto rows = files(workspace);
  std::unordered_set<std::string> known;
  known.reserve(rows.size());
  for (const auto& r : rows) known.insert(r.relative_path);
  RelatedFiles out;
  auto self = std::find_if(rows.begin(), rows.end(), [&](const IndexedFile& f) { return f.relative_path == relative_path; });
  if (self == rows.end()) return out;
  for (const auto& spec : self->imports)
    if (auto hit = resolve_import(self->relative_path, self->language, spec, known)) out.imports.push_back(*hit);
  // The reverse direction has to resolve the imports of the other files in turn, stopping once
  // kMaxImportedBy is reached. The inner break lists a file once even if several of its imports
  // lead here.
  for (const auto& row : rows) {
    if (out.imported_by.size() >= kMaxImportedBy) break;
    if (row.relative_path == relative_path) continue;
    for (const auto& spec : row.imports) {
      auto hit = resolve_import(row.relative_path, row.language, spec, known);
      if (hit && *hit == relative_path) {
        out.imported_by.push_back(row.relative_path);
        break;
      }
    }
  }
  return out;
}

// Splits the text into lowercase runs of letters, digits and underscores, then sorts them and
// drops repeats. "Fix the login_form, the" gives "fix", "login_form", "the". Decoding to code
// points first keeps letters outside ASCII whole.
std::vector<std::string> task_words(std::string_view input) {
  std::vector<std::string> kept;
  std::u32string chars = utf8::decode(input);
  std::size_t i = 0;
  while (i < chars.size() && kept.size() < 100) {
    auto word_char = [&](char32_t c) { return c == U'_' || text::is_alphanumeric(c); };
    if (!word_char(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && word_char(chars[j])) ++j;
    std::string lower = text::to_lower(utf8::encode(std::u32string_view(chars).substr(i, j - i)));
    std::size_t n = utf8::char_count(lower);
    // Length is counted in characters, not bytes. The cap of 100 applies before repeats are
    // removed, so a repeated word uses it up too.
    if (n >= 3 && n <= 64) kept.push_back(std::move(lower));
    i = j;
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Expects lowercase words, as task_words returns them. For each word, the file name counts 4 or
// else the rest of the path 1; an exact symbol name adds 3, or else a partial match adds 1 for
// words of at least 5 bytes. With "auth" and "login", src/auth/login.ts holding LoginForm scores 1
// + 4 + 1 = 6.
std::uint64_t relevance(const std::vector<std::string>& words, const IndexedFile& row) {
  std::string path = text::to_lower(row.relative_path);
  auto slash = path.rfind('/');
  std::string_view file = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  std::vector<std::string> names;
  names.reserve(row.symbols.size());
  for (const auto& s : row.symbols) names.push_back(text::to_lower(s.name));
  std::uint64_t score = 0;
  for (const auto& w : words) {
    if (contains(file, w)) score += 4;
    else if (contains(path, w)) score += 1;
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == w; }))
      score += 3;
    else if (w.size() >= 5 &&
             std::any_of(names.begin(), names.end(), [&](const std::string& n) { return contains(n, w); }))
      score += 1;
  }
  return score;
}

std::vector<std::string> ProjectIndex::relevant_paths(const std::string& workspace, const std::string& task,
                                                      const CancelToken* cancel) {
  auto words = task_words(task);
  auto rows = files(workspace);
  // Tested after the rows are loaded, so a missing workspace throws even when the task has no
  // usable words.
  if (words.empty()) return {};
  std::vector<std::pair<std::uint64_t, std::string>> scored;
  for (const auto& row : rows) {
    check_cancel(cancel);
    std::uint64_t score = relevance(words, row);
    if (score > 0) scored.emplace_back(score, row.relative_path);
  }
  // The best score comes first, and equal scores go by path, so the cut at kMaxRelevant gives the
  // same result each time.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < kMaxRelevant; ++i) out.push_back(scored[i].second);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> ProjectIndex::language_counts(const std::string& workspace) {
  return project_index::language_counts(files(workspace));
}

std::vector<std::pair<std::string, std::uint64_t>> language_counts(const std::vector<IndexedFile>& rows) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& f : rows) {
    if (!f.language) continue;
    const auto& l = *f.language;
    // Data and text formats are left out, so that they do not outnumber the programming languages.
    if (l == "json" || l == "yaml" || l == "toml" || l == "markdown") continue;
    ++counts[l];
  }
  std::vector<std::pair<std::string, std::uint64_t>> out(counts.begin(), counts.end());
  // The map yields names in alphabetical order and a stable sort keeps that order among equal
  // counts: go 3, c 5, ada 3 becomes c, ada, go.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Returns the first candidate that is an indexed path. External packages, unhandled languages and
// files outside the index all give nothing.
std::optional<std::string> resolve_import(std::string_view from_path, const std::optional<std::string>& language,
                                          std::string_view specifier, const std::unordered_set<std::string>& known) {
  if (!language) return std::nullopt;
  std::vector<std::string> candidates;
  if (*language == "rust") candidates = rust_candidates(from_path, specifier);
  else if (is_script_language(*language)) candidates = script_candidates(from_path, specifier);
  else if (*language == "python") candidates = python_candidates(from_path, specifier);
  for (auto& c : candidates)
    if (known.contains(c)) return std::move(c);
  return std::nullopt;
}

bool index_refresh_due(const std::string& workspace) {
  return index_refresh_due(workspace, std::chrono::steady_clock::now());
}

// Answering true also records the time, so a caller that gets true is expected to refresh.
// Answering false changes nothing: after a true at 0 s, calls at 30 s and 60 s give false and one
// at 61 s gives true. Workspaces are told apart by the exact text passed in.
bool index_refresh_due(const std::string& workspace, std::chrono::steady_clock::time_point now) {
  static std::mutex mu;  // guards last, between the commands that ask
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  std::lock_guard<std::mutex> lock(mu);
  auto it = last.find(workspace);
  if (it != last.end() && now - it->second <= std::chrono::seconds(60)) return false;
  last[workspace] = now;
  return true;
}

// The bound handlers share ownership of the index but hold a plain pointer to the state, so the
// state must outlive the dispatcher's use of them. Each handler passes the path through authorize
// and works with the path it returns.
void register_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<ProjectIndex> index, ipc::AppState& state) {
  ipc::AppState* st = &state;
  dispatcher.bind("refresh_project_index", [index, st](const ipc::Args& a) {
    return index->refresh(authorize(*st, a.text("workspacePath"))).to_json();
  });
  dispatcher.bind("find_symbol", [index, st](const ipc::Args& a) {
    Json out = Json::array();
    for (const auto& hit : index->find_symbol(authorize(*st, a.text("workspacePath")), a.text("name")))
      out.push_back(hit.to_json());
    return out;
  });
  dispatcher.bind("related_files", [index, st](const ipc::Args& a) {
    return index->related_files(authorize(*st, a.text("workspacePath")), a.text("path")).to_json();
  });
  dispatcher.bind("symbol_source", [st](const ipc::Args& a) {
    const std::string root = authorize(*st, a.text("workspacePath"));
    const std::string path = a.text("path");
    const std::string name = a.text("name");
    // Reads the file as it is now rather than the index, so the lines returned match the current
    // text even when no refresh has run since an edit.
    const std::string text = workspace::read_workspace_file(root, path);
    auto language = symbols::language_for(path);
    if (!language) throw Error("Unsupported file type");
    auto found = symbols::extract_symbol_source(*language, text, name);
    if (!found) throw Error("Symbol not found");
    Json j = Json::object();
    j["path"] = path;
    j["startLine"] = found->start_line;
    j["endLine"] = found->end_line;
    j["text"] = found->text;
    return j;
  });
}

void add_to_startup(ipc::Startup& startup, ipc::Dispatcher& dispatcher) {
  ipc::Dispatcher* d = &dispatcher;
  startup.add_store([d](ipc::SetupContext& ctx) {
    // An outer shared pointer gives both callbacks the same slot. Registering must come before
    // closing, because closing empties the slot. It drops just this share; the copies held by the
    // bound commands are separate, and the index is destroyed when the last share goes.
    auto holder = std::make_shared<std::shared_ptr<ProjectIndex>>(ProjectIndex::open(ctx.db_path));
    ipc::OpenedStore opened;
    opened.register_in_state = [holder, d, &state = ctx.state] {
      state.manage(*holder);
      register_commands(*d, *holder, state);
    };
    opened.close = [holder] { holder->reset(); };
    return opened;
  });
}

}  // namespace bv::project_index
