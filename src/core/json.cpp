#include "core/json.hpp"

namespace bv {

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + dump_compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + ", expected " + std::string(expected);
}

}  // namespace bv
