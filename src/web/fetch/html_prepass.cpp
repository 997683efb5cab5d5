#include "web/fetch/html_prepass.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/text.hpp"
#include "web/fetch/html.hpp"

namespace bv::web_tools::html {

namespace {

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Elements that never stay open (void) or whose end tag is implied by their next sibling.
bool flat_element(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                       "track", "wbr", "keygen", "basefont", "bgsound", "frame", "p", "li", "dt", "dd", "td", "th",
                       "tr", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rtc",
                       "rp", "html", "head", "body"});
}

bool raw_text_element(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// The elements a parser keeps on its list of active formatting elements.
bool formatting_element(std::string_view name) {
  return one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Start tags after which the parser does not reopen the formatting elements a closed block
// left behind; every other start tag, and text, makes it reopen them.
bool keeps_formatting_closed(std::string_view name) {
  return flat_element(name) || raw_text_element(name) ||
         one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                       "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav",
                       "ol", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                       "listing", "form", "table", "frameset", "template", "plaintext"});
}

// A formatting element the page leaves open (a <b> never closed, or closed only after the
// block around it) is reopened by the parser inside every later block, so 400 of them
// followed by 20 KB of small blocks build half a million elements. This is the parser's
// list of them, kept as the tags go by: longer than a few entries only on a broken or
// hostile page. The count is an estimate that mostly errs on the safe side (more reopened
// elements than the parser makes); where it falls short (an end tag inside a table cell
// that the parser ignores, foreign content), the parser's allocation budget still holds.
class OpenFormatting {
public:
  explicit OpenFormatting(std::size_t source_bytes)
      : reopen_budget_(kReopenAllowance + source_bytes / kSourceBytesPerReopen) {}

  // Whether to keep a formatting start tag; beyond the bound it is dropped, its text kept.
  bool open(std::string_view name, std::string_view tag) {
    // A new <a> or <nobr> closes the one still open.
    if (name == "a" || name == "nobr") remove_last(name);
    if (entries_.size() >= kMaxOpen) {
      ++dropped_[std::string(name)];
      flattened_ = true;
      return false;
    }
    // The parser keeps at most three identical entries; the same tag text is identical.
    std::size_t same = 0;
    for (const auto& e : entries_) same += e.tag == tag;
    if (same >= 3)
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->tag == tag) {
          entries_.erase(it);
          break;
        }
    entries_.push_back({std::string(name), std::string(tag)});
    return true;
  }

  // Whether a formatting end tag belongs to a start tag dropped here (and goes with it).
  bool drops_end_tag(std::string_view name) {
    auto dropped = dropped_.find(name);
    if (dropped == dropped_.end() || dropped->second == 0) return false;
    --dropped->second;
    return true;
  }

  // A formatting end tag the parser sees.
  void close(std::string_view name) { remove_last(name); }

  // Any end tag, and a start tag that may close open elements, can leave formatting
  // elements on the list without their element: the next text reopens them.
  void block_boundary() { reopen_pending_ = true; }

  // Before text or a start tag that reopens the list. Past the budget of reopened elements
  // the open ones are closed here instead, so the parser has nothing left to reopen.
  void before_reopening(std::string& out) {
    if (!reopen_pending_) return;
    reopen_pending_ = false;
    if (reopened_ + entries_.size() <= reopen_budget_) {
      reopened_ += entries_.size();
      return;
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out += "</" + it->name + ">";
    if (!entries_.empty()) flattened_ = true;
    entries_.clear();
  }

  bool flattened() const { return flattened_; }

private:
  struct Entry {
    std::string name;
    std::string tag;  // the start tag as written, attributes included
  };
  static constexpr std::size_t kMaxOpen = 64;
  static constexpr std::size_t kReopenAllowance = 1024;
  static constexpr std::size_t kSourceBytesPerReopen = 32;

  void remove_last(std::string_view name) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->name == name) {
        entries_.erase(std::next(it).base());
        return;
      }
  }

  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> dropped_;
  std::size_t reopened_ = 0;
  const std::size_t reopen_budget_;
  bool reopen_pending_ = false;
  bool flattened_ = false;
};

// The parser's stack of open elements, followed from the tags alone. Its depth is what
// makes gumbo's tree construction cost more: many start tags scan the whole stack, so
// the time grows with the square of the depth. The model follows the parser's rules for
// what a tag closes (an end tag lowers the depth only when it closes an open element;
// li, dd, dt, p, option, headings and the ruby elements close their open siblings as the
// parser does); where it does not follow them it keeps elements open that the parser
// closes, so the depth it counts is never much below the parser's. Table rows and cells
// (which the parser keeps inside their table) and html, head and body are not counted.
class OpenElements {
public:
  enum Flag : std::uint16_t {
    kSpecial = 1 << 0,          // stops the search of an end tag without its own rule
    kScopeBoundary = 1 << 1,    // an element "in scope" is not found past it
    kListBoundary = 1 << 2,     // ... nor an li in list-item scope
    kButtonBoundary = 1 << 3,   // ... nor a p in button scope
    kTableBoundary = 1 << 4,    // ... nor anything in table scope
    kHeading = 1 << 5,
    kImpliedEnd = 1 << 6,       // closed by the parser's "generate implied end tags"
    kClosesParagraph = 1 << 7,  // its start tag closes a p in button scope
    kClosedInScope = 1 << 8,    // its end tag closes it when it is in scope
    kNotCounted = 1 << 9,       // never on the stack of the body (void, rows, cells, html...)
    kForeignRoot = 1 << 10,     // svg, math
  };
  static constexpr std::uint32_t kNone = ~0u;

  std::uint32_t id(std::string_view name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(flags_.size());
    ids_.emplace(std::string(name), id);
    flags_.push_back(flags_of(name));
    open_.push_back(0);
    dropped_.push_back(0);
    return id;
  }
  bool is(std::uint32_t id, std::uint16_t flag) const { return (flags_[id] & flag) != 0; }
  std::size_t depth() const { return stack_.size(); }
  bool foreign() const { return foreign_ > 0; }

  // The depth the parser is left at by the implied closes of a start tag, before it
  // pushes the element.
  std::size_t depth_before_start(std::uint32_t tag) const {
    std::size_t at = stack_.size();
    if (foreign()) return at;
    if (is(tag, kClosesParagraph)) at = std::min(at, position_in_scope(p_, kButtonBoundary, at));
    if (tag == li_) {
      at = std::min(at, closed_item(li_, li_));
    } else if (tag == dd_ || tag == dt_) {
      at = std::min(at, closed_item(dd_, dt_));
    } else if (is(tag, kHeading)) {
      if (at > 0 && is(stack_[at - 1], kHeading)) --at;
    } else if (tag == option_ || tag == optgroup_) {
      if (at > 0 && stack_[at - 1] == option_) --at;
    } else if (tag == button_) {
      at = std::min(at, position_in_scope(button_, 0, at));
    } else if (tag == a_ || tag == nobr_) {
      at = std::min(at, position_before_special(tag, at));
    } else if (tag == rb_ || tag == rtc_ || tag == rp_ || tag == rt_) {
      if (position_in_scope(ruby_, 0, at) < at) {
        while (at > 0 && is(stack_[at - 1], kImpliedEnd) && !((tag == rp_ || tag == rt_) && stack_[at - 1] == rtc_))
          --at;
      }
    }
    return at;
  }

  // A start tag the parser keeps, after depth_before_start.
  void start(std::uint32_t tag, std::size_t depth_before) {
    pop_to(depth_before);
    if (tag == form_) form_open_ = true;
    push(tag);
  }

  // Whether the parser ignores this start tag outright.
  bool ignores_start(std::uint32_t tag) const { return tag == form_ && form_open_; }

  // An end tag: the depth drops only when it closes an open element.
  void end(std::uint32_t tag) {
    if (tag == form_) form_open_ = false;
    if (open_[tag] == 0) return;
    const std::size_t top = stack_.size();
    std::size_t at = top;
    if (foreign() || !is(tag, kClosedInScope | kHeading)) {
      at = position_before_special(tag, top);
    } else if (tag == form_) {
      // The form leaves the stack; what was opened inside it stays open.
      const std::size_t pos = position_in_scope(form_, 0, top);
      if (pos < top) {
        --open_[form_];
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(pos));
      }
      return;
    } else if (is(tag, kHeading)) {
      for (std::size_t i = top; i > 0; --i) {
        if (is(stack_[i - 1], kHeading)) {
          at = i - 1;
          break;
        }
        if (is(stack_[i - 1], kScopeBoundary)) break;
      }
    } else {
      const std::uint16_t extra = tag == li_ ? kListBoundary : tag == p_ ? kButtonBoundary : 0;
      at = tag == table_ ? position_in_table_scope(tag, top) : position_in_scope(tag, extra, top);
    }
    pop_to(at);
  }

  // Start tags dropped past the depth limit, whose end tags are dropped with them.
  void drop_start(std::uint32_t tag) { ++dropped_[tag]; }
  bool drops_end(std::uint32_t tag) {
    if (dropped_[tag] == 0) return false;
    --dropped_[tag];
    return true;
  }

private:
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };

  static std::uint16_t flags_of(std::string_view n) {
    std::uint16_t f = 0;
    if (one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                   "track", "wbr", "keygen", "basefont", "bgsound", "frame", "html", "head", "body", "frameset",
                   "caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th"}))
      f |= kNotCounted;
    if (one_of(n, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
                   "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dialog", "dir", "div",
                   "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
                   "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
                   "input", "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed",
                   "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "search",
                   "section", "select", "source", "style", "summary", "table", "tbody", "td", "template", "textarea",
                   "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms",
                   "mtext", "annotation-xml", "foreignobject", "desc"}))
      f |= kSpecial;
    // Foreign elements that bound a scope are counted as boundaries wherever they stand:
    // a scope found too short only keeps elements open.
    if (one_of(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo", "mn",
                   "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"}))
      f |= kScopeBoundary | kListBoundary | kButtonBoundary;
    if (one_of(n, {"ol", "ul"})) f |= kListBoundary;
    if (n == "button") f |= kButtonBoundary;
    if (one_of(n, {"html", "table", "template"})) f |= kTableBoundary;
    if (one_of(n, {"h1", "h2", "h3", "h4", "h5", "h6"})) f |= kHeading | kClosesParagraph;
    if (one_of(n, {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"})) f |= kImpliedEnd;
    if (one_of(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                   "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol",
                   "p", "search", "section", "summary", "ul", "pre", "listing", "form", "li", "dd", "dt"}))
      f |= kClosesParagraph;
    if (one_of(n, {"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir", "div",
                   "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu",
                   "nav", "ol", "pre", "search", "section", "summary", "ul", "applet", "marquee", "object", "table",
                   "template", "li", "dd", "dt", "p", "form"}))
      f |= kClosedInScope;
    if (one_of(n, {"svg", "math"})) f |= kForeignRoot;
    return f;
  }

  void push(std::uint32_t tag) {
    stack_.push_back(tag);
    ++open_[tag];
    if (is(tag, kForeignRoot)) ++foreign_;
  }
  void pop_to(std::size_t depth) {
    while (stack_.size() > depth) {
      const std::uint32_t tag = stack_.back();
      stack_.pop_back();
      --open_[tag];
      if (is(tag, kForeignRoot)) --foreign_;
    }
  }

  // Where `tag` stands when it is in the scope bounded by kScopeBoundary and `extra`,
  // else `top`. Searched only below `top`.
  std::size_t position_in_scope(std::uint32_t tag, std::uint16_t extra, std::size_t top) const {
    if (tag == kNone || open_[tag] == 0) return top;
    for (std::size_t i = top; i > 0; --i) {
      if (stack_[i - 1] == tag) return i - 1;
      if (is(stack_[i - 1], kScopeBoundary | extra)) break;
    }
    return top;
  }
  std::size_t position_in_table_scope(std::uint32_t tag, std::size_t top) const {
    for (std::size_t i = top; i > 0; --i) {
      if (stack_[i - 1] == tag) return i - 1;
      if (is(stack_[i - 1], kTableBoundary)) break;
    }
    return top;
  }
  // The parser's search for an end tag without its own rule (and the formatting elements'
  // search when nothing special stands above them): the nearest open `tag`, unless a
  // special element comes first.
  std::size_t position_before_special(std::uint32_t tag, std::size_t top) const {
    if (open_[tag] == 0) return top;
    for (std::size_t i = top; i > 0; --i) {
      if (stack_[i - 1] == tag) return i - 1;
      if (is(stack_[i - 1], kSpecial)) break;
    }
    return top;
  }
  // li (or dd and dt) closes the nearest open one unless a special element other than
  // address, div and p stands above it.
  std::size_t closed_item(std::uint32_t a, std::uint32_t b) const {
    const std::size_t top = stack_.size();
    if (open_[a] == 0 && open_[b] == 0) return top;
    for (std::size_t i = top; i > 0; --i) {
      const std::uint32_t t = stack_[i - 1];
      if (t == a || t == b) return i - 1;
      if (is(t, kSpecial) && t != address_ && t != div_ && t != p_) break;
    }
    return top;
  }

  std::map<std::string, std::uint32_t, Less> ids_;
  std::vector<std::uint16_t> flags_;
  std::vector<std::uint32_t> open_;     // entries on the stack, by name
  std::vector<std::uint32_t> dropped_;  // start tags dropped and not yet ended, by name
  std::vector<std::uint32_t> stack_;
  std::size_t foreign_ = 0;
  bool form_open_ = false;

public:
  // Names the rules refer to.
  const std::uint32_t p_ = id("p"), li_ = id("li"), dd_ = id("dd"), dt_ = id("dt"), option_ = id("option"),
                      optgroup_ = id("optgroup"), button_ = id("button"), a_ = id("a"), nobr_ = id("nobr"),
                      rb_ = id("rb"), rtc_ = id("rtc"), rp_ = id("rp"), rt_ = id("rt"), ruby_ = id("ruby"),
                      form_ = id("form"), table_ = id("table"), address_ = id("address"), div_ = id("div");
};

}  // namespace

// What the parser may build is bounded before it runs, in one pass over the tags:
// - Gumbo's tree construction scans the stack of open elements for many tags, so its time
//   grows with the square of the nesting depth, and a page of a million nested tags would
//   keep a fetch busy for hours. Start tags that would nest deeper than the limit (and
//   their end tags) are dropped, keeping their text; browsers cap the depth too. The depth
//   is followed as OpenElements describes.
// - Formatting elements left open are bounded as OpenFormatting describes.
// A stop is noticed every few thousand tags.
namespace {

// What the pass asks of a tag name, worked out once per distinct name: a page repeats a few
// dozen names, and matching each against the lists took a hundred comparisons a tag.
struct TagKind {
  bool formatting = false;
  bool keeps_formatting_closed = false;
  bool raw_text = false;
};

class TagKinds {
public:
  const TagKind& of(std::uint32_t id, std::string_view name) {
    if (id >= known_.size()) {
      known_.resize(id + 1);
      kinds_.resize(id + 1);
    }
    if (!known_[id]) {
      kinds_[id] = TagKind{formatting_element(name), keeps_formatting_closed(name), raw_text_element(name)};
      known_[id] = true;
    }
    return kinds_[id];
  }

private:
  std::vector<bool> known_;
  std::vector<TagKind> kinds_;
};

}  // namespace

BoundedMarkup bound_markup(std::string_view in, std::size_t depth_limit, const CancelToken* cancel) {
  BoundedMarkup result;
  TagKinds kinds;
  std::string& out = result.text;
  out.reserve(in.size());
  OpenFormatting formatting(in.size());
  OpenElements open;
  std::size_t tags = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const std::size_t lt = in.find('<', i);
    const std::size_t text_end = lt == std::string_view::npos ? n : lt;
    if (text_end > i) {
      formatting.before_reopening(out);
      out.append(in.substr(i, text_end - i));
    }
    if (lt == std::string_view::npos) break;
    i = lt;
    if (++tags % 4096 == 0) stop_if_cancelled(cancel);
    if (in.substr(i, 4) == "<!--") {
      // "<!-->" and "<!--->" are whole comments, and "--!>" ends one too, as in the parser.
      std::size_t stop = n;
      if (in.substr(i + 4, 1) == ">") {
        stop = i + 5;
      } else if (in.substr(i + 4, 2) == "->") {
        stop = i + 6;
      } else {
        const std::size_t dashes = in.find("--", i + 4);
        for (std::size_t at = dashes; at != std::string_view::npos; at = in.find("--", at + 1)) {
          if (in.substr(at + 2, 1) == ">") {
            stop = at + 3;
            break;
          }
          if (in.substr(at + 2, 2) == "!>") {
            stop = at + 4;
            break;
          }
        }
      }
      out.append(in.substr(i, stop - i));
      i = stop;
      continue;
    }
    const bool closing = i + 1 < n && in[i + 1] == '/';
    const std::size_t name_at = i + (closing ? 2 : 1);
    if (name_at >= n || !letter(in[name_at])) {
      formatting.before_reopening(out);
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

    const std::uint32_t id = open.id(name);
    const TagKind& kind = kinds.of(id, name);
    if (closing) {
      formatting.block_boundary();
      if (kind.formatting && formatting.drops_end_tag(name)) continue;
      if (open.drops_end(id)) continue;
      open.end(id);
      if (kind.formatting) formatting.close(name);
      out.append(tag);
      continue;
    }
    if (kind.keeps_formatting_closed) formatting.block_boundary();
    else formatting.before_reopening(out);
    if (kind.raw_text) {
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
    // A self-closing tag closes only foreign elements (svg, math and what they hold).
    const bool nests = open.foreign() || open.is(id, OpenElements::kForeignRoot)
                           ? !self_closing
                           : !open.is(id, OpenElements::kNotCounted) && !open.ignores_start(id);
    const std::size_t depth_before = nests ? open.depth_before_start(id) : 0;
    if (nests && depth_before >= depth_limit) {
      open.drop_start(id);
      continue;
    }
    if (kind.formatting && !formatting.open(name, tag)) {
      // Not on the stack either: its end tag is dropped with it.
      continue;
    }
    if (nests) open.start(id, depth_before);
    out.append(tag);
  }
  result.flattened = formatting.flattened();
  return result;
}

}  // namespace bv::web_tools::html
