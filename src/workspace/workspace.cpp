/*
 * Gives bounded read access to the files and folders of one workspace and refuses paths that lead
 * out of it or to hidden files. Validation resolves a path with realpath, then tests containment
 * and sensitivity on the result. Reads then reopen the resolved path relative to a descriptor of
 * the root and check the type again on the opened file, so a change between the two steps is
 * noticed. Guard failures are thrown as WorkspaceError through fail and fail_io, while
 * open_beneath reports through errno. The only state shared between calls is a flag recording
 * whether the kernel has openat2.
 */
#include "workspace/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/credential_files.hpp"
#include "core/file_descriptor.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::workspace {

namespace fs = std::filesystem;

namespace {

// The system's text is used for Io only. The switch names each kind and has no default, which lets
// compilers warn when a new kind is added without a sentence.
std::string error_text(ErrorKind kind, const std::string& io_text) {
  switch (kind) {
    case ErrorKind::Missing: return "workspace path does not exist";
    case ErrorKind::NotDirectory: return "workspace path is not a directory";
    case ErrorKind::NotFile: return "target is not a regular file";
    case ErrorKind::Io: return "could not read workspace: " + io_text;
    case ErrorKind::Outside: return "path is outside the approved workspace";
    case ErrorKind::TooLarge: return "file exceeds the 128 KB read limit";
    case ErrorKind::Sensitive: return "reading secret or Git internals is not allowed";
  }
  return {};
}

[[noreturn]] void fail(ErrorKind kind) { throw WorkspaceError(kind); }
[[noreturn]] void fail_io(int err) { throw WorkspaceError(ErrorKind::Io, std::strerror(err)); }

// realpath(3): the path with every link, "." and ".." resolved; every component must exist.
bool resolve(const fs::path& p, fs::path& out, int& err) {
  // Given a null buffer, realpath allocates the result itself, so it has to be released with free.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    err = errno;
    return false;
  }
  out = resolved;
  std::free(resolved);
  return true;
}

// A path that does not exist fails here as Io with the system's text, not as Missing.
fs::path canonical_or_io(const fs::path& p) {
  fs::path out;
  int err = 0;
  if (!resolve(p, out, err)) fail_io(err);
  return out;
}

// Follows links; any stat failure, such as a missing path, counts as "not a directory".
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A canonical workspace that is a directory, or the guard's error.
fs::path workspace_root(std::string_view workspace) {
  fs::path root = canonical_or_io(fs::path(std::string(workspace)));
  if (!is_dir(root)) fail(ErrorKind::NotDirectory);
  return root;
}

// The validated target and the canonical workspace it lies in.
struct Validated {
  fs::path root;
  fs::path target;
};

// The checks run in a fixed order. Hidden names are refused before the disk is touched, so a
// secret gives Sensitive whether or not it exists. Containment and sensitivity are tested again
// after resolving, because a link with a harmless name can point anywhere.
Validated validate_existing(std::string_view workspace, std::string_view relative) {
  fs::path root = workspace_root(workspace);
  if (has_control_character(relative)) fail(ErrorKind::Outside);
  fs::path rel{std::string(relative)};
  // Must precede the join: root / "/etc/hosts" would drop the root and yield "/etc/hosts".
  if (rel.is_absolute()) fail(ErrorKind::Outside);
  if (is_hidden_from_tools(rel)) fail(ErrorKind::Sensitive);
  fs::path target = canonical_or_io(root / rel);
  if (!paths::lies_within(root, target)) fail(ErrorKind::Outside);
  if (is_hidden_from_tools(target.lexically_relative(root))) fail(ErrorKind::Sensitive);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(ErrorKind::NotFile);
  return {std::move(root), std::move(target)};
}

// readdir(3) over a folder; `each` gets the entry and returns false to stop.
template <typename F>
void read_entries(const fs::path& dir, F&& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) fail_io(errno);
  // Closes the folder on every way out, including an exception thrown by `each`.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because `each` may have changed it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) fail_io(errno);
      return;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!each(d, *e)) return;
  }
}

// The entry's own type (links not followed).
unsigned char entry_type(DIR* d, const dirent& e) {
  // Some file systems leave d_type as DT_UNKNOWN; only then is the extra fstatat call needed.
  // After it, sockets, FIFOs and devices are still returned as DT_UNKNOWN.
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_io(errno);
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

}  // namespace

WorkspaceError::WorkspaceError(ErrorKind kind, const std::string& io_text)
    : Error(error_text(kind, io_text)), kind_(kind), io_text_(io_text) {}

fs::path canonical_directory(std::string_view workspace) {
  fs::path root;
  int err = 0;
  // Throws a plain Error, so a handler for WorkspaceError does not catch failures from here.
  if (!resolve(fs::path(std::string(workspace)), root, err)) throw Error(std::strerror(err));
  if (!is_dir(root)) throw Error("Workspace is not a directory");
  return root;
}

fs::path validated_file_path(std::string_view workspace, std::string_view relative) {
  return validate_existing(workspace, relative).target;
}

// The target does not exist yet and cannot be resolved itself, so its parent is resolved and the
// last name appended. If "a" is a link to "src", "a/new.txt" comes back as "src/new.txt" below the
// root. Missing parent folders are not created; they fail as Io.
fs::path validated_new_file_path(std::string_view workspace, std::string_view relative) {
  fs::path root = workspace_root(workspace);
  if (relative.empty() || relative.front() == '/' || has_control_character(relative)) fail(ErrorKind::Outside);
  fs::path rel{std::string(relative)};
  const auto parts = paths::components(rel);
  // A leading "." is refused along with the other non-plain names.
  if (parts.empty() || *rel.begin() == ".") fail(ErrorKind::Outside);
  for (const auto& part : parts)
    if (part == "..") fail(ErrorKind::Outside);
  if (is_sensitive(rel)) fail(ErrorKind::Sensitive);

  fs::path clean;
  for (const auto& part : parts) clean /= part;
  const fs::path joined = root / clean;
  const fs::path parent = canonical_or_io(joined.parent_path());
  if (!paths::lies_within(root, parent)) fail(ErrorKind::Outside);
  fs::path target = parent / parts.back();
  // A folder link inside the workspace may lead into .git or .ssh under a harmless name.
  if (is_sensitive(target.lexically_relative(root))) fail(ErrorKind::Sensitive);
  struct stat st {};
  // lstat succeeds on a dangling link too, where stat would report nothing there.
  if (::lstat(target.c_str(), &st) == 0) fail(ErrorKind::NotFile);
  // Only ENOENT proves the name is free. Another error, such as a denied lookup, leaves that
  // unknown and is reported.
  if (errno != ENOENT) fail_io(errno);
  return target;
}

int open_beneath(int dir_fd, const fs::path& relative, int flags) {
  // Shared by all threads. Relaxed order is enough because the flag guards no other data; a thread
  // that sees the old value merely makes one more failing call.
  static std::atomic<bool> have_openat2{true};
  if (have_openat2.load(std::memory_order_relaxed)) {
    // Zeroed because the kernel rejects stray values in this struct. Neither this call nor the
    // openat below passes a mode, so `flags` must not ask for a file to be created.
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS turns openat2 off for the rest of the process. EPERM and E2BIG use the fallback for
    // this call only, and the next call tries openat2 again. Any other error, including EAGAIN
    // after eight attempts, is the final answer.
    if (errno == ENOSYS)
      have_openat2.store(false, std::memory_order_relaxed);
    else if (errno != EPERM && errno != E2BIG)  // a sandbox filtering the call answers EPERM
      return -1;
  }
  // The fallback has to refuse escapes itself and sets EXDEV, the same errno openat2 gives for
  // them.
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  // Stricter than openat2: "a/../b" is refused although it stays beneath the folder.
  for (const auto& c : relative)
    if (c == "..") {
      errno = EXDEV;
      return -1;
    }
  return ::openat(dir_fd, relative.c_str(), flags | O_NOFOLLOW);
}

std::string read_file_bytes_at(int dir_fd, const fs::path& relative, std::size_t limit, Oversize oversize) {
  // No file has a NUL in its name: the call would open the name cut there.
  if (relative.native().find('\0') != std::string::npos) fail(ErrorKind::Outside);
  // O_NONBLOCK: a FIFO swapped in after validation does not block the open.
  FileDescriptor file{open_beneath(dir_fd, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.get() < 0) fail_io(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer belongs to the very file that is read
  // below.
  if (::fstat(file.get(), &st) != 0) fail_io(errno);
  if (!S_ISREG(st.st_mode)) fail(ErrorKind::NotFile);
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size > limit && oversize == Oversize::Refuse) fail(ErrorKind::TooLarge);

  // One byte past the limit tells a file that grew since fstat.
  std::string content(static_cast<std::size_t>(std::min<unsigned long long>(size, limit)) + 1, '\0');
  // A file of 10 bytes gets a buffer of 11: one read fills 10, the next returns 0 and the loop
  // ends without growing the buffer.
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file is longer than fstat said. With a limit of 100 and a first size
    // of 10, the buffer grows 11, 22, 44, 88, 101; once 101 bytes are in, the file is known to be
    // too long and reading stops.
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is repeated.
      if (errno == EINTR) continue;
      fail_io(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Reached with limit + 1 bytes, by a file that grew after fstat or by a long one under Cut. The
  // surplus byte only served as proof and is dropped.
  if (got > limit) {
    if (oversize == Oversize::Refuse) fail(ErrorKind::TooLarge);
    got = limit;
  }
  content.resize(got);
  return content;
}

std::string read_file_bytes(const fs::path& canonical_root, const fs::path& relative, std::size_t limit,
                            Oversize oversize) {
  // The root is opened by name and links in it are followed; the guarantees of open_beneath start
  // below this descriptor.
  FileDescriptor dir{::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() < 0) fail_io(errno);
  return read_file_bytes_at(dir.get(), relative, limit, oversize);
}

std::string read_workspace_file(std::string_view workspace, std::string_view relative) {
  const Validated v = validate_existing(workspace, relative);
  // Reads the resolved target, not the name given: a link inside the workspace works because
  // validation already replaced it with its destination, while a link put there afterwards makes
  // the open fail.
  std::string content = read_file_bytes(v.root, v.target.lexically_relative(v.root));
  if (!utf8::is_valid(content)) throw WorkspaceError(ErrorKind::Io, "stream did not contain valid UTF-8");
  return content;
}

std::vector<std::string> list_workspace_dir(std::string_view workspace, std::string_view relative) {
  fs::path root = workspace_root(workspace);
  if (has_control_character(relative)) fail(ErrorKind::Outside);
  fs::path rel{std::string(relative)};
  if (rel.is_absolute()) fail(ErrorKind::Outside);
  fs::path dir = canonical_or_io(root / rel);
  if (!paths::lies_within(root, dir)) fail(ErrorKind::Outside);
  if (!is_dir(dir)) fail(ErrorKind::NotDirectory);
  std::vector<std::string> names;
  // The listing stops at 200 names before sorting, in whatever order the file system returns them.
  // A larger folder therefore gives some 200 of its names, not the alphabetically first ones.
  read_entries(dir, [&](DIR*, const dirent& e) {
    names.push_back(utf8::lossy(e.d_name));
    return names.size() < 200;
  });
  std::sort(names.begin(), names.end());
  return names;
}

Json RepoMap::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["directories"] = directories;
  j["manifests"] = manifests;
  j["instructions"] = instructions;
  return j;
}

RepoMap inspect_workspace(std::string_view workspace) {
  static constexpr std::array<std::string_view, 4> kManifests = {"package.json", "Cargo.toml", "pyproject.toml",
                                                                 "go.mod"};
  static constexpr std::array<std::string_view, 3> kInstructions = {"AGENTS.md", "README.md", "BRINDLECOT.md"};
  const fs::path root = canonical_or_io(fs::path(std::string(workspace)));
  struct stat st {};
  // A path that never existed has already failed as Io above; Missing remains for a folder that
  // can no longer be examined after it was resolved.
  if (::stat(root.c_str(), &st) != 0) fail(ErrorKind::Missing);
  if (!S_ISDIR(st.st_mode)) fail(ErrorKind::NotDirectory);

  RepoMap map;
  map.path = utf8::path_text(root);
  read_entries(root, [&](DIR* d, const dirent& e) {
    std::string name = utf8::lossy(e.d_name);
    // The entry's own type counts, so a link to a folder is not listed as a directory, whereas a
    // link named README.md is still listed by its name. Names are compared exactly: "readme.md" is
    // ignored.
    if (entry_type(d, e) == DT_DIR) {
      map.directories.push_back(std::move(name));
    } else if (std::find(kManifests.begin(), kManifests.end(), name) != kManifests.end()) {
      map.manifests.push_back(std::move(name));
    } else if (std::find(kInstructions.begin(), kInstructions.end(), name) != kInstructions.end()) {
      map.instructions.push_back(std::move(name));
    }
    return true;
  });
  // readdir promises no order; sorting makes the map the same for the same folder contents.
  std::sort(map.directories.begin(), map.directories.end());
  std::sort(map.manifests.begin(), map.manifests.end());
  std::sort(map.instructions.begin(), map.instructions.end());
  return map;
}

}  // namespace bv::workspace
