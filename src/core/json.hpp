#pragma once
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

// How a strict reader names a value it did not expect: "integer `5`", "string \"x\"", "map".
std::string json_kind(const Json& v);

// "invalid type: <kind>, expected <expected>" — the reason text of every strict decoder.
std::string invalid_type(const Json& v, std::string_view expected);

}  // namespace bv
