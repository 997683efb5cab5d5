#pragma once
// The agent's two streamed calls of the local model server's chat endpoint: one
// agent step (tools offered, lines fed to the step parser) and a plain streamed
// answer handed out chunk by chunk.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/step_parser.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "models/model.hpp"

namespace bv::model {

// Bytes of one unfinished reply line that may wait for its line feed.
inline constexpr std::size_t kStreamLineLimit = 1'000'000;
inline constexpr std::string_view kLineTooLong = "Ollama stream line exceeded limit";
inline constexpr std::string_view kIncomplete = "Ollama stream ended with an incomplete response";

// Thrown when the call's cancel token (or the dispatcher's) was raised; the caller
// answers with its own stop sentence.
class StreamCancelled : public Error {
public:
  StreamCancelled() : Error("stream cancelled") {}
};

// The exact request body of a streamed chat (tools only when given).
std::string stream_body(std::string_view model, std::string_view instruction, std::string_view prompt,
                        const Json* tools);

// One agent step. Throws bv::Error with one sentence, or StreamCancelled.
StepOutput stream_step(std::string_view model, std::string_view instruction, std::string_view prompt,
                       const Json& tools, const std::vector<std::string>& offered, const DeltaFn& on_delta,
                       const CancelToken* cancel = nullptr, const Config& config = {});

// A plain streamed answer: every content piece, empty ones included, goes to on_chunk
// as it is read; returns their concatenation. Throws bv::Error or StreamCancelled.
std::string generate_stream(std::string_view model, std::string_view instruction, std::string_view prompt,
                            const std::function<void(std::string_view)>& on_chunk,
                            const CancelToken* cancel = nullptr, const Config& config = {});

// Strict UTF-8 check with the decoder's own words for the first defect:
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3". Empty when the bytes are valid.
std::string utf8_error(std::string_view bytes);

}  // namespace bv::model
