#pragma once
// HTML documents parsed as browsers parse them (gumbo's HTML5 tree construction) and
// queried with a fixed subset of CSS selectors: type and `*`, `#id`, `.class`, `[a]`,
// `[a=v]`, `[a='v']`, `[a~=v]`, `:not(compound)`, the descendant combinator and lists.
// Template contents are not part of the document, as in a browser. Every walk is a loop,
// so deeply nested pages cannot exhaust the stack.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

struct GumboInternalNode;

namespace bv::web_tools::html {

using Node = const GumboInternalNode*;

inline constexpr std::string_view kMarkupTooComplex =
    "The page's markup is too complex to read: it would take more memory than a page of its size may";

class Document {
public:
  // Malformed input is parsed as well as a browser would; the empty text still gives
  // html, head and body. What the parser builds stays proportional to the text: tags
  // nested deeper than a browser nests are dropped, and formatting elements a page leaves
  // open (which the parser would reopen in every later block) are bounded in number and
  // in how often they are reopened; past that the page reads as plain text (flattened()).
  // Throws bv::Error kMarkupTooComplex when the tree would still pass a memory budget
  // proportional to the text, and http::TransportError (Cancelled) when `cancel` or the
  // thread's cancel fires during the parse.
  static Document parse(std::string_view text, const CancelToken* cancel = nullptr);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node root() const;  // the html element
  // True when formatting elements were dropped or closed early to keep the tree bounded.
  bool flattened() const;
  // The most memory the parser held at once, in bytes.
  std::size_t peak_bytes() const;

private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Selector {
public:
  // Throws bv::Error for syntax outside the subset (a programming error: selectors are
  // fixed strings).
  explicit Selector(std::string_view text);
  ~Selector();
  Selector(const Selector&);
  Selector& operator=(const Selector&);

  bool matches(Node element) const;

  struct Compound;
  struct Complex;

private:
  std::vector<Complex> list_;
};

// Elements below `scope` (not `scope` itself) matching the selector, in document order.
std::vector<Node> select(Node scope, const Selector& selector);
// The first of those, or null.
Node select_first(Node scope, const Selector& selector);
// Every element below `scope`, in document order.
std::vector<Node> elements(Node scope);

// Throws http::TransportError (Cancelled) when `cancel` or the thread's cancel has fired:
// reading a page stops the way fetching it does.
void stop_if_cancelled(const CancelToken* cancel);

// Walks below `scope` (not `scope` itself) in document order without recursion. `enter`
// sees every node, elements and text alike, and answers whether to walk its children;
// `leave` sees each element whose children were walked, after them.
void walk(Node scope, const std::function<bool(Node)>& enter, const std::function<void(Node)>& leave);
// The text of a text node, white space and CDATA included; empty for any other node.
std::string_view text_of_node(Node node);

// The lower-case element name ("div", "app-root", "svg"); empty for non-elements.
std::string name(Node element);
// The same name without a copy for the elements the parser knows by name, which is every
// HTML, SVG and MathML element of the standards; empty for other elements and non-elements.
// No other element's name() is ever one of these.
std::string_view known_name(Node element);
std::optional<std::string> attribute(Node element, std::string_view name);
bool has_class(Node element, std::string_view cls);
// All descendant text concatenated, white space and script text included.
std::string text(Node element);
// The same text piece by piece, in order, without joining it: each piece is a text node's
// whole text, well-formed UTF-8.
void each_text(Node element, const std::function<void(std::string_view)>& piece);
// True when an ancestor (not the element itself) has one of the names.
bool has_ancestor_named(Node element, const std::vector<std::string_view>& names);
Node parent(Node node);

}  // namespace bv::web_tools::html
