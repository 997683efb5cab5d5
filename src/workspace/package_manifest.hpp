#pragma once
// A workspace's "package.json", read for the few members the program uses. The file is a
// stranger's: it is read in one pass that keeps only those members and skips the rest,
// so its cost follows its bytes whatever its shape (no tree of a million keys is built,
// and no key is looked up among its siblings).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::package_manifest {

// Largest package.json read, in bytes.
inline constexpr std::size_t kReadLimit = 1 << 20;

// The members read. A member given twice counts as its last occurrence, as a JSON
// object reader keeps it.
struct Manifest {
  // Top-level members; nothing when missing or not text.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  // A "workspaces" member of any value.
  bool has_workspaces = false;
  // The "scripts" object (empty when missing or not an object): each script's text, or
  // nothing for a value that is not text, in ascending byte order of the names.
  std::map<std::string, std::optional<std::string>, std::less<>> scripts;
  // The names of "dependencies", "devDependencies" and "peerDependencies", in that order
  // (sections that are not objects give none).
  std::vector<std::string> dependencies;

  // The script named `name` when it is there and text; never throws.
  std::optional<std::string_view> script_text(std::string_view name) const;
  // Whether there is a script of that name, of any value.
  bool has_script(std::string_view name) const;
};

// Nothing when `text` is not exactly one JSON value (white space around it allowed).
// A valid value that is not an object gives an empty Manifest.
std::optional<Manifest> parse(std::string_view text);

// The root's "package.json": a regular file reached without a link, at most kReadLimit
// bytes, parsed. Nothing when it is missing, anything else, too large, unreadable or not
// JSON.
std::optional<Manifest> read(const std::filesystem::path& root);

}  // namespace bv::package_manifest
