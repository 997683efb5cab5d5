#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sensitive.hpp"

// Guarded, bounded, read-only access to a workspace: path validation, file reads and
// listings. Nothing here writes anything. Search and git inspection are in search.hpp
// and git.hpp.
//
// Workspace and relative paths are passed as byte strings (a path that is not valid
// UTF-8 still names its file); texts handed back are valid UTF-8.
namespace bv::workspace {

// Largest file any workspace read accepts, in bytes.
inline constexpr std::size_t kReadLimit = 131072;

// The error of all workspace tools. Callers pass its sentence on unchanged.
enum class ErrorKind { Missing, NotDirectory, NotFile, Io, Outside, TooLarge, Sensitive };

class WorkspaceError : public Error {
public:
  explicit WorkspaceError(ErrorKind kind, const std::string& io_text = {});
  ErrorKind kind() const { return kind_; }
  // The system's own text of an Io error, for callers that give it bare.
  const std::string& io_text() const { return io_text_; }

private:
  ErrorKind kind_;
  std::string io_text_;
};

// The canonical path of a workspace folder for the search and git helpers: throws
// bv::Error with the system's text when it cannot be resolved, or "Workspace is not a
// directory".
std::filesystem::path canonical_directory(std::string_view workspace);

// The canonical absolute path of an existing regular file inside the workspace that is
// not sensitive (also after resolving links).
std::filesystem::path validated_file_path(std::string_view workspace, std::string_view relative);

// The absolute path at which a new file may be created: plain-name components only, the
// parent folder already exists inside the workspace, and nothing (not even a dangling
// link) is at the target yet.
std::filesystem::path validated_new_file_path(std::string_view workspace, std::string_view relative);

// The whole UTF-8 content of a validated workspace file of at most kReadLimit bytes.
// The file is opened without following links and re-checked on the open descriptor, so a
// swap after validation cannot pull in another file, and a FIFO or device is never read.
std::string read_workspace_file(std::string_view workspace, std::string_view relative);

// What a bounded read does with a file longer than its limit.
enum class Oversize {
  Refuse,  // TooLarge
  Cut,     // the first `limit` bytes
};

// The raw bytes of a regular file below an already canonical workspace: the one way every
// reader of a file a workspace names opens it. Opened without following any link (openat2
// beneath the root where the kernel has it), without blocking, and checked on the open
// descriptor: a link anywhere on the way or a non-regular file (FIFO, device, socket) fails
// (Io or NotFile), more than `limit` bytes fails with TooLarge (or is cut), and at most
// limit + 1 bytes are ever read or allocated. No sensitivity or UTF-8 check: the caller
// applies its own rule. TooLarge carries the workspace tools' sentence; a caller with
// another limit says its own.
std::string read_file_bytes(const std::filesystem::path& canonical_root, const std::filesystem::path& relative,
                            std::size_t limit = kReadLimit, Oversize oversize = Oversize::Refuse);

// The same below an open folder descriptor, for callers that read many files of one tree.
std::string read_file_bytes_at(int dir_fd, const std::filesystem::path& relative, std::size_t limit,
                               Oversize oversize = Oversize::Refuse);

// Opens `relative` below the folder `dir_fd` refusing every link on the way and any
// escape (openat2 beneath, retried when a rename races the lookup). Where the kernel or a
// sandbox hides openat2, ".." and absolute paths are refused and only a link in the last
// component is. -1 with errno set on failure.
int open_beneath(int dir_fd, const std::filesystem::path& relative, int flags);

// Names of at most 200 entries of one workspace folder ("" = the workspace), sorted.
std::vector<std::string> list_workspace_dir(std::string_view workspace, std::string_view relative);

// One-level summary of a workspace.
struct RepoMap {
  std::string path;
  std::vector<std::string> directories;
  std::vector<std::string> manifests;
  std::vector<std::string> instructions;

  Json to_json() const;
};

RepoMap inspect_workspace(std::string_view workspace);

}  // namespace bv::workspace
