#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Byte-level UTF-8 helpers. "Characters" here are Unicode scalar values.
namespace bv::utf8 {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD
// (the Unicode recommended practice, as WHATWG decoders do).
std::string lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Number of characters in valid UTF-8 text (ill-formed subparts count as one each,
// the same as after lossy()).
std::size_t char_count(std::string_view text);

// The first n characters of the text (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Byte offset of the start of the character at or before pos (pos <= size).
std::size_t floor_boundary(std::string_view text, std::size_t pos);

// Decodes valid UTF-8 into scalar values (ill-formed subparts become U+FFFD).
std::u32string decode(std::string_view text);

// Appends the UTF-8 form of one scalar value (surrogates and out-of-range values as U+FFFD).
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);

// A path's bytes as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace bv::utf8
