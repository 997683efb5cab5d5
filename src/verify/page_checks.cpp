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
  for (char32_t c : utf8::decode(text)) {
    if (text::is_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    utf8::append(out, c);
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
  const std::u32string chars = utf8::decode(visible);

  std::size_t alnum = 0;
  for (char32_t c : chars)
    if (text::is_alphanumeric(c)) ++alnum;
  checks.push_back({"Page is not blank", alnum > 2, std::to_string(chars.size()) + " visible characters"});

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
