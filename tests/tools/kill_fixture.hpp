#pragma once
// The change set of the crash test, shared by the test and its helper process:
// replacements, deletions and files created in new folders; every tenth file is 256 KB,
// the others 4 KB.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "changes/changeset.hpp"
#include "core/hash.hpp"

namespace bv::kill_fixture {

inline std::string body(int i) {
  const std::size_t size = i % 10 == 0 ? 262144 : 4096;
  std::string s = "HEAD" + std::to_string(i) + "\n";
  const std::string line = "filler line " + std::to_string(i) + " of the kill test\n";
  while (s.size() + line.size() <= size) s += line;
  s.resize(size, '.');
  return s;
}

inline std::string name(int i) {
  if (i < 14) return "rep" + std::to_string(i) + ".txt";
  if (i < 27) return "old/del" + std::to_string(i) + ".txt";
  return "new" + std::to_string(i) + "/deep/n.txt";
}

// The files as they are before the change set.
inline void write_workspace(const std::filesystem::path& ws) {
  for (int i = 0; i < 27; ++i) {
    std::filesystem::create_directories((ws / name(i)).parent_path());
    std::ofstream(ws / name(i), std::ios::binary) << body(i);
  }
}

inline std::vector<changeset::EditOp> operations() {
  std::vector<changeset::EditOp> ops;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    if (i < 14) {
      ops.push_back(changeset::Replace{name(i), "HEAD" + n + "\n", "NEW" + n + "\n", {}});
    } else if (i < 27) {
      ops.push_back(changeset::Delete{name(i), hash::sha256_hex(body(i))});
    } else {
      ops.push_back(changeset::Create{name(i), body(i)});
    }
  }
  return ops;
}

}  // namespace bv::kill_fixture
