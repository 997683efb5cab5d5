#include "core/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace bv::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads one character at i and advances i. ICU's U8_NEXT consumes exactly one
// maximal ill-formed subpart on error and yields a negative value.
inline UChar32 next(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole: per-character appends dominate on long lines.
  std::size_t i = 0;
  std::size_t run = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next(bytes, i) < 0) {
      out.append(bytes.data() + run, start - run);
      out += kReplacement;
      run = i;
    }
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of any source file, are passed 32 bytes and then eight at a time.
    while (i + 32 <= bytes.size()) {
      std::uint64_t words[4];
      std::memcpy(words, bytes.data() + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) break;
      i += 32;
    }
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i < bytes.size() && next(bytes, i) < 0) return false;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    next(text, i);
    ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < text.size()) {
    next(text, i);
    --n;
  }
  return text.substr(0, i);
}

std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // A character is at most 4 bytes: step back over at most 3 continuation bytes,
  // then walk forward so the cut never splits a character.
  std::size_t i = pos;
  while (i > 0 && pos - i < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  std::size_t boundary = i;
  while (i < pos) {
    boundary = i;
    next(text, i);
    if (i == pos) return pos;
  }
  return i == pos ? pos : boundary;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, floor_boundary(text, max_bytes));
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const UChar32 c = next(text, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += kReplacement;
    return;
  }
  uint8_t buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy(p.native()); }

}  // namespace bv::utf8
