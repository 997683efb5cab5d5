#pragma once
// The bounded pre-pass that runs before gumbo: one pass over the tags that drops what
// would make the parser's work grow faster than the page (nesting deeper than a browser
// nests, formatting elements left open and reopened in every later block). The markup it
// returns parses as the original would, within those bounds.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace bv::web_tools::html {

// The HTML whitespace characters, which separate attributes and class names.
inline bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct BoundedMarkup {
  std::string text;
  bool flattened = false;  // formatting elements past the bound were dropped
};

// Returns `in` with start tags nested `depth_limit` deep or more dropped (with their end
// tags; their text is kept) and open formatting elements bounded. Throws
// http::TransportError (Cancelled) when `cancel` or the thread's cancel fires.
BoundedMarkup bound_markup(std::string_view in, std::size_t depth_limit, const CancelToken* cancel);

}  // namespace bv::web_tools::html
