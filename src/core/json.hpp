#pragma once
#include <nlohmann/json.hpp>

namespace bv {

// Records keep the key order in which they are built: the order is part of the interface.
using Json = nlohmann::ordered_json;

// Compact text that never throws on invalid UTF-8 (it is replaced with U+FFFD).
inline std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace bv
