/*
 * Writes compact JSON text, words the reasons of strict readers, reads typed members of records
 * and edits one member of an object's text in place. The edit first parses the text to prove it
 * valid, then scans the raw bytes for the spans of the matching values and splices the new text
 * into a copy. The scanning helpers rely on that earlier proof and check little themselves.
 */
#include "core/json.hpp"

#include "core/error.hpp"

#include <utility>
#include <vector>

namespace bv {

namespace {

// The compact text's size, near enough: strings and keys as they are plus their quotes, a
// sixteenth more for escapes, and a few bytes for each other value.
std::size_t compact_size(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      // The sixteenth is integer arithmetic: 160 bytes give 170 + 2 = 172, while a string under 16
      // bytes gets only its quotes.
      return j.get_ref<const std::string&>().size() * 17 / 16 + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& v : j) n += compact_size(v) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      // The 4 covers the key's two quotes, the colon and a comma.
      for (const auto& [key, v] : j.items()) n += key.size() + 4 + compact_size(v);
      return n;
    }
    default:
      return 24;
  }
}

}  // namespace

void append_compact(const Json& j, std::string& out) {
  // Only an estimate: if escapes need more room, the string still grows as usual.
  out.reserve(out.size() + compact_size(j));
  // The serializer writes straight into `out`, so no temporary string is built. It comes from
  // nlohmann's detail namespace, which an update of the library may change.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       nlohmann::detail::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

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
      // Goes through dump_compact because a plain dump() throws on invalid UTF-8, and this text is
      // itself part of an error message.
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


namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// One past the closing quote of the string that opens at i.
std::size_t string_end(std::string_view t, std::size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string: for
  // `"a\"b"` opening at 0 the result is 6.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// One past the value that starts at i; the text is already known to be valid JSON.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves braces and brackets alike, since valid text always pairs them correctly.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        // Strings are skipped whole, so a bracket inside one is not counted: `{"a":"}"}` ends at
        // 9, not at the brace in the string.
        i = string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !is_json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string> with_member_replaced(std::string_view object_text, std::string_view key,
                                                const Json& value) {
  // Malformed text gives a discarded value, which is not an object, so it leaves by the next line
  // without an exception.
  Json parsed = Json::parse(object_text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  const std::string replacement = dump_compact(value);
  std::string_view t = object_text;

  std::size_t i = 0;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the parser accepts a byte-order mark
  i = skip_space(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;

  // Value spans of every member named `key` (a duplicate is replaced as well).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t close = std::string_view::npos;
  bool empty = true;
  while (true) {
    i = skip_space(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '}') {
      close = i;
      break;
    }
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '"') return std::nullopt;
    empty = false;
    const std::size_t key_end = string_end(t, i);
    Json name = Json::parse(t.substr(i, key_end - i), nullptr, false);
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const std::size_t start = skip_space(t, i + 1);
    if (start >= t.size()) return std::nullopt;
    const std::size_t end = value_end(t, start);
    if (name.is_string() && name.get<std::string>() == key) spans.emplace_back(start, end);
    i = end;
  }

  std::string out(t);
  if (spans.empty()) {
    // Dumping the key as a JSON string adds its quotes and escapes.
    std::string member = dump_compact(Json(std::string(key))) + ":" + replacement;
    // Goes directly before the closing brace, after any white space there: adding b = 2 to `{"a":1
    // }` gives `{"a":1 ,"b":2}`.
    out.insert(close, empty ? member : "," + member);
    return out;
  }
  // Works from the last span back, so the offsets still to be used stay right. In `{"a":1,"a":2}`
  // the spans start at 5 and 11; writing `10` at 5 first would move the second to 12.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, replacement);
  return out;
}

// The result refers into `obj`, so it must not outlive it. A value that is not an object has no
// members to find and is reported as a missing field.
const Json& required_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string("missing field `") + key + "`");
  return *it;
}

std::string text_field(const Json& obj, const char* key) {
  const Json& v = required_field(obj, key);
  if (!v.is_string()) throw Error(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> optional_text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // Null counts as absent here, whereas text_field refuses it as a wrong type.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

bool bool_field(const Json& obj, const char* key) {
  const Json& v = required_field(obj, key);
  if (!v.is_boolean()) throw Error(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace bv
