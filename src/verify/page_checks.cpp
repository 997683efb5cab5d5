#include "verify/page_checks.hpp"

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

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return text::is_whitespace(c);
}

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

std::string visible_text(std::string_view html) {
  const auto& p = patterns();
  std::string text = p[kHiddenBlocks].replaced(html, " ");
  p[kTags].replace_all(text, " ");
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  Chars chars{text};
  char32_t c;
  std::string_view bytes;
  while (chars.next(c, bytes)) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(bytes);
  }
  return out;
}

std::string title_of(std::string_view html) {
  auto m = patterns()[kTitle].find(html);
  if (!m) return {};
  return std::string(utf8::take_chars(text::trim(m->group(1)), kTitleChars));
}

std::vector<SmokeCheck> inspect_html(std::string_view html, const std::vector<std::string>& expected) {
  std::vector<SmokeCheck> checks;
  const std::string visible = visible_text(html);

  std::size_t count = 0, alnum = 0;
  Chars chars{visible};
  char32_t c;
  std::string_view bytes;
  while (chars.next(c, bytes)) {
    ++count;
    const bool ascii_alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (c < 0x80 ? ascii_alnum : text::is_alphanumeric(c)) ++alnum;
  }
  checks.push_back({"Page is not blank", alnum > 2, std::to_string(count) + " visible characters"});

  SmokeCheck overlay{"No error overlay", true, ""};
  for (auto marker : kOverlayMarkers)
    if (html.find(marker) != std::string_view::npos) {
      overlay.passed = false;
      overlay.detail = "found \"" + std::string(marker) + "\"";
      break;
    }
  checks.push_back(overlay);

  std::size_t unlabeled = 0;
  patterns()[kFormControls].for_each(html, [&](const regex::Match& m) {
    std::string tag = text::to_lower(m.group(0));
    if (tag.rfind("<input", 0) != 0) return;
    for (auto marker : kLabelMarkers)
      if (tag.find(marker) != std::string::npos) return;
    ++unlabeled;
  });
  checks.push_back({"Form controls have labels", unlabeled == 0,
                    unlabeled == 0 ? std::string() : std::to_string(unlabeled) + " unlabeled input(s)"});

  const std::string lower = text::to_lower(visible);
  for (const auto& want : expected)
    checks.push_back({"Shows \"" + want + "\"", lower.find(text::to_lower(want)) != std::string::npos, ""});
  return checks;
}

}  // namespace bv::web_verify
