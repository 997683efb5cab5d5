#include "web/fetch/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "web/fetch/html_prepass.hpp"

namespace bv::web_tools::html {

// ---- the document ----

// Gumbo frees its tree recursively, which a page of a million nested tags turns into a
// stack overflow; its blocks are released with the document instead, without a walk of
// the tree. Small blocks (a node, a name, an attribute: most of gumbo's allocations) come
// from a pool, which hands a freed block out again without a trip through malloc and
// returns its memory whole. Larger ones (lists of children, long texts) are malloc's, kept
// on an intrusive list and freed in one loop: the pool keeps its oversized blocks in a
// sorted vector, which a page growing many long lists made slow.
//
// The allocator is also the one place gumbo calls back while it parses, so it keeps the
// parse within a memory budget proportional to the page and notices a stop. Gumbo cannot
// be told to give up, so both leave it through longjmp back to run_parser(): gumbo is C
// and holds nothing but blocks of the pool and the list, which the destructor frees; no
// C++ frame with a destructor lies between the two points.
struct Document::Impl {
  // Just before each block: its size, which tells where it came from.
  struct alignas(std::max_align_t) Header {
    std::size_t size;
  };
  // Before the header of a block from malloc.
  struct alignas(std::max_align_t) Link {
    Link* prev;
    Link* next;
  };
  static constexpr std::size_t kPooledUpTo = 512;
  enum class Stop { None, Budget, Cancelled };

  std::string source;  // the parsed text: the tree's source positions point into it
  std::pmr::unsynchronized_pool_resource pool{std::pmr::pool_options{0, sizeof(Header) + kPooledUpTo}};
  Link head{&head, &head};
  GumboOutput* output = nullptr;
  bool flattened = false;
  std::size_t live = 0;  // bytes gumbo holds now
  std::size_t peak = 0;
  std::size_t budget = 0;
  std::size_t allocations = 0;
  const CancelToken* cancel = nullptr;
  Stop stop = Stop::None;
  std::jmp_buf* escape = nullptr;  // set while gumbo runs

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (Link* l = head.next; l != &head;) {
      Link* next = l->next;
      std::free(l);
      l = next;
    }
  }

  // False when the parse was given up (`stop` says why).
  bool run_parser();

  static void* allocate(void* self, size_t size) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->escape) {
      if (impl->live + size > impl->budget) impl->give_up(Stop::Budget);
      if (++impl->allocations % 4096 == 0 && cancel::requested(impl->cancel)) impl->give_up(Stop::Cancelled);
    }
    Header* h;
    if (size <= kPooledUpTo) {
      try {
        h = static_cast<Header*>(impl->pool.allocate(sizeof(Header) + size, alignof(Header)));
      } catch (...) {
        std::abort();  // gumbo cannot recover from a failed allocation either
      }
    } else {
      auto* l = static_cast<Link*>(std::malloc(sizeof(Link) + sizeof(Header) + size));
      if (!l) std::abort();
      l->prev = &impl->head;
      l->next = impl->head.next;
      impl->head.next->prev = l;
      impl->head.next = l;
      h = reinterpret_cast<Header*>(l + 1);
    }
    h->size = size;
    impl->live += size;
    impl->peak = std::max(impl->peak, impl->live);
    return h + 1;
  }
  static void release(void* self, void* p) {
    if (!p) return;
    auto* impl = static_cast<Impl*>(self);
    Header* h = static_cast<Header*>(p) - 1;
    impl->live -= h->size;
    if (h->size <= kPooledUpTo) {
      impl->pool.deallocate(h, sizeof(Header) + h->size, alignof(Header));
      return;
    }
    Link* l = reinterpret_cast<Link*>(h) - 1;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    std::free(l);
  }

  [[noreturn]] void give_up(Stop why) {
    stop = why;
    std::longjmp(*escape, 1);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

constexpr std::size_t kMaxDepth = 512;
// An ordinary page's tree takes gumbo up to about 40 bytes per byte of markup (a node of
// some 150 bytes for every "<br>"); past several times that a page is refused.
constexpr std::size_t kParserAllowance = 64u << 20;
constexpr std::size_t kParserBytesPerSourceByte = 100;

}  // namespace

bool Document::Impl::run_parser() {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Impl::allocate;
  options.deallocator = &Impl::release;
  options.userdata = this;
  options.max_errors = 0;  // a malformed page would otherwise fill a list nobody reads
  std::jmp_buf escape_point;
  escape = &escape_point;
  if (setjmp(escape_point) != 0) {
    escape = nullptr;
    return false;
  }
  output = gumbo_parse_with_options(&options, source.data(), source.size());
  escape = nullptr;
  return true;
}

Document Document::parse(std::string_view text, const CancelToken* cancel) {
  auto impl = std::make_unique<Impl>();
  BoundedMarkup bounded = bound_markup(text, kMaxDepth, cancel);
  impl->source = std::move(bounded.text);
  impl->flattened = bounded.flattened;
  impl->budget = kParserAllowance + kParserBytesPerSourceByte * impl->source.size();
  impl->cancel = cancel;
  if (!impl->run_parser()) {
    if (impl->stop == Impl::Stop::Cancelled) stop_if_cancelled(cancel);
    throw Error(std::string(kMarkupTooComplex));
  }
  return Document(std::move(impl));
}

bool Document::flattened() const { return impl_->flattened; }

std::size_t Document::peak_bytes() const { return impl_->peak; }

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

// Pre-order walk below `scope`: `enter` returns false to skip a node's subtree, `leave`
// sees an entered element after its subtree.
template <class Enter, class Leave>
void walk_tree(Node scope, Enter enter, Leave leave) {
  struct Frame {
    Node node;
    unsigned next;
  };
  std::vector<Frame> stack{{scope, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = children_of(top.node);
    if (!kids || top.next >= kids->length) {
      const Node done = top.node;
      stack.pop_back();
      if (!stack.empty() && is_element(done)) leave(done);
      continue;
    }
    Node child = static_cast<Node>(kids->data[top.next++]);
    if (enter(child)) stack.push_back({child, 0});
  }
}

template <class Visit>
void walk(Node scope, Visit visit) {
  walk_tree(scope, visit, [](Node) {});
}

}  // namespace

void stop_if_cancelled(const CancelToken* cancel) {
  if (cancel::requested(cancel))
    throw http::TransportError(http::TransportError::Kind::Cancelled, http::TransportError::Limit::None, "Cancelled");
}

void walk(Node scope, const std::function<bool(Node)>& enter, const std::function<void(Node)>& leave) {
  walk_tree(scope, enter, leave);
}

std::string_view text_of_node(Node n) {
  if (!n || (n->type != GUMBO_NODE_TEXT && n->type != GUMBO_NODE_CDATA && n->type != GUMBO_NODE_WHITESPACE)) return {};
  return n->v.text.text;
}

namespace {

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

std::string_view known_name(Node element) {
  if (!is_element(element) || element->v.element.tag == GUMBO_TAG_UNKNOWN) return {};
  return gumbo_normalized_tagname(element->v.element.tag);
}

namespace {

// The value of the element's first attribute of that name, without a copy; null when none.
const char* raw_attribute(Node element, std::string_view attr) {
  if (!is_element(element)) return nullptr;
  const GumboVector& list = element->v.element.attributes;
  for (unsigned i = 0; i < list.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(list.data[i]);
    if (attr == a->name) return a->value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> attribute(Node element, std::string_view attr) {
  const char* value = raw_attribute(element, attr);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool has_class(Node element, std::string_view cls) {
  const char* value = raw_attribute(element, "class");
  return value && contains_word(value, cls, false);
}

Node parent(Node node) { return node ? node->parent : nullptr; }

std::string text(Node element) {
  std::string out;
  each_text(element, [&](std::string_view piece) { out += piece; });
  return out;
}

void each_text(Node element, const std::function<void(std::string_view)>& piece) {
  if (!element) return;
  walk(element, [&](Node n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      piece(n->v.text.text);
      return false;
    }
    return true;
  });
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
    if (!type.empty()) {
      // A known name is compared in place; only another element's name is built.
      const std::string_view known = known_name(e);
      if (known.empty() ? name(e) != type : known != type) return false;
    }
    for (const auto& id : ids) {
      const char* value = raw_attribute(e, "id");
      if (!value || value != std::string_view(id)) return false;
    }
    for (const auto& c : classes)
      if (!has_class(e, c)) return false;
    for (const auto& a : attrs) {
      const char* raw = raw_attribute(e, a.name);
      if (!raw) return false;
      const std::string_view value = raw;
      const bool fold = case_insensitive_value(a.name);
      if (a.op == Attr::Op::Equals &&
          (fold ? text::ascii_lower(value) != text::ascii_lower(a.value) : value != a.value))
        return false;
      if (a.op == Attr::Op::Word && !contains_word(value, a.value, fold)) return false;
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
