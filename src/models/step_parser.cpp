/*
 * Turns the reply lines of one agent step into a StepOutput while deciding whether its text may be
 * shown as it arrives. Each line is read as JSON; errors are thrown, the first offered tool call
 * is kept, and content goes to take_text. There the state leaves Undecided once, for Streaming or
 * Suppressed, and never changes again. A reply that ends before that decision is settled in
 * finish, which also empties the parser.
 */
#include "models/step_parser.hpp"

#include <algorithm>

#include "core/json_reader.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "models/model.hpp"
#include "models/window.hpp"

namespace bv::model {

namespace {

using json_reader::Value;

// Characters a held-back text may have before the parser decides.
constexpr std::size_t kHoldBack = 7;

// Null for a value that is not an object as well as for an absent key, so callers need no type
// check first. The pointer refers into the given object and is good only while that lives.
const Value* find_member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Decision JSON of a tool call: its arguments when they are an object, the function
// name as "action"; sorted keys, compact.
std::string decision_json(const Value& call, const std::string& name) {
  Value decision = Value::object();
  if (const Value* function = find_member(call, "function"))
    if (const Value* args = find_member(*function, "arguments"); args && args->is_object()) decision = *args;
  // Set after the arguments are copied, so the function name wins over an "action" among them. A
  // call of "open" with {"path":"a"} gives {"action":"open","path":"a"}.
  decision["action"] = name;
  return json_reader::dump(decision);
}

// More than n characters in the text? Stops counting early.
bool longer_than(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a character of three
  // bytes counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80 && ++count > n) return true;
  return false;
}

}  // namespace

bool looks_like_action(std::string_view text) {
  std::string_view t = text::trim_start(text);
  if (t.empty()) return false;
  if (t.front() == '{') return true;
  if (t.rfind("```", 0) != 0) return false;
  std::string_view rest = t.substr(3);
  // "```json" and "```\n{" pass, while "```python" fails and is treated as plain text.
  return rest.empty() || rest.rfind("json", 0) == 0 || rest.rfind("\n{", 0) == 0;
}

void StepParser::feed(std::string_view line, const std::vector<std::string>& offered, const DeltaFn& on_delta) {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return;
  Value value;
  try {
    value = json_reader::read(trimmed);
  } catch (const json_reader::ReadError& e) {
    throw Error(e.what());
  }
  if (const Value* error = find_member(value, "error"); error && error->is_string())
    throw Error(error->get<std::string>());
  if (const Value* reason = find_member(value, "done_reason");
      reason && reason->is_string() && reason->get_ref<const std::string&>() == window::kLengthReason)
    cut_off_ = true;

  const Value* message = find_member(value, "message");
  if (!message) return;

  // Once a call is kept, later lines cannot replace it. Calls without a string name or with a name
  // not offered are passed over, so a valid call after them still counts.
  if (!tool_call_) {
    if (const Value* calls = find_member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : *calls) {
        const Value* function = find_member(call, "function");
        const Value* name = function ? find_member(*function, "name") : nullptr;
        if (!name || !name->is_string()) continue;
        const auto& text = name->get_ref<const std::string&>();
        if (std::find(offered.begin(), offered.end(), text) == offered.end()) continue;
        tool_call_ = decision_json(call, text);
        break;
      }
    }
  }

  if (const Value* content = find_member(*message, "content"); content && content->is_string()) {
    const auto& piece = content->get_ref<const std::string&>();
    if (!piece.empty()) take_text(piece, on_delta);
  }
}

void StepParser::take_text(std::string_view piece, const DeltaFn& on_delta) {
  // Also while held back: an action written as text is kept whole until the end.
  if (piece.size() > kReplyLimit - content_.size()) throw Error(reply_too_long());
  content_.append(piece);
  switch (state_) {
    case State::Suppressed:
      return;
    case State::Streaming:
      if (on_delta) on_delta(piece);
      return;
    case State::Undecided:
      break;
  }
  // Leading white space is skipped once; pieces are whole characters.
  std::string_view rest = std::string_view(content_).substr(lead_);
  std::string_view after = text::trim_start(rest);
  lead_ += rest.size() - after.size();
  // Waits for an eighth character or a line feed. "Done." has five characters, so it stays
  // undecided and is sent by finish if nothing follows.
  if (!longer_than(after, kHoldBack) && after.find('\n') == std::string_view::npos) return;
  if (looks_like_action(after)) {
    state_ = State::Suppressed;
    return;
  }
  state_ = State::Streaming;
  // The first delta is everything gathered so far, including leading white space; from then on
  // each piece goes out alone, so the deltas joined together equal the content.
  if (on_delta) on_delta(content_);
}

StepOutput StepParser::finish(const DeltaFn& on_delta) && {
  StepOutput out;
  // A short reply is sent here in one delta, unless it is blank or looks like an action. With a
  // tool call present, undecided text is not sent and streamed stays false.
  if (state_ == State::Undecided && !tool_call_) {
    if (!text::trim(content_).empty() && !looks_like_action(content_)) {
      if (on_delta) on_delta(content_);
      out.streamed = true;
    }
  } else {
    out.streamed = state_ == State::Streaming;
  }
  out.cut_off = cut_off_;
  // A reply that was held back gets no notice, since the added words would end up inside the
  // action text; its cut_off flag alone tells the caller.
  if (cut_off_ && out.streamed) {
    content_ += window::kCutOffNotice;
    if (on_delta) on_delta(window::kCutOffNotice);
  }
  out.content = std::move(content_);
  out.tool_call = std::move(tool_call_);
  return out;
}

}  // namespace bv::model
