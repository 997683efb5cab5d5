/*
 * Estimates a request's tokens from its byte counts and shortens the user message when the request
 * would not fit. fit_user takes from user_room what system text, tools and framing leave of the
 * prompt's share, turns it into bytes and lets cut_middle drop the middle.
 */
#include "models/window.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "models/model.hpp"

namespace bv::window {

// The floor is declared in two headers; this stops the build when one is changed alone.
static_assert(kContextFloor == model::kContextFloor);

namespace {

// The first character boundary at or after `pos`.
std::size_t ceil_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// Rounds up: 4 bytes give (4 + 2) / 3 = 2 tokens, an empty text 0.
std::uint64_t count_tokens(std::string_view text) { return (text.size() + kBytesPerToken - 1) / kBytesPerToken; }

std::uint64_t tools_tokens(const Json* tools) { return tools ? count_tokens(dump_compact(*tools)) : 0; }

std::uint64_t request_tokens(std::string_view system, std::string_view user, const Json* tools) {
  return kRequestFraming + 2 * kMessageFraming + count_tokens(system) + count_tokens(user) + tools_tokens(tools);
}

std::uint32_t context_size(std::optional<std::uint32_t> window) {
  return window ? std::max(*window, kContextFloor) : kContextFloor;
}

// For 16384 this is 16384 - 4096 = 12288.
std::uint64_t prompt_limit(std::uint32_t num_ctx) { return num_ctx - num_ctx / 4; }

std::uint64_t user_room(std::uint32_t num_ctx, std::string_view system, const Json* tools) {
  const std::uint64_t taken = request_tokens(system, {}, tools);
  const std::uint64_t limit = prompt_limit(num_ctx);
  // The values are unsigned, so a plain subtraction would wrap to a huge room.
  return limit > taken ? limit - taken : 0;
}

std::string cut_mark(std::uint64_t bytes_left_out) {
  return "[\u2026 " + std::to_string(bytes_left_out) + " bytes left out here to fit the model's context window \u2026]";
}

std::string cut_middle(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The mark's length with the largest count it can show.
  const std::uint64_t mark = cut_mark(text.size()).size() + 2;
  if (max_bytes <= mark) return std::string(utf8::truncate_bytes(cut_mark(text.size()), max_bytes));
  const std::uint64_t keep = max_bytes - mark;
  // With 300 bytes to keep, 200 go to the head and 100 to the tail. The head's end moves back and
  // the tail's start forward to a character boundary, so rounding can only shorten the result.
  const std::size_t head = utf8::floor_boundary(text, static_cast<std::size_t>(keep * 2 / 3));
  const std::size_t tail_from = ceil_boundary(text, text.size() - static_cast<std::size_t>(keep - keep * 2 / 3));
  return std::string(text.substr(0, head)) + "\n" + cut_mark(tail_from - head) + "\n" +
         std::string(text.substr(tail_from));
}

std::string fit_user(std::string_view system, std::string_view user, const Json* tools, std::uint32_t num_ctx) {
  const std::uint64_t room = user_room(num_ctx, system, tools);
  if (count_tokens(user) <= room) return std::string(user);
  return cut_middle(user, room * kBytesPerToken);
}

}  // namespace bv::window
