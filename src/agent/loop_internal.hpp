#pragma once
// The state of one agent run, shared by the loop (loop.cpp), the observation actions
// (actions.cpp) and the endings (proposals.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/decision.hpp"
#include "agent/loop.hpp"
#include "agent/step_window.hpp"
#include "core/error.hpp"
#include "models/stream.hpp"

namespace bv::agent::detail {

struct Run {
  const RunInput& in;
  AgentApp* app;
  edits::EditStore& edits;
  permissions::CommandStore& commands;
  const Reporter& reporter;
  const AgentServices& svc;
  const CancelToken* stop;

  std::string transcript;
  // What a step may shorten of the transcript to fit the model's window.
  TranscriptParts parts;
  std::vector<ToolEvent> events;
  std::optional<std::string> report_slot;
  // Paths whose read_file succeeded: only these count as read before a proposal.
  std::vector<std::string> files_read;

  bool has_workspace() const { return !in.workspace.empty(); }

  // Ends the run at once when the user stopped it: nothing after a stop is sent or stored.
  void check_stop() const {
    if (cancel::requested(stop)) throw model::StreamCancelled();
  }
  // agent::progress: sent, never added to the events. Never throws (it also runs inside
  // the stream's callbacks); after a stop nothing is sent.
  void progress(std::string_view action, std::string_view path, std::string_view result) const {
    if (cancel::requested(stop)) return;
    if (reporter) reporter(ToolEvent{std::string(action), std::string(path), std::string(result)});
  }
  // An observation's event: added to the events and sent.
  void observed(std::string_view action, std::string_view path, std::string_view result) {
    check_stop();
    events.push_back(ToolEvent{std::string(action), std::string(path), std::string(result)});
    if (reporter) reporter(events.back());
  }
  // Appends an observation's block: `before`, the output (which a step may shorten), `after`.
  void append_output(std::string_view before, std::string_view output, std::string_view after) {
    transcript += before;
    parts.outputs.push_back(Span{transcript.size(), output.size()});
    transcript += output;
    transcript += after;
  }
  void check_limit() const {
    if (transcript.size() > svc.limits.transcript_bytes) throw Error(std::string(kContextLimit));
  }
  TaskResult result(std::string answer) const {
    TaskResult r;
    r.answer = std::move(answer);
    r.events = events;
    r.report = report_slot;
    return r;
  }
};

// The first transcript of a run with the stretches of it a step may shorten.
struct FirstMessage {
  std::string text;
  std::vector<Span> extras;
};
FirstMessage first_message(const RunInput& input, AgentApp* app, const Reporter& report,
                           const AgentServices& services, const CancelToken* stop);

// The text up to the first line feed (a carriage return before it removed), cut to
// its first 200 characters.
std::string first_line(std::string_view output);

// The decision's path, which must be text.
std::string text_path(const Decision& d);

// "Tool error: {}".
inline std::string tool_error(std::string_view sentence) { return "Tool error: " + std::string(sentence); }

// Runs one observation action, appending its block. Returns
// false when the action is not an observation.
bool observe(Run& run, const Decision& d);

// The decisions that end a run. Returns nothing when the action is not one of them.
std::optional<TaskResult> finish_with(Run& run, const Decision& d);

}  // namespace bv::agent::detail
