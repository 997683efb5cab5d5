/*
 * Quotes a program and its arguments one word at a time and joins them with spaces, so that each
 * argument's boundaries stay visible.
 */
#include "core/shell_words.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::shell_words {

std::string word(std::string_view arg) {
  constexpr std::u32string_view special = U"'\"`#$&;|<>(){}[]*?!~\\";
  bool plain = !arg.empty();
  for (char32_t c : utf8::decode(arg))
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || text::is_whitespace(c) || special.find(c) != std::u32string_view::npos)
      plain = false;
  if (plain) return std::string(arg);
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = word(program);
  for (const auto& a : args) out += " " + word(a);
  return out;
}

}  // namespace bv::shell_words
