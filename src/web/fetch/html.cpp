#include "web/fetch/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bv::web_tools::html {

// ---- the document ----

// Gumbo frees its tree recursively, which a page of a million nested tags turns into a
// stack overflow; every block it allocates is kept on a list instead, and the whole list
// is released in one loop. The list is intrusive, so tracking costs no lookup.
struct Document::Impl {
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  std::string source;  // the parsed text: the tree's source positions point into it
  Block head{&head, &head};
  GumboOutput* output = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }

  static void* allocate(void* self, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) std::abort();  // gumbo cannot recover from a failed allocation either
    b->prev = &impl->head;
    b->next = impl->head.next;
    impl->head.next->prev = b;
    impl->head.next = b;
    return b + 1;
  }
  static void release(void*, void* p) {
    if (!p) return;
    Block* b = static_cast<Block*>(p) - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    std::free(b);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Elements that never stay open (void) or whose end tag is implied by their next sibling:
// they do not make the tree deeper, so they are not counted.
bool flat_element(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                       "track", "wbr", "keygen", "basefont", "bgsound", "frame", "p", "li", "dt", "dd", "td", "th",
                       "tr", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rtc",
                       "rp", "html", "head", "body"});
}

bool raw_text_element(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// Gumbo's tree construction scans the stack of open elements for many tags, so its time
// grows with the square of the nesting depth, and a page of a million nested tags would
// keep a fetch busy for hours. Start tags that would nest deeper than the limit (and their
// end tags) are dropped before parsing, keeping their text; browsers cap the depth too.
// The depth is estimated from the tags alone, which is enough to bound it.
std::string limit_depth(std::string_view in, std::size_t limit) {
  std::string out;
  out.reserve(in.size());
  std::size_t depth = 0, dropped = 0, foreign = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, lt - i));
    i = lt;
    if (in.substr(i, 4) == "<!--") {
      const std::size_t end = in.find("-->", i + 4);
      const std::size_t stop = end == std::string_view::npos ? n : end + 3;
      out.append(in.substr(i, stop - i));
      i = stop;
      continue;
    }
    const bool closing = i + 1 < n && in[i + 1] == '/';
    const std::size_t name_at = i + (closing ? 2 : 1);
    if (name_at >= n || !letter(in[name_at])) {
      out += '<';
      ++i;
      continue;
    }
    std::size_t j = name_at;
    while (j < n && tag_char(in[j])) ++j;
    const std::string name = text::ascii_lower(in.substr(name_at, j - name_at));
    // The end of the tag, skipping quoted attribute values.
    bool after_equals = false;
    while (j < n && in[j] != '>') {
      if (in[j] == '=') {
        after_equals = true;
      } else if (after_equals && (in[j] == '"' || in[j] == '\'')) {
        const std::size_t close = in.find(in[j], j + 1);
        j = close == std::string_view::npos ? n : close;
        after_equals = false;
      } else if (!html_space(in[j])) {
        after_equals = false;
      }
      if (j < n) ++j;
    }
    const std::size_t tag_end = j < n ? j + 1 : n;
    const std::string_view tag = in.substr(i, tag_end - i);
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    i = tag_end;

    if (closing) {
      if (name == "svg" || name == "math") foreign = foreign > 0 ? foreign - 1 : 0;
      if (!flat_element(name)) {
        if (dropped > 0) {
          --dropped;
          continue;
        }
        if (depth > 0) --depth;
      }
      out.append(tag);
      continue;
    }
    if (raw_text_element(name)) {
      // Copied through to its end tag: markup inside is text.
      std::size_t end = i;
      for (;; ++end) {
        end = in.find("</", end);
        if (end == std::string_view::npos) {
          end = n;
          break;
        }
        if (text::ascii_lower(in.substr(end + 2, name.size())) == name) break;
      }
      out.append(tag);
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    if (name == "plaintext") {
      out.append(in.substr(tag_end - tag.size()));
      break;
    }
    const bool nests = !flat_element(name) && !(self_closing && foreign > 0);
    if (nests && depth >= limit) {
      ++dropped;
      continue;
    }
    if (nests) ++depth;
    if ((name == "svg" || name == "math") && !self_closing) ++foreign;
    out.append(tag);
  }
  return out;
}

constexpr std::size_t kMaxDepth = 512;

}  // namespace

Document Document::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  impl->source = limit_depth(text, kMaxDepth);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Impl::allocate;
  options.deallocator = &Impl::release;
  options.userdata = impl.get();
  options.max_errors = 0;  // a malformed page would otherwise fill a list nobody reads
  impl->output = gumbo_parse_with_options(&options, impl->source.data(), impl->source.size());
  return Document(std::move(impl));
}

Node Document::root() const { return impl_->output->root; }

// ---- tree helpers ----

namespace {

bool is_element(Node n) { return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE); }

// Children as a browser's DOM shows them: a template element's contents are elsewhere.
const GumboVector* children_of(Node n) {
  if (n->type == GUMBO_NODE_ELEMENT) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Pre-order walk below `scope`; `visit` returns false to skip a node's subtree.
template <class Visit>
void walk(Node scope, Visit visit) {
  struct Frame {
    Node node;
    unsigned next;
  };
  std::vector<Frame> stack{{scope, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = children_of(top.node);
    if (!kids || top.next >= kids->length) {
      stack.pop_back();
      continue;
    }
    Node child = static_cast<Node>(kids->data[top.next++]);
    if (visit(child)) stack.push_back({child, 0});
  }
}

// Attribute values that HTML documents compare without ASCII case, as browsers do for
// attribute selectors.
bool case_insensitive_value(std::string_view attr) {
  static constexpr std::string_view kNames[] = {
      "accept",  "accept-charset", "align",    "alink",    "axis",     "bgcolor",   "charset",  "checked",
      "clear",   "codetype",       "color",    "compact",  "declare",  "defer",     "dir",      "direction",
      "disabled", "enctype",       "face",     "frame",    "hreflang", "http-equiv", "lang",    "language",
      "link",    "media",          "method",   "multiple", "nohref",   "noresize",  "noshade",  "nowrap",
      "readonly", "rel",           "rev",      "rules",    "scope",    "scrolling", "selected", "shape",
      "target",  "text",           "type",     "valign",   "valuetype", "vlink"};
  return std::find(std::begin(kNames), std::end(kNames), attr) != std::end(kNames);
}

bool contains_word(std::string_view list, std::string_view word, bool fold) {
  if (word.empty()) return false;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && html_space(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !html_space(list[j])) ++j;
    if (j > i) {
      std::string_view item = list.substr(i, j - i);
      if (fold ? text::ascii_lower(item) == text::ascii_lower(word) : item == word) return true;
    }
    i = j;
  }
  return false;
}

}  // namespace

std::string name(Node element) {
  if (!is_element(element)) return {};
  const GumboElement& e = element->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // An unknown element keeps its name only in its source text, "<app-root …>".
  std::string_view source(e.original_tag.data ? e.original_tag.data : "", e.original_tag.length);
  if (source.starts_with("<")) source.remove_prefix(1);
  std::size_t end = 0;
  while (end < source.size() && !html_space(source[end]) && source[end] != '/' && source[end] != '>') ++end;
  return text::ascii_lower(source.substr(0, end));
}

std::optional<std::string> attribute(Node element, std::string_view attr) {
  if (!is_element(element)) return std::nullopt;
  const GumboVector& list = element->v.element.attributes;
  for (unsigned i = 0; i < list.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(list.data[i]);
    if (attr == a->name) return std::string(a->value);
  }
  return std::nullopt;
}

bool has_class(Node element, std::string_view cls) {
  auto value = attribute(element, "class");
  return value && contains_word(*value, cls, false);
}

Node parent(Node node) { return node ? node->parent : nullptr; }

std::string text(Node element) {
  std::string out;
  if (!element) return out;
  walk(element, [&](Node n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      out += n->v.text.text;
      return false;
    }
    return true;
  });
  return out;
}

bool has_ancestor_named(Node element, const std::vector<std::string_view>& names) {
  for (Node p = parent(element); p && is_element(p); p = parent(p)) {
    const std::string n = name(p);
    if (std::find(names.begin(), names.end(), n) != names.end()) return true;
  }
  return false;
}

std::vector<Node> elements(Node scope) {
  std::vector<Node> out;
  walk(scope, [&](Node n) {
    if (!is_element(n)) return false;
    out.push_back(n);
    return true;
  });
  return out;
}

// ---- selectors ----

struct Selector::Compound {
  struct Attr {
    enum class Op { Exists, Equals, Word } op = Op::Exists;
    std::string name;
    std::string value;
  };
  std::string type;  // empty: any element
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<Attr> attrs;
  std::vector<Compound> nots;

  bool matches(Node e) const {
    if (!is_element(e)) return false;
    if (!type.empty() && name(e) != type) return false;
    for (const auto& id : ids)
      if (attribute(e, "id") != id) return false;
    for (const auto& c : classes)
      if (!has_class(e, c)) return false;
    for (const auto& a : attrs) {
      auto value = attribute(e, a.name);
      if (!value) return false;
      const bool fold = case_insensitive_value(a.name);
      if (a.op == Attr::Op::Equals &&
          (fold ? text::ascii_lower(*value) != text::ascii_lower(a.value) : *value != a.value))
        return false;
      if (a.op == Attr::Op::Word && !contains_word(*value, a.value, fold)) return false;
    }
    for (const auto& n : nots)
      if (n.matches(e)) return false;
    return true;
  }
};

struct Selector::Complex {
  std::vector<Compound> chain;  // outermost first; each later one is a descendant

  bool matches(Node e) const {
    if (chain.empty() || !chain.back().matches(e)) return false;
    // Descendant combinators only: the nearest matching ancestor is always a safe choice.
    Node at = e;
    for (size_t i = chain.size() - 1; i-- > 0;) {
      at = parent(at);
      while (at && is_element(at) && !chain[i].matches(at)) at = parent(at);
      if (!at || !is_element(at)) return false;
    }
    return true;
  }
};

namespace {

class SelectorParser {
public:
  explicit SelectorParser(std::string_view text) : s_(text) {}

  std::vector<Selector::Complex> list() {
    std::vector<Selector::Complex> out;
    for (;;) {
      skip_space();
      Selector::Complex complex;
      for (;;) {
        complex.chain.push_back(compound());
        const bool spaced = skip_space();
        if (at_end() || peek() == ',') break;
        if (!spaced) fail();
      }
      out.push_back(std::move(complex));
      if (at_end()) return out;
      ++i_;  // ','
    }
  }

private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  [[noreturn]] void fail() const { throw Error("Unsupported selector: " + std::string(s_)); }
  bool skip_space() {
    const size_t start = i_;
    while (!at_end() && html_space(peek())) ++i_;
    return i_ > start;
  }
  static bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  std::string ident() {
    const size_t start = i_;
    while (!at_end() && ident_char(peek())) ++i_;
    if (i_ == start) fail();
    return std::string(s_.substr(start, i_ - start));
  }
  std::string value() {
    if (!at_end() && (peek() == '\'' || peek() == '"')) {
      const char quote = s_[i_++];
      const size_t end = s_.find(quote, i_);
      if (end == std::string_view::npos) fail();
      std::string v(s_.substr(i_, end - i_));
      i_ = end + 1;
      return v;
    }
    return ident();
  }

  Selector::Compound compound() {
    Selector::Compound c;
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++i_;
      any = true;
    } else if (!at_end() && ident_char(peek())) {
      c.type = text::ascii_lower(ident());
      any = true;
    }
    while (!at_end()) {
      const char ch = peek();
      if (ch == '#') {
        ++i_;
        c.ids.push_back(ident());
      } else if (ch == '.') {
        ++i_;
        c.classes.push_back(ident());
      } else if (ch == '[') {
        ++i_;
        Selector::Compound::Attr a;
        a.name = text::ascii_lower(ident());
        if (!at_end() && peek() == '~') {
          ++i_;
          a.op = Selector::Compound::Attr::Op::Word;
          if (at_end() || peek() != '=') fail();
        } else if (!at_end() && peek() == '=') {
          a.op = Selector::Compound::Attr::Op::Equals;
        }
        if (a.op != Selector::Compound::Attr::Op::Exists) {
          ++i_;
          a.value = value();
        }
        if (at_end() || peek() != ']') fail();
        ++i_;
        c.attrs.push_back(std::move(a));
      } else if (s_.substr(i_).starts_with(":not(")) {
        i_ += 5;
        c.nots.push_back(compound());
        if (at_end() || peek() != ')') fail();
        ++i_;
      } else {
        break;
      }
      any = true;
    }
    if (!any) fail();
    return c;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Selector::Selector(std::string_view text) : list_(SelectorParser(text).list()) {}
Selector::~Selector() = default;
Selector::Selector(const Selector&) = default;
Selector& Selector::operator=(const Selector&) = default;

bool Selector::matches(Node element) const {
  for (const auto& c : list_)
    if (c.matches(element)) return true;
  return false;
}

std::vector<Node> select(Node scope, const Selector& selector) {
  std::vector<Node> out;
  walk(scope, [&](Node n) {
    if (!is_element(n)) return false;
    if (selector.matches(n)) out.push_back(n);
    return true;
  });
  return out;
}

Node select_first(Node scope, const Selector& selector) {
  Node found = nullptr;
  walk(scope, [&](Node n) {
    if (found || !is_element(n)) return false;
    if (selector.matches(n)) found = n;
    return !found;
  });
  return found;
}

}  // namespace bv::web_tools::html
