#pragma once
// Line differences of one file as unified-diff text, and the deterministic checks run on a
// file change. Both are pure functions: no disk, no database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::diff {

enum class OpKind : std::uint8_t { Equal, Delete, Insert };

// One step of the line difference; `line` views the old text for Equal and Delete, the new
// text for Insert.
struct Op {
  OpKind kind;
  std::string_view line;
};

// Lines split at line feeds; a carriage return before a line feed goes with it; no empty
// last line after a final line feed; none for an empty or absent text.
std::vector<std::string_view> split_lines(std::optional<std::string_view> text);

// Above this many line pairs the comparison falls back to common prefix and suffix.
inline constexpr std::uint64_t kExactPairLimit = 4'000'000;

std::vector<Op> steps(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines);

// The unified diff with three lines of context; empty when there is no line difference.
// An absent old text is a new file, an absent new text a deleted one.
std::string unified(std::string_view path, std::optional<std::string_view> old_text,
                    std::optional<std::string_view> new_text);

struct DiffIssue {
  std::string path;
  std::string message;
  std::uint64_t line = 0;  // 1-based in the new text; 0 for the whole file
  bool blocking = false;

  Json to_json() const;
  bool operator==(const DiffIssue&) const = default;
};

std::vector<DiffIssue> review(std::string_view path, std::optional<std::string_view> old_text,
                              std::optional<std::string_view> new_text);

}  // namespace bv::diff
