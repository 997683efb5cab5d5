#pragma once
// Streamed calls of the local model server's chat endpoint: the one transport every
// streamed chat goes through (the agent's calls here, the vision chat in media/), one
// agent step (tools offered, lines fed to the step parser) and a plain streamed answer
// handed out chunk by chunk.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/step_parser.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "models/model.hpp"
#include "models/window.hpp"

namespace bv::model {

// Bytes of one unfinished reply line that may wait for its line feed.
inline constexpr std::size_t kStreamLineLimit = 1'000'000;
inline constexpr std::string_view kLineTooLong = "Ollama stream line exceeded limit";
inline constexpr std::string_view kIncomplete = "Ollama stream ended with an incomplete response";
// Bytes of a refused answer kept as its error text; a longer one reads as having none.
inline constexpr std::size_t kErrorTextLimit = 64 * http::kKiB;

// Thrown when the call's cancel token (or the dispatcher's) was raised; the caller
// answers with its own stop sentence.
class StreamCancelled : public Error {
public:
  StreamCancelled() : Error("stream cancelled") {}
};

// One streamed POST to `base_url`/api/chat. What differs between callers stays with them:
// the body, the statuses they accept, how a line reads and the sentences they throw.
struct ChatStream {
  std::string base_url;
  // The model the body names. While external providers are off, one the server runs
  // elsewhere is refused before anything is sent (model::require_local_inference).
  std::string model;
  std::string body;  // the exact request body
  Millis connect_timeout{0};
  Millis total_timeout{0};
  // Watched besides the calling thread's own (cancel::current).
  const CancelToken* cancel = nullptr;
  // Sees the status when the answer's first body bytes arrive (never for an empty body)
  // and says whether that body is streamed lines; a refused body is kept as error text
  // instead. Anything it throws ends the call with that exception. Unset: every body is
  // lines.
  std::function<bool(int status)> on_status;
  // Each complete line of an accepted body, without its line feed; a carriage return
  // before the line feed stays. Anything it throws ends the call with that exception.
  std::function<void(std::string_view line)> on_line;
  // Called between reads, also while nothing arrives (a few times a second at least).
  std::function<void()> on_wait;

  std::string url() const { return base_url + "/api/chat"; }
};

// Bytes of waiting answer pieces that go out whatever the interval.
inline constexpr std::size_t kDeltaBatchBytes = 64 * http::kKiB;

// Answer pieces bound for the page, merged so that the page gets about one call per
// interval however fast the model writes: a piece goes out at once when the last call
// is an interval old; pieces in between wait together and go out once the interval has
// passed (tick(), called while the stream waits too), when kDeltaBatchBytes wait, or at
// flush(). With a zero interval every piece, empty ones included, goes out as it comes.
class DeltaBatch {
public:
  DeltaBatch(DeltaFn sink, Millis interval) : sink_(std::move(sink)), interval_(interval) {}
  void add(std::string_view piece);
  void tick();
  void flush();

  // Runs a call that adds to this batch. What waits goes out when it ends, and when it
  // fails too (the page keeps all it was shown), but not after a stop.
  template <typename Call>
  auto around(Call&& call) -> decltype(call()) {
    try {
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        flush();
      } else {
        auto result = call();
        flush();
        return result;
      }
    } catch (const StreamCancelled&) {
      throw;
    } catch (const Error&) {
      flush();
      throw;
    }
  }

private:
  DeltaFn sink_;
  Millis interval_;
  std::string waiting_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// What a streamed call leaves besides its lines.
struct ChatStreamEnd {
  int status = 0;          // the answer's status
  std::string rest;        // the last line of an accepted body, which had no line feed
  std::string error_text;  // a refused body; empty when it ran past kErrorTextLimit
};

// Sends the call and reads the answer to its end. A cancel seen before a chunk of lines,
// or a transfer that failed while a cancel was raised, throws StreamCancelled; an
// unfinished line longer than kStreamLineLimit throws kLineTooLong. Any other failure of
// the transfer, the listing asked first included, is thrown as the client's
// http::TransportError, for the caller to word; a remote model while external providers
// are off throws model::ExternalProvidersOff and an unreadable listing TransportError.
ChatStreamEnd send_chat_stream(ChatStream call);

// The exact request body of a streamed chat (tools only when given), asking for `num_ctx`
// and fitted to it (window::fit_user).
std::string stream_body(std::string_view model, std::string_view instruction, std::string_view prompt,
                        const Json* tools, std::uint32_t num_ctx = window::kContextFloor);

// Streamed calls ask for `context_window` as "num_ctx" (window::context_size). A reply the
// server stopped at that window or at its reply limit ends with window::kCutOffNotice (an
// agent step's output also says so in StepOutput::cut_off).

// One agent step; answer pieces reach on_delta merged (DeltaBatch, config.delta_interval).
// Throws bv::Error with one sentence (reply_too_long() past kReplyLimit), or
// StreamCancelled.
StepOutput stream_step(std::string_view model, std::string_view instruction, std::string_view prompt,
                       const Json& tools, const std::vector<std::string>& offered, const DeltaFn& on_delta,
                       const CancelToken* cancel = nullptr, const Config& config = {},
                       std::optional<std::uint32_t> context_window = std::nullopt);

// A plain streamed answer: the content pieces go to on_chunk as they are read, merged
// (DeltaBatch, config.delta_interval); returns their concatenation. Throws bv::Error
// (reply_too_long() past kReplyLimit) or StreamCancelled.
std::string generate_stream(std::string_view model, std::string_view instruction, std::string_view prompt,
                            const std::function<void(std::string_view)>& on_chunk,
                            const CancelToken* cancel = nullptr, const Config& config = {},
                            std::optional<std::uint32_t> context_window = std::nullopt);

// Strict UTF-8 check with the decoder's own words for the first defect:
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3". Empty when the bytes are valid.
std::string utf8_error(std::string_view bytes);

}  // namespace bv::model
