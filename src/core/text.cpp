/*
 * Lower-cases, trims, joins and classifies text, leaving the Unicode rules to ICU. The trim
 * functions return views into their argument, so the caller's text must outlive the result;
 * is_blank and count_nonblank_lines are built on them. Lower-casing has a byte-wise path for ASCII
 * and an ICU path for the rest.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace bv::text {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  // ASCII text lower-cases the same way in every context: skip ICU for it.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  UErrorCode status = U_ZERO_ERROR;
  // Root locale: no Turkish or Lithuanian tailoring. One map per thread, as a
  // UCaseMap must not be shared between threads.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (!map) throw std::runtime_error(u_errorName(status));
  // A first guess with room for growth, as some characters take more bytes in lower case. If it is
  // too small, the loop retries with the length ICU reports.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (;;) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Exactly n bytes leave no room for a terminator; ICU reports that as a warning, which
      // U_FAILURE does not count as a failure.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    // U8_NEXT sets a negative c for malformed UTF-8, so trimming stops there and keeps those
    // bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  // Steps back by whole characters, so a three-byte space such as U+3000 goes as one.
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // This property is wider than the letter categories: it takes in some combining marks too.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::uint64_t count_nonblank_lines(std::string_view text) {
  std::uint64_t n = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a newline, `end` is npos and substr takes all that remains, so an unterminated last
    // line counts: "a\n\n b" gives 2.
    if (!trim(text.substr(0, end)).empty()) ++n;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return n;
}

}  // namespace bv::text
