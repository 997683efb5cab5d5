#pragma once
// Lists of names written for a model prompt in a quoted list form:
// ["src", "docs \"x\""], every entry in double quotes with its quotes, backslashes
// and control characters escaped, so a crafted name cannot end its entry or line.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::debug_list {

// One entry in double quotes: \" \\ \n \r \t \0 escaped, every other control
// character and the line and paragraph separators as \u{hex}.
std::string quote(std::string_view text);

// "[" entries joined by ", " "]"; an empty list is "[]".
std::string list(const std::vector<std::string>& entries);

// A workspace's listing that goes into a prompt: its first names, at most kPromptNames of
// them and together at most kPromptNameBytes, written by `write`, then " (and N more)"
// when some were left out. A root of 40,000 folders would otherwise fill the prompt.
inline constexpr std::size_t kPromptNames = 200;
inline constexpr std::size_t kPromptNameBytes = 4096;
std::string capped(const std::vector<std::string>& names,
                   const std::function<std::string(const std::vector<std::string>&)>& write);

}  // namespace bv::debug_list
