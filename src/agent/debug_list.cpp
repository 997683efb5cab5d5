/*
 * Writes names as escaped, quoted entries and cuts long lists down to a prompt's limits while
 * still telling how many were left out.
 */
#include "agent/debug_list.hpp"

#include <cstdio>

#include "core/leading.hpp"
#include "core/utf8.hpp"

namespace bv::debug_list {

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Decoded first, since U+0085 or U+2028 takes several bytes and could not be recognised byte by
  // byte.
  for (char32_t c : utf8::decode(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        // Line and paragraph separators too: a reader may take them for a line break.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += quote(entries[i]);
  }
  out += ']';
  return out;
}

std::string capped(const std::vector<std::string>& names,
                   const std::function<std::string(const std::vector<std::string>&)>& write) {
  // The writer sees the shortened list, so the count is added outside it: 250 short names show
  // 200, then " (and 50 more)".
  const std::vector<std::string> shown = leading_within(names, kPromptNames, kPromptNameBytes);
  std::string out = write(shown);
  if (shown.size() < names.size()) out += " (and " + std::to_string(names.size() - shown.size()) + " more)";
  return out;
}

}  // namespace bv::debug_list
