/*
 * Sends a chat request and reads its reply line by line, either as an agent step or as a plain
 * answer. Body chunks pass through LineAssembler to the caller's on_line, which parses them and
 * hands text to a DeltaBatch; the batch groups small pieces before they reach the sink. While the
 * transfer is waiting, on_wait ticks the batch so that held text still goes out. Cancellation
 * surfaces as StreamCancelled, and a refused status as Refused with the body as its reason.
 */
#include "models/stream.hpp"

#include <algorithm>
#include <optional>

#include "core/json_reader.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::model {

namespace {

// Splits body chunks at line feeds; only the unfinished line is kept between chunks,
// and it may not grow past the line limit.
class LineAssembler {
public:
  // The view given to on_line points into pending_ and is valid only during that call. With chunks
  // "ab" and "c\nd", the first leaves scanned_ at 2; the second finds the line feed at 3, delivers
  // "abc" and keeps "d".
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = pending_.find('\n', scanned_);
      if (lf == std::string::npos) break;
      on_line(std::string_view(pending_).substr(start, lf - start));
      start = lf + 1;
      scanned_ = start;
    }
    // Finished lines are removed in one go after the loop, so the tail is moved once per chunk and
    // not once per line.
    if (start > 0) pending_.erase(0, start);
    scanned_ = pending_.size();
    if (pending_.size() > kStreamLineLimit) throw Error(std::string(kLineTooLong));
  }
  const std::string& rest() const { return pending_; }

private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no line feed
};

// Connecting may take as long as the whole chat, because both limits are set to chat_total. The
// model is left empty here and must be filled in before send_chat_stream, which throws without it.
ChatStream chat_stream(const Config& config, std::string body, const CancelToken* cancel) {
  ChatStream call;
  call.base_url = config.base_url;
  call.body = std::move(body);
  call.connect_timeout = config.chat_total;
  call.total_timeout = config.chat_total;
  call.cancel = cancel;
  return call;
}

void check_cancel(const CancelToken* cancel) {
  if (cancel::requested(cancel)) throw StreamCancelled();
}

}  // namespace

// Without a sink the piece is dropped and nothing waits, so flush never reaches an empty sink. An
// interval of zero or less turns batching off.
void DeltaBatch::add(std::string_view piece) {
  if (!sink_) return;
  if (interval_ <= Millis{0}) {
    sink_(piece);
    return;
  }
  waiting_.append(piece);
  // Three things send the text: enough bytes waiting, nothing sent before, or a full interval
  // since the last send. The second lets the first words appear without delay.
  if (waiting_.size() >= kDeltaBatchBytes || !last_sent_ ||
      std::chrono::steady_clock::now() - *last_sent_ >= interval_)
    flush();
}

// Sends text that would otherwise sit until the next piece, when the model pauses after a batch
// was started.
void DeltaBatch::tick() {
  if (!waiting_.empty() && last_sent_ && std::chrono::steady_clock::now() - *last_sent_ >= interval_) flush();
}

void DeltaBatch::flush() {
  if (waiting_.empty()) return;
  std::string out;
  // Emptied before the sink runs, so the text is not sent a second time if the sink throws.
  out.swap(waiting_);
  last_sent_ = std::chrono::steady_clock::now();
  sink_(out);
}

// Blocks until the reply has ended. The callbacks refer to locals of this function, and
// call.on_status decides whether the body is handled as lines or gathered as error text; without
// it, lines are expected.
ChatStreamEnd send_chat_stream(ChatStream call) {
  http::Request r;
  r.method = "POST";
  r.url = call.url();
  r.connect_timeout = call.connect_timeout;
  r.total_timeout = call.total_timeout;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(call.body);  // an image chat's body runs to tens of megabytes
  r.cancel = call.cancel;
  r.on_wait = call.on_wait;

  ChatStreamEnd end;
  bool lines_expected = true;
  bool error_text_whole = true;
  LineAssembler lines;
  r.on_status = [&](int status) {
    if (call.on_status) lines_expected = call.on_status(status);
  };
  r.on_body = [&](std::string_view chunk) {
    if (!lines_expected) {
      // A later, smaller chunk may still be appended after one was left out, so the text can have
      // gaps. The flag remembers this and the text is dropped below, not shown with a hole.
      if (end.error_text.size() + chunk.size() > kErrorTextLimit) error_text_whole = false;
      else end.error_text.append(chunk);
      return;
    }
    check_cancel(call.cancel);  // a stop that has arrived wins over the next line
    lines.feed(chunk, [&](std::string_view line) {
      if (call.on_line) call.on_line(line);
    });
  };
  // The listing asked first gets the call's limits, never more than a listing's own.
  const Config listing;
  // A limit of zero or less counts as unset and gives the cap. With a cap of 5000, a limit of 2000
  // stays 2000 and one of 60000 becomes 5000.
  auto bounded = [](Millis limit, Millis cap) { return limit > Millis{0} ? std::min(limit, cap) : cap; };
  if (call.model.empty()) throw Error("A streamed chat must name its model");
  try {
    // Must come before http::send: if this check throws, the prompt has not been sent.
    require_local_inference(call.base_url, call.model, bounded(call.connect_timeout, listing.manage_connect),
                            bounded(call.total_timeout, listing.manage_total), call.cancel);
    end.status = http::send(r).status;
  } catch (const http::TransportError& e) {
    // A transport error after a stop was requested counts as the stop, so the user does not see a
    // connection failure they caused themselves.
    if (e.is_cancelled() || cancel::requested(call.cancel)) throw StreamCancelled();
    throw;
  }
  if (!error_text_whole) end.error_text.clear();
  // Text after the last line feed is not delivered to on_line; the caller has to judge it.
  end.rest = lines.rest();
  return end;
}

std::string stream_body(std::string_view model, std::string_view instruction, std::string_view prompt,
                        const Json* tools, std::uint32_t num_ctx) {
  Json j = Json::object();
  j["model"] = std::string(model);
  Json sys = Json::object();
  sys["role"] = "system";
  sys["content"] = std::string(instruction);
  Json usr = Json::object();
  usr["role"] = "user";
  // The prompt is fitted together with the instruction, the tools and the same num_ctx that goes
  // into the options, so these must stay in step.
  usr["content"] = window::fit_user(instruction, prompt, tools, num_ctx);
  j["messages"] = Json::array({sys, usr});
  j["stream"] = true;
  // The prefix is eight characters including the colon: "gpt-oss:20b" matches, a bare "gpt-oss"
  // does not.
  if (model.substr(0, 8) == "gpt-oss:") j["think"] = "low";
  j["keep_alive"] = kKeepAlive;
  if (tools) j["tools"] = *tools;
  j["options"] = ChatOptions{std::nullopt, num_ctx, false}.to_value();
  return dump_compact(j);
}

// Returns an empty string for valid UTF-8, otherwise a sentence with the byte index where the
// first bad sequence starts.
std::string utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF. Later bytes use the full 80 to
    // BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t k = 1;
    // The number reported is how many bytes were good before the failing one, lead byte included.
    // E2 28 gives 1, E2 82 28 gives 2, and E2 82 at the end of the text is reported as incomplete.
    for (; k <= need; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += need + 1;
  }
  return {};
}

namespace {

StepOutput read_step(std::string_view model, std::string_view instruction, std::string_view prompt,
                     const Json& tools, const std::vector<std::string>& offered, DeltaBatch& batch,
                     const CancelToken* cancel, const Config& config, std::optional<std::uint32_t> context_window) {
  const DeltaFn on_delta = [&](std::string_view piece) { batch.add(piece); };
  check_cancel(cancel);
  ChatStream call = chat_stream(
      config, stream_body(model, instruction, prompt, &tools, window::context_size(context_window)),
      cancel);
  // Copied now because the call is moved away below, and the error messages still need them.
  const std::string url = call.url();
  const Millis connect = call.connect_timeout, total = call.total_timeout;
  StepParser parser;
  // Set once a status arrives. It separates a stream that broke off midway from a server that
  // could not be reached, which are worded differently.
  bool answered = false;
  call.model = std::string(model);
  // A refused call's body is its reason, not lines.
  call.on_status = [&](int status) {
    answered = true;
    return status >= 200 && status <= 299;
  };
  // Bad bytes are replaced here, whereas read_answer rejects the line with utf8_error.
  call.on_line = [&](std::string_view line) { parser.feed(utf8::lossy(line), offered, on_delta); };
  call.on_wait = [&] { batch.tick(); };
  ChatStreamEnd end;
  try {
    end = send_chat_stream(std::move(call));
  } catch (const http::TransportError& e) {
    if (answered) throw Error(stream_failure(e, url));
    throw Error(describe_error(from_http(e, url, connect, total)));
  }
  check_cancel(cancel);
  if (end.status < 200 || end.status > 299) throw Refused(end.status, end.error_text);
  // A last line without a line feed is still part of the step and may hold the end marker, so it
  // is fed before finish.
  if (!end.rest.empty()) parser.feed(utf8::lossy(end.rest), offered, on_delta);
  return std::move(parser).finish(on_delta);
}

std::string read_answer(std::string_view model, std::string_view instruction, std::string_view prompt,
                        DeltaBatch& batch, const CancelToken* cancel, const Config& config,
                        std::optional<std::uint32_t> context_window) {
  check_cancel(cancel);
  ChatStream call = chat_stream(
      config, stream_body(model, instruction, prompt, nullptr, window::context_size(context_window)),
      cancel);
  bool cut_off = false;
  const std::string url = call.url();
  const Millis connect = call.connect_timeout, total = call.total_timeout;
  std::string answer;
  bool answered = false;
  call.model = std::string(model);
  call.on_status = [&](int status) {
    answered = true;
    return status < 400;
  };
  call.on_line = [&](std::string_view line) {
    if (std::string bad = utf8_error(line); !bad.empty()) throw Error(bad);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return;
    json_reader::Value v;
    try {
      v = json_reader::read(trimmed);
    } catch (const json_reader::ReadError& e) {
      throw Error(e.what());
    }
    if (!v.is_object()) return;
    if (auto it = v.find("error"); it != v.end() && it->is_string()) throw Error(it->get<std::string>());
    if (auto it = v.find("done_reason"); it != v.end() && it->is_string() && it->get<std::string>() == window::kLengthReason)
      cut_off = true;
    auto mit = v.find("message");
    if (mit == v.end() || !mit->is_object()) return;
    auto cit = mit->find("content");
    if (cit == mit->end() || !cit->is_string()) return;
    const auto& piece = cit->get_ref<const std::string&>();
    // answer never exceeds kReplyLimit, so the subtraction cannot wrap.
    if (piece.size() > kReplyLimit - answer.size()) throw Error(reply_too_long());
    answer += piece;
    // Checked again before the piece goes out, so no text is added to the batch after a stop has
    // been seen.
    check_cancel(cancel);
    batch.add(piece);
  };
  call.on_wait = [&] { batch.tick(); };
  ChatStreamEnd end;
  try {
    end = send_chat_stream(std::move(call));
  } catch (const http::TransportError& e) {
    if (answered) throw Error(stream_failure(e, url));
    throw Error(from_http(e, url, connect, total).what());
  }
  check_cancel(cancel);
  if (end.status >= 400) throw Refused(end.status, end.error_text);
  // Stricter than read_step: anything but white space after the last line feed means the reply
  // broke off inside a line, and the answer fails as incomplete.
  for (char c : end.rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') throw Error(std::string(kIncomplete));
  }
  if (cut_off) {
    answer += window::kCutOffNotice;
    // The notice goes to both the answer and the batch, so the returned text matches what was
    // streamed.
    batch.add(window::kCutOffNotice);
  }
  return answer;
}

}  // namespace

StepOutput stream_step(std::string_view model, std::string_view instruction, std::string_view prompt,
                       const Json& tools, const std::vector<std::string>& offered, const DeltaFn& on_delta,
                       const CancelToken* cancel, const Config& config, std::optional<std::uint32_t> context_window) {
  // The batch lives for this one call, so its waiting text and send time are not shared between
  // steps.
  DeltaBatch batch(on_delta, config.delta_interval);
  return batch.around(
      [&] { return read_step(model, instruction, prompt, tools, offered, batch, cancel, config, context_window); });
}

std::string generate_stream(std::string_view model, std::string_view instruction, std::string_view prompt,
                            const std::function<void(std::string_view)>& on_chunk, const CancelToken* cancel,
                            const Config& config, std::optional<std::uint32_t> context_window) {
  DeltaBatch batch(on_chunk, config.delta_interval);
  return batch.around([&] { return read_answer(model, instruction, prompt, batch, cancel, config, context_window); });
}

}  // namespace bv::model
