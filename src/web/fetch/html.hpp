#pragma once
// HTML documents parsed as browsers parse them (gumbo's HTML5 tree construction) and
// queried with a fixed subset of CSS selectors: type and `*`, `#id`, `.class`, `[a]`,
// `[a=v]`, `[a='v']`, `[a~=v]`, `:not(compound)`, the descendant combinator and lists.
// Template contents are not part of the document, as in a browser. Every walk is a loop,
// so deeply nested pages cannot exhaust the stack.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace bv::web_tools::html {

using Node = const GumboInternalNode*;

class Document {
public:
  // Never fails: malformed input is parsed as well as a browser would; the empty text
  // still gives html, head and body.
  static Document parse(std::string_view text);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node root() const;  // the html element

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

// The lower-case element name ("div", "app-root", "svg"); empty for non-elements.
std::string name(Node element);
std::optional<std::string> attribute(Node element, std::string_view name);
bool has_class(Node element, std::string_view cls);
// All descendant text concatenated, white space and script text included.
std::string text(Node element);
// True when an ancestor (not the element itself) has one of the names.
bool has_ancestor_named(Node element, const std::vector<std::string_view>& names);
Node parent(Node node);

}  // namespace bv::web_tools::html
