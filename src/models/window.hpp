#pragma once
// How much a request to the local model server may hold. The server does not refuse a
// prompt longer than the `num_ctx` it is sent with: it drops the prompt's front (the
// instructions, the tools, the user's question) without a word. So every request is
// counted before it goes, conservatively, and made to fit with a quarter of the window
// left for the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace bv::window {

// Code runs at about 3.1 bytes a token, prose at 4 and more, CJK at about 3: counting
// every started 3 bytes of UTF-8 as a token is never short.
inline constexpr std::uint64_t kBytesPerToken = 3;
// The chat template's markers around one message (role, start and end tokens).
inline constexpr std::uint64_t kMessageFraming = 8;
// The template's own text around the messages and the reply's opening.
inline constexpr std::uint64_t kRequestFraming = 16;
// The window a request asks for is never below this (model::kContextFloor).
inline constexpr std::uint32_t kContextFloor = 16384;

// What ends a reply the server stopped at the window or the reply limit ("done_reason"
// "length"), so that it is never shown or kept as a finished answer.
inline constexpr std::string_view kCutOffNotice =
    "\n\n[This reply was cut off: the model reached its context window or its reply limit before finishing.]";
// The "done_reason" of such a reply.
inline constexpr std::string_view kLengthReason = "length";

std::uint64_t count_tokens(std::string_view text);

// The tool list as the server sees it (its JSON text); none counts nothing.
std::uint64_t tools_tokens(const Json* tools);

// A two-message request (system, user) with its tools and framing.
std::uint64_t request_tokens(std::string_view system, std::string_view user, const Json* tools);

// The `num_ctx` a request with this window asks for: the window, at least kContextFloor.
std::uint32_t context_size(std::optional<std::uint32_t> window);

// What the prompt may take of a window: three quarters, the rest is the reply's.
std::uint64_t prompt_limit(std::uint32_t num_ctx);

// Tokens left for the user message of a request with this system text and tools (0 when
// they alone take the prompt's share).
std::uint64_t user_room(std::uint32_t num_ctx, std::string_view system, const Json* tools);

// The line put where text was left out: "[… 38,112 bytes left out here to fit the
// model's context window …]".
std::string cut_mark(std::uint64_t bytes_left_out);

// The text unchanged when it is at most `max_bytes`; otherwise its head and its tail
// around a cut mark, at most `max_bytes` in all (never splitting a UTF-8 character).
std::string cut_middle(std::string_view text, std::uint64_t max_bytes);

// The user message of a request, cut in its middle when the request would not fit
// `num_ctx` with the reply's quarter left: its head (where a question is asked) and its
// tail (where the reply's form is asked for) stay. Callers that know their prompt's
// parts fit it themselves first; this is what holds for every request whatever it holds.
std::string fit_user(std::string_view system, std::string_view user, const Json* tools, std::uint32_t num_ctx);

}  // namespace bv::window
