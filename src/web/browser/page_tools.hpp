#pragma once
// The page tools the agent runs in the browser panel: the programs that wrap the
// embedded script (src/web/browser/page_tools.js), the decoding of their answers, the
// guard on text the agent wants to type, and the page as the model reads it. Pure
// functions; the evaluation itself is BrowserState::eval_json.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace bv::browser {

// The script world the tools run in: the page's own scripts cannot reach into it, so
// they cannot replace what the tools call (JSON.stringify, click, the value setters).
inline constexpr const char* kToolsWorld = "bvz-page-tools";

inline constexpr std::string_view kDidNotRun =
    "The page did not run the browser tool (it may still be loading or blocks scripts)";
inline constexpr std::string_view kUnexpectedResult = "Unexpected browser tool result";
inline constexpr std::string_view kTextTooLong = "Text to type is too long (max 5,000 characters)";
inline constexpr std::string_view kLooksSecret = "Blocked: the text looks like a secret (API key, token or password)";
inline constexpr std::string_view kCardNumber = "Blocked: the agent never enters payment card numbers";
inline constexpr std::string_view kClickNeedsTarget = "browser_click needs a target ref, selector or visible text";
inline constexpr std::string_view kTypeNeedsTarget = "browser_type needs a target ref, selector or field label";
inline constexpr std::string_view kTruncatedMarker = "[…truncated]";
inline constexpr std::string_view kNotLoaded = "The page did not load in time: ";
inline constexpr std::size_t kMaxTypedBytes = 5000;
inline constexpr std::size_t kMaxTargetBytes = 500;
inline constexpr std::size_t kModelTextChars = 12000;

// The script's text, embedded at build time.
std::string_view page_tools_script();

// The JSON string literal of `text` (invalid UTF-8 replaced), with U+2028 and U+2029
// escaped too so the literal is valid in any script.
std::string js_string(std::string_view text);

// The evaluated programs. Each first checks that the page is still at `origin` (the
// origin the user allowed) and otherwise answers that the page moved, so nothing is
// read or operated on a site that was not allowed; on the blank page a panel shows before
// its first page arrives, it answers that the page has not loaded.
std::string read_script(std::string_view origin);
std::string click_script(std::string_view origin, std::string_view target);
std::string type_script(std::string_view origin, std::string_view target, std::string_view text, bool submit);
std::string scroll_script(std::string_view origin, std::string_view direction);

// The tool's answer as the shell hands it over: the JSON text the tool returned, or
// nothing when the program did not run or returned nothing. Throws bv::Error with the
// "did not run" sentence, "Unexpected browser tool result", the tool's own error, or
// "The page did not load in time: {address}" with the address the panel was asked for.
Json decode_result(const std::optional<std::string>& text, std::string_view address = {});

// Refuses what the agent must not type: over 5,000 bytes, anything the redactor would
// change, a payment card number. Throws bv::Error with the sentence.
void check_typed_text(std::string_view text);

// The read tool's answer as the model reads it: the page framed as untrusted content,
// then its elements with their references.
std::string format_page_for_model(const Json& page);

// The element's label in the element list: its role, else tag[type], else its tag.
std::string element_label(const Json& element);

}  // namespace bv::browser
