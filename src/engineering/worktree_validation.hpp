#pragma once
// What a validator run in an objective's worktree needs to test the worktree's code with the
// repository's environment. The repository keeps the project's installed packages (a
// virtualenv's editable install, node_modules) and they point at the repository's own files:
// run unchanged in the worktree, a validator would test the user's copy, not the objective's.
#include <filesystem>
#include <string>
#include <vector>

namespace bv::worktree {

struct ValidationSetup {
  // "NAME=value" entries set on every validator run in the worktree.
  std::vector<std::string> environment;
  // One sentence for each way the validators could not be made to test the worktree's code
  // with the repository's environment. Any at all: the validation cannot pass.
  std::vector<std::string> unreachable;
};

// Prepares the worktree `path` of the repository at `root`:
//  - Python: the worktree's source roots ("src" when it is a folder, then the worktree)
//    come first on the import path (PYTHONPATH), ahead of any editable install or .pth
//    entry; no bytecode is written into the worktree.
//  - Node: a real `node_modules` folder in the worktree holds one link per entry of the
//    repository's `node_modules` (a package the repository links back into itself links to
//    the worktree's copy). It is made only where Git ignores it, so it is never committed;
//    entries already there are left alone.
// Never throws: what cannot be done is named in `unreachable`.
ValidationSetup prepare_validation(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace bv::worktree
