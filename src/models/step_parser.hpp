#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading one streamed agent step: the chat endpoint's reply lines, one JSON object each.
namespace bv::model {

struct StepOutput {
  std::string content;                   // all content pieces, untrimmed
  std::optional<std::string> tool_call;  // decision JSON of the first offered call
  bool streamed = false;                 // the content already went out as deltas
  // The server stopped the reply at the window or the reply limit; a streamed answer then
  // ends with window::kCutOffNotice, which went out as its last delta.
  bool cut_off = false;
};

using DeltaFn = std::function<void(std::string_view)>;

// True when the text, leading white space removed, starts like an action written as
// text: "{", "```json", "```\n{", or is exactly "```".
bool looks_like_action(std::string_view text);

// One parser per step: feed() every line in arrival order (including a last line
// without a line feed), then finish() once. Plain answers are forwarded to the
// delta callback as they arrive; a reply that starts like an action is held back.
class StepParser {
public:
  // Throws bv::Error with the JSON reader's message for a line that is not JSON, with
  // the server's text for a line whose "error" member is a string, or with
  // reply_too_long() once the content would pass kReplyLimit.
  void feed(std::string_view line, const std::vector<std::string>& offered, const DeltaFn& on_delta);
  StepOutput finish(const DeltaFn& on_delta) &&;

private:
  enum class State { Undecided, Streaming, Suppressed };
  void take_text(std::string_view piece, const DeltaFn& on_delta);

  std::string content_;
  std::optional<std::string> tool_call_;
  State state_ = State::Undecided;
  std::size_t lead_ = 0;  // bytes of leading white space already skipped in content_
  bool cut_off_ = false;
};

}  // namespace bv::model
