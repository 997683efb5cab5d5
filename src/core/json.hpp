#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bv {

// Records keep the key order in which they are built: the order is part of the interface.
using Json = nlohmann::ordered_json;

// Compact text that never throws on invalid UTF-8 (it is replaced with U+FFFD).
inline std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Appends the compact text of `j` to `out` (as dump_compact), having reserved about what it
// takes: a large answer is written once, not copied through a doubling buffer.
void append_compact(const Json& j, std::string& out);

// How a strict reader names a value it did not expect: "integer `5`", "string \"x\"", "map".
std::string json_kind(const Json& v);

// "invalid type: <kind>, expected <expected>" — the reason text of every strict decoder.
std::string invalid_type(const Json& v, std::string_view expected);

// Strict record readers: a missing member or a value of another type throws bv::Error with
// "missing field `<key>`" or the invalid_type reason.
const Json& required_field(const Json& obj, const char* key);
std::string text_field(const Json& obj, const char* key);
bool bool_field(const Json& obj, const char* key);
// Nothing when the member is missing or null; otherwise as text_field.
std::optional<std::string> optional_text_field(const Json& obj, const char* key);

// The value, or null when there is none: how records write an optional member.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The text of a JSON object with the top-level member `key` set to `value` and every
// other byte left as it was (spacing, member order, escapes, unknown members); the
// member is appended when absent. Nothing when `object_text` is not a JSON object.
std::optional<std::string> with_member_replaced(std::string_view object_text, std::string_view key,
                                                const Json& value);

}  // namespace bv
