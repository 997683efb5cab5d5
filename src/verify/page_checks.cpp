#include "verify/page_checks.hpp"

#include <re2/re2.h>
#include <string.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::web_verify {

namespace {

constexpr std::size_t kTitleChars = 200;

// The error screens of common development servers and frameworks, in the order searched.
constexpr std::string_view kOverlayMarkers[] = {
    "vite-error-overlay",
    "Unhandled Runtime Error",
    "Internal Server Error",
    "Cannot GET /",
    "Application error: a client-side exception",
    "webpack-dev-server-client-overlay",
    "Failed to compile",
    "ReferenceError",
    "SyntaxError",
    "Traceback (most recent call last)",
};

// What makes an input tag count as labelled (searched in the lower-cased tag).
constexpr std::string_view kLabelMarkers[] = {"type=\"hidden\"", "aria-label", "id=", "placeholder"};

// Walks UTF-8 text one character at a time without decoding it all up front (pages are
// large): the character, and its bytes; an ill-formed byte reads as U+FFFD.
struct Chars {
  std::string_view text;
  std::size_t at = 0;

  bool next(char32_t& c, std::string_view& bytes) {
    if (at >= text.size()) return false;
    const auto b0 = static_cast<unsigned char>(text[at]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len > 1 && at + len <= text.size()) {
      std::string_view piece = text.substr(at, len);
      if (utf8::is_valid(piece)) {
        c = utf8::decode(piece)[0];
        bytes = piece;
        at += len;
        return true;
      }
    } else if (len == 1) {
      c = b0;
      bytes = text.substr(at, 1);
      ++at;
      return true;
    }
    c = 0xFFFD;
    bytes = "\uFFFD";
    ++at;
    return true;
  }
};

}  // namespace

Json SmokeCheck::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["passed"] = passed;
  j["detail"] = detail;
  return j;
}

const regex::PatternTable& patterns() {
  // bv::regex keeps \b ASCII, so the boundary after a form control's tag name is spelt
  // out: the next character is not a (Unicode) word character, or the tag ends there.
  static const regex::PatternTable table(
      "page check pattern failed to compile",
      {
          R"((?is)<title[^>]*>(.*?)</title>)",
          R"((?is)<(script|style|noscript|template)[^>]*>.*?</(script|style|noscript|template)>)",
          R"((?s)<[^>]+>)",
          R"((?i)<(?:script|link)[^>]+(?:src|href)=["']([^"'#]+)["'])",
          R"((?i)<(?:button|input|select|textarea|a)(?:[^\w>][^>]*)?>)",
      });
  return table;
}

namespace {

// Collapses white space into single spaces as text is appended, dropping it at both ends,
// and counts the characters kept (spaces included) and the letters and digits among them.
class Collapser {
public:
  explicit Collapser(std::size_t reserve) { out_.reserve(reserve); }

  void space() { pending_space_ = !out_.empty(); }

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (ascii_space(b)) {
          space();
          ++i;
          continue;
        }
        // A run of ASCII without white space is appended whole.
        std::size_t j = i;
        std::size_t alnum = 0;
        for (; j < s.size(); ++j) {
          const auto c = static_cast<unsigned char>(s[j]);
          if (c >= 0x80 || ascii_space(c)) break;
          alnum += ascii_alnum(c);
        }
        open_word();
        out_.append(s.data() + i, j - i);
        chars_ += j - i;
        alnum_ += alnum;
        i = j;
        continue;
      }
      Chars one{s, i};
      char32_t c;
      std::string_view bytes;
      one.next(c, bytes);
      i = one.at;
      if (text::is_whitespace(c)) {
        space();
        continue;
      }
      open_word();
      out_.append(bytes);
      ++chars_;
      alnum_ += text::is_alphanumeric(c);
    }
  }

  std::size_t chars() const { return chars_; }
  std::size_t alnum() const { return alnum_; }
  std::string take() && { return std::move(out_); }

private:
  static bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
  static bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

  void open_word() {
    if (pending_space_) {
      out_ += ' ';
      ++chars_;
    }
    pending_space_ = false;
  }

  std::string out_;
  bool pending_space_ = false;
  std::size_t chars_ = 0;
  std::size_t alnum_ = 0;
};

// The scans below read the markup byte by byte where the patterns read characters. They
// agree on well-formed UTF-8 only, and only where no U+017F occurs: RE2 matches some
// ill-formed sequences as characters and, under (?i), takes U+017F for an 's'. Any other
// page goes through the patterns themselves.
bool plain_page(std::string_view html) {
  return utf8::is_valid(html) && !memmem(html.data(), html.size(), "\xC5\xBF", 2);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `html` holds `word` (lower-case ASCII) at `at`, in any ASCII case.
bool word_at(std::string_view html, std::size_t at, std::string_view word) {
  if (at + word.size() > html.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(html[at + i]) != word[i]) return false;
  return true;
}

// The length of the hidden block name at `at`, 0 when none starts there.
std::size_t hidden_name_at(std::string_view html, std::size_t at) {
  for (std::string_view name : {"script", "style", "noscript", "template"})
    if (word_at(html, at, name)) return name.size();
  return 0;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The next match of kHiddenBlocks at or after `from`. When an opening has no '>' or no
// closing after it, no later opening has one either: there is no further match.
std::optional<Span> next_hidden(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find('<', from); at != std::string_view::npos; at = html.find('<', at + 1)) {
    const std::size_t name = hidden_name_at(html, at + 1);
    if (name == 0) continue;
    const std::size_t gt = html.find('>', at + 1 + name);
    if (gt == std::string_view::npos) return std::nullopt;
    for (std::size_t close = html.find("</", gt + 1); close != std::string_view::npos; close = html.find("</", close + 2)) {
      const std::size_t n = hidden_name_at(html, close + 2);
      if (n != 0 && close + 2 + n < html.size() && html[close + 2 + n] == '>') return Span{at, close + 3 + n};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// visible_text's two replacements and the collapse in one pass over a plain page: the
// hidden blocks as kHiddenBlocks finds them in the page, and between them the tags as
// kTags finds them once each block is a space (so a tag may run across a block).
void collapse_visible(std::string_view html, Collapser& out) {
  const std::size_t n = html.size();
  std::optional<Span> hidden = next_hidden(html, 0);
  auto limit = [&] { return hidden ? hidden->begin : n; };
  bool tags_left = true;
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t lim = limit();
    if (pos == lim) {
      out.space();
      pos = hidden->end;
      hidden = next_hidden(html, pos);
      continue;
    }
    const std::size_t lt = tags_left ? html.substr(0, lim).find('<', pos) : std::string_view::npos;
    if (lt == std::string_view::npos) {
      out.text(html.substr(pos, lim - pos));
      pos = lim;
      continue;
    }
    out.text(html.substr(pos, lt - pos));
    // A tag: '<', at least one character other than '>', then the first '>'.
    if (lt + 1 < lim && html[lt + 1] == '>') {
      out.text("<");
      pos = lt + 1;
      continue;
    }
    const std::optional<Span> before = hidden;
    std::size_t gt = std::string_view::npos;
    for (std::size_t from = lt + 1;;) {
      lim = limit();
      gt = html.substr(0, lim).find('>', from);
      if (gt != std::string_view::npos || lim == n) break;
      from = hidden->end;
      hidden = next_hidden(html, from);
    }
    if (gt == std::string_view::npos) {
      // No '>' outside the blocks from here on: no further tag.
      hidden = before;
      tags_left = false;
      pos = lt;
      continue;
    }
    out.space();
    pos = gt + 1;
  }
}

// What kHiddenBlocks and kTags leave of the page, collapsed, for pages the scans above
// cannot read.
void collapse_visible_by_patterns(std::string_view html, Collapser& out) {
  const auto& p = patterns();
  std::string text = p[kHiddenBlocks].replaced(html, " ");
  p[kTags].replace_all(text, " ");
  out.text(text);
}

bool ascii_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// Calls `fn` with each match of kFormControls in a plain page, as for_each would.
template <class Fn>
void each_form_control(std::string_view html, Fn fn) {
  const auto& engine = patterns()[kFormControls].engine();
  const std::size_t n = html.size();
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at)) {
    std::size_t name = 0;
    for (std::string_view candidate : {"button", "input", "select", "textarea", "a"})
      if (word_at(html, at + 1, candidate)) {
        name = candidate.size();
        break;
      }
    const std::size_t after = at + 1 + name;
    if (name == 0 || after >= n) {
      ++at;
      continue;
    }
    const auto next = static_cast<unsigned char>(html[after]);
    std::size_t end;
    if (next == '>') {
      end = after + 1;
    } else if (next < 0x80) {
      if (ascii_word_char(next)) {
        ++at;
        continue;
      }
      const std::size_t gt = html.find('>', after + 1);
      if (gt == std::string_view::npos) return;  // every match ends at a '>'
      end = gt + 1;
    } else {
      // Whether a non-ASCII character is a word character is the pattern's to say.
      re2::StringPiece whole;
      if (!engine.Match(re2::StringPiece(html.data(), n), at, n, RE2::ANCHOR_START, &whole, 1)) {
        ++at;
        continue;
      }
      end = at + whole.size();
    }
    fn(html.substr(at, end - at));
    at = end;
  }
}

}  // namespace

std::string visible_text(std::string_view html) {
  Collapser out(html.size() / 2);
  if (plain_page(html))
    collapse_visible(html, out);
  else
    collapse_visible_by_patterns(html, out);
  return std::move(out).take();
}

std::string title_of(std::string_view html) {
  auto m = patterns()[kTitle].find(html);
  if (!m) return {};
  return std::string(utf8::take_chars(text::trim(m->group(1)), kTitleChars));
}

std::vector<SmokeCheck> inspect_html(std::string_view html, const std::vector<std::string>& expected) {
  std::vector<SmokeCheck> checks;
  const bool plain = plain_page(html);
  Collapser collapser(html.size() / 2);
  if (plain)
    collapse_visible(html, collapser);
  else
    collapse_visible_by_patterns(html, collapser);
  checks.push_back({"Page is not blank", collapser.alnum() > 2, std::to_string(collapser.chars()) + " visible characters"});
  const std::string visible = std::move(collapser).take();

  SmokeCheck overlay{"No error overlay", true, ""};
  for (auto marker : kOverlayMarkers)
    if (memmem(html.data(), html.size(), marker.data(), marker.size())) {
      overlay.passed = false;
      overlay.detail = "found \"" + std::string(marker) + "\"";
      break;
    }
  checks.push_back(overlay);

  std::size_t unlabeled = 0;
  auto check_control = [&](std::string_view control) {
    // Only an input's tag can lower-case to "<input".
    if (!word_at(control, 1, "input")) return;
    const std::string tag = text::to_lower(control);
    for (auto marker : kLabelMarkers)
      if (tag.find(marker) != std::string::npos) return;
    ++unlabeled;
  };
  if (plain)
    each_form_control(html, check_control);
  else
    patterns()[kFormControls].for_each(html, [&](const regex::Match& m) { check_control(m.group(0)); });
  checks.push_back({"Form controls have labels", unlabeled == 0,
                    unlabeled == 0 ? std::string() : std::to_string(unlabeled) + " unlabeled input(s)"});

  if (!expected.empty()) {
    const std::string lower = text::to_lower(visible);
    for (const auto& want : expected)
      checks.push_back({"Shows \"" + want + "\"", lower.find(text::to_lower(want)) != std::string::npos, ""});
  }
  return checks;
}

}  // namespace bv::web_verify
