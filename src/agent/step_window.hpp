#pragma once
// What one agent step sends of its transcript. The transcript keeps everything the run
// observed (its byte limit still ends a run); a step sends it fitted to the model's window:
// the task and the newest observation stay whole, older observations are shortened first,
// oldest first, each cut marked with how much was left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv::agent {

// A stretch of the transcript: `size` bytes from `offset`.
struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The parts of a transcript a step may shorten.
struct TranscriptParts {
  std::vector<Span> outputs;  // tool outputs, in the order they were appended
  std::vector<Span> extras;   // the first message's saved-memory notes and index hints
};

// The line that stands where part of a tool output was left out.
std::string output_cut_mark(std::size_t bytes_left_out);

// The transcript within `max_bytes`: the outputs before the newest are cut from their
// end first, oldest first, then the first message's extras, then the newest output; a
// cut keeps the head and ends with its mark. Everything else (the task, the frames and
// the prompts' own lines) stays. Throws bv::Error when even that does not fit.
std::string fit_transcript(std::string_view transcript, const TranscriptParts& parts, std::size_t max_bytes);

// "The task and the instructions alone fill the model's context window ..."
inline constexpr std::string_view kTaskTooLong =
    "The task and the agent's instructions do not fit this model's context window with room for a reply. Shorten "
    "the task, or give the model a larger context window in Settings \u203a Models.";

}  // namespace bv::agent
