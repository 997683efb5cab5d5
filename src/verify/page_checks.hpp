#pragma once
// Text-level checks of a page's HTML (regular expressions over the markup, not an HTML
// parser), and the pattern table the smoke test's asset probe shares.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace bv::web_verify {

struct SmokeCheck {
  std::string name;
  bool passed = false;
  std::string detail;

  Json to_json() const;
};

// The fixed patterns, compiled once per process: title, non-visible blocks, tags,
// assets (capture 1 is the attribute value) and form controls.
enum Pattern { kTitle = 0, kHiddenBlocks = 1, kTags = 2, kAssets = 3, kFormControls = 4 };
const regex::PatternTable& patterns();

// The page's visible words: script, style, noscript and template blocks and then every
// tag replaced by a space, white space collapsed to single spaces, no spaces at the ends.
std::string visible_text(std::string_view html);
// The first title element's text, trimmed, at most 200 characters; empty when none.
std::string title_of(std::string_view html);
// "Page is not blank", "No error overlay", "Form controls have labels", then one
// `Shows "{}"` check per expected text, in the given order. Never fails.
std::vector<SmokeCheck> inspect_html(std::string_view html, const std::vector<std::string>& expected);

}  // namespace bv::web_verify
