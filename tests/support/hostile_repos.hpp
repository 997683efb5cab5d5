#pragma once
// Repositories whose own files would make git start a program or read another repository:
// each program leaves a marker file outside the repository when it runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace bv::test {

// Git in `dir` with a test identity, reading no configuration of the user's but the
// system's; throws with Git's message when it fails.
inline process::Result plain_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                 bool must_succeed = true) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@localhost",
              "-c", "protocol.file.allow=always", "-c", "commit.gpgSign=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null"};
  process::Result r = process::run(std::move(cmd));
  if (must_succeed && !r.success()) throw std::runtime_error("git failed: " + r.err + r.out);
  return r;
}

// An executable shell script at `path` that creates `marker` and copies its input through.
inline std::filesystem::path marker_program(const std::filesystem::path& path, const std::filesystem::path& marker) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\ntouch '" << marker.string() << "'\ncat\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// `base`/super: a repository with a checked-out submodule "sub" (its git folder in
// super/.git/modules) whose own configuration names a clean filter for every file, and whose
// .gitmodules entry asks to be looked into (ignore = none). Git that looks into the
// submodule after touch() hashes sub/x again and so runs the filter: `marker` appears.
struct SubmoduleWithFilter {
  std::filesystem::path super, sub, marker;

  explicit SubmoduleWithFilter(const std::filesystem::path& base)
      : super(base / "super"), sub(base / "super/sub"), marker(base / "submodule-filter-ran") {
    const auto origin = base / "sub-origin";
    std::filesystem::create_directories(origin);
    plain_git(origin, {"init", "-q", "-b", "main"});
    std::ofstream(origin / "x") << "x\n";
    plain_git(origin, {"add", "x"});
    plain_git(origin, {"commit", "-q", "-m", "sub"});
    std::filesystem::create_directories(super);
    plain_git(super, {"init", "-q", "-b", "main"});
    std::ofstream(super / "t") << "t\n";
    plain_git(super, {"add", "t"});
    plain_git(super, {"submodule", "add", "-q", origin.string(), "sub"});
    plain_git(super, {"config", "-f", ".gitmodules", "submodule.sub.ignore", "none"});
    plain_git(super, {"add", ".gitmodules"});
    plain_git(super, {"commit", "-q", "-m", "super"});
    plain_git(sub, {"config", "filter.y.clean", marker_program(base / "filter.sh", marker).string()});
    std::ofstream(sub / ".gitattributes") << "* filter=y\n";
  }

  // A new time for sub/x, so that the next look into the submodule hashes it again.
  void touch() {
    std::filesystem::last_write_time(sub / "x", std::filesystem::last_write_time(sub / "x") + std::chrono::seconds(10));
  }
  bool ran() const { return std::filesystem::exists(marker); }
};

// `base`/private: a repository whose every byte is its own ("private-" in its branch, file,
// and commit message); and two workspaces that reach it: `base`/by-file, whose .git file
// names private's git folder, and `base`/by-worktree, a repository of its own whose
// core.worktree names private.
struct OutsideGitFolder {
  std::filesystem::path secret, by_file, by_worktree;

  explicit OutsideGitFolder(const std::filesystem::path& base)
      : secret(base / "private"), by_file(base / "by-file"), by_worktree(base / "by-worktree") {
    std::filesystem::create_directories(secret);
    plain_git(secret, {"init", "-q", "-b", "private-branch"});
    std::ofstream(secret / "notes.txt") << "private-content\n";
    plain_git(secret, {"add", "notes.txt"});
    plain_git(secret, {"commit", "-q", "-m", "private-message"});
    std::filesystem::create_directories(by_file);
    std::ofstream(by_file / ".git") << "gitdir: " << (secret / ".git").string() << "\n";
    std::ofstream(by_file / "notes.txt") << "mine\n";
    std::filesystem::create_directories(by_worktree);
    plain_git(by_worktree, {"init", "-q", "-b", "main"});
    plain_git(by_worktree, {"config", "core.worktree", secret.string()});
  }
};

}  // namespace bv::test
