#pragma once
// A workspace's own configuration of its package tools that changes what a package script
// runs: the shell scripts run through, code preloaded into node, another configuration
// file, yarn's own program and plugins, pnpm's hook file. A workspace is a stranger's, so
// an approval card lists these beside the script and its digest covers them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv::package_config {

// Largest configuration file read, in bytes.
inline constexpr std::size_t kReadLimit = 1 << 20;

// One setting: where it is (".npmrc script-shell",
// ".yarnrc.yml yarnPath", ".pnpmfile.cjs") and its value as written (the whole file for
// .pnpmfile.cjs). A file that is there but cannot be read gives one entry saying so.
struct Entry {
  std::string label;
  std::string value;
};

// The settings the package tool `program` (npm, pnpm, yarn or bun) reads from the files at
// the workspace's top, in file order; none for any other program. Files are read without
// following links.
std::vector<Entry> read(const std::filesystem::path& root, std::string_view program);

// The settings of the workspace's .npmrc that move npm's installs out of the project
// (global, location, prefix), read as `read` reads them.
std::vector<Entry> install_settings(const std::filesystem::path& root);

}  // namespace bv::package_config
