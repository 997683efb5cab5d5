/*
 * Makes foreign text fit to stand inside a model prompt without being taken for the prompt's own
 * lines. content() first turns line breaks into "\n", then tests each line with
 * reads_as_prompt_line and escapes the matches; framed() wraps that result. single_line() and
 * quoted_line() handle text placed within a line instead. No function keeps state between calls.
 */
#include "models/framing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::framing {
namespace {

// The openings of the lines the prompts write around a stranger's text.
constexpr std::array<std::string_view, 18> kPhrases = {
    "<<<",
    ">>>",
    "user task:",
    "user request:",
    "current local date and time:",
    "call a function if you need more information",
    "call another function if needed",
    "your previous response was not",
    "no workspace folder is selected",
    "workspace directories:",
    "manifests:",
    "instruction files:",
    "saved memory that may be relevant",
    "filename matches from the local project index",
    "read relevant files with read_file",
    "return the json object now",
    "verification evidence:",
    "independent review:",
};

// Must run before content() splits, which looks for "\n" alone. "a\r\nb" gives one break, "a\n\rb"
// two. The output is never longer than the input, and a sequence cut short at the end of the text
// is copied unchanged.
std::string unify_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else if (c == '\v' || c == '\f') {
      out += '\n';
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {  // next line
      out += '\n';
      // Steps over the second byte; the loop's own ++i takes the first.
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += '\n';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// White space and the invisible characters a line may start with and still look as if
// it began with what follows them (zero-width, direction marks, soft hyphen, tags).
bool blank_or_invisible(UChar32 c) {
  return text::is_whitespace(static_cast<char32_t>(c)) || u_charType(c) == U_FORMAT_CHAR;
}

// Just the text is folded, so the phrase must already be in lower case; folding covers ASCII
// letters.
bool starts_with_folded(std::string_view text, std::string_view lower_phrase) {
  if (text.size() < lower_phrase.size()) return false;
  for (std::size_t i = 0; i < lower_phrase.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_phrase[i]) return false;
  }
  return true;
}

// "Tool " and a name followed by "(", " returned" or ":": the loop's header of a tool
// result ("Tool read_file(a.md) returned:") and its error lines ("Tool error: …").
bool starts_like_tool_header(std::string_view rest) {
  if (!starts_with_folded(rest, "tool ")) return false;
  std::size_t i = 5;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '_')) ++i;
  // Position 5 follows "tool ", so staying there means no name came after it.
  if (i == 5) return false;
  const std::string_view after = rest.substr(i);
  // "Tool read_file(a.md)" matches at the bracket; "tool box is" does not, because " is" follows
  // the name.
  return after.starts_with("(") || after.starts_with(":") || starts_with_folded(after, " returned");
}

}  // namespace

bool reads_as_prompt_line(std::string_view line) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves `i` past the character, so its start is kept for the comparison.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // `c` is negative for malformed UTF-8; such a byte ends the skipping and the comparison starts
    // at it.
    if (c >= 0 && blank_or_invisible(c)) continue;
    const std::string_view rest = line.substr(static_cast<std::size_t>(at));
    if (starts_like_tool_header(rest)) return true;
    return std::any_of(kPhrases.begin(), kPhrases.end(),
                       [&](std::string_view p) { return starts_with_folded(rest, p); });
  }
  return false;
}

std::string content(std::string_view text) {
  const std::string unified = unify_line_breaks(text);
  std::string out;
  out.reserve(unified.size());
  std::size_t start = 0;
  for (;;) {
    // The minimum turns "not found" into the end of the text, so the last line needs no line feed.
    const std::size_t end = std::min(unified.find('\n', start), unified.size());
    const std::string_view line = std::string_view(unified).substr(start, end - start);
    if (reads_as_prompt_line(line)) out += '\\';
    out += line;
    // Leaves before a break is added: "a\n" stays "a\n" and empty text stays empty.
    if (end == unified.size()) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string framed(std::string_view text) { return "<<<\n" + content(text) + "\n>>>"; }

// Runs are kept, unlike in quoted_line: "a\n\nb" becomes "a", two spaces, "b".
std::string single_line(std::string_view text) {
  std::string out = unify_line_breaks(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string quoted_line(std::string_view text, std::size_t max_chars) {
  std::u32string kept;
  // A pending space, written just before the next visible character, so blanks at either end
  // vanish.
  bool space = false;
  for (char32_t c : utf8::decode(utf8::lossy(text))) {
    const auto kind = u_charType(static_cast<UChar32>(c));
    // Dropped without leaving a space, so a zero-width space inside a word does not split it.
    if (kind == U_FORMAT_CHAR) continue;
    if (kind == U_CONTROL_CHAR || text::is_whitespace(c)) {
      space = !kept.empty();
      continue;
    }
    if (c == U'\u201C' || c == U'\u201D' || c == U'\u201E' || c == U'\u201F') c = U'"';
    if (space) kept += U' ';
    space = false;
    kept += c;
  }
  if (kept.empty()) return {};
  // The limit leaves out the quotes and the ellipsis. With 6, "hello world" is cut to "hello "
  // and, once trimmed, ends as "hello…".
  if (kept.size() > max_chars) {
    kept.resize(max_chars);
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    kept += U'\u2026';
  }
  return "\u201C" + utf8::encode(kept) + "\u201D";
}

}  // namespace bv::framing
