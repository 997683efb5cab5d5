#pragma once
// Lists of names written for a model prompt in a quoted list form:
// ["src", "docs \"x\""], every entry in double quotes with its quotes, backslashes
// and control characters escaped, so a crafted name cannot end its entry or line.
#include <string>
#include <string_view>
#include <vector>

namespace bv::debug_list {

// One entry in double quotes: \" \\ \n \r \t \0 escaped, every other control
// character as \u{hex}.
std::string quote(std::string_view text);

// "[" entries joined by ", " "]"; an empty list is "[]".
std::string list(const std::vector<std::string>& entries);

}  // namespace bv::debug_list
