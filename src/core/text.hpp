#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unicode-aware text operations (ICU). Inputs are UTF-8 text.
namespace bv::text {

// Full Unicode lower-casing in the root locale: context-sensitive (final sigma) and
// one-to-many ("İ" becomes "i" plus a combining dot).
std::string to_lower(std::string_view s);

// Lower-cases A-Z only; every other byte stays.
std::string ascii_lower(std::string_view s);

// Removes characters with the Unicode White_Space property from the ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty or white space only.
bool is_blank(std::string_view s);
// `parts` with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Lines holding more than white space.
std::uint64_t count_nonblank_lines(std::string_view text);

// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The Uppercase property.
bool is_uppercase(char32_t c);
// The White_Space property.
bool is_whitespace(char32_t c);

}  // namespace bv::text
