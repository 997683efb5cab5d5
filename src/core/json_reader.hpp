#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

// Reading model replies as JSON. The DOM parser has no nesting limit and keeps the
// last of duplicate keys; replies come from a model, so depth is bounded here (deep
// values would otherwise overflow the stack when copied or written) and duplicate
// keys can be refused where a format asks for it.
namespace bv::json_reader {

// Keys sorted by byte: values built from replies are written in that order.
using Value = nlohmann::json;

struct Options {
  std::size_t max_depth = 128;
  bool reject_duplicate_keys = false;
};

// Thrown with the reader's description of the problem ("... at line 1, column 5 ...").
// An ordinary failure: a malformed record read under a store's lock fails that call only.
class ReadError : public Error {
public:
  explicit ReadError(const std::string& message) : Error(message) {}
};

// One JSON value with white space around it and nothing else.
Value read(std::string_view text, const Options& options = {});

// The same read into the record type, keeping each object's member order (a repeated key
// keeps its first place and its last value, as Json::parse does). For replies a model or a
// server shapes: the time stays proportional to the text however many members an object
// has, and `cancel` or the thread's cancel is noticed during a long read, which then throws
// http::TransportError (Cancelled).
Json read_ordered(std::string_view text, const Options& options = {}, const CancelToken* cancel = nullptr);
// As read_ordered, with nothing for text that is not one JSON value (a stop still throws).
std::optional<Json> try_read_ordered(std::string_view text, const CancelToken* cancel = nullptr);

// How a reader names a value it did not expect: "null", "string \"x\"", "map".
std::string kind(const Value& v);
// "invalid type: <kind>, expected <expected>".
std::string invalid_type(const Value& v, std::string_view expected);

// Compact text with sorted keys; invalid UTF-8 is replaced.
std::string dump(const Value& v);

// Strict record readers. Each throws ReadError with "missing field `<key>`" for a missing
// member and the invalid_type reason for a value of another type.
//
// The member named `key`, or null when there is none (never throws).
const Value* find_member(const Value& object, const char* key);
const Value& required_member(const Value& object, const char* key);
// The text of a string value.
std::string text_value(const Value& value);
// Nothing when the member is missing or null; otherwise its text.
std::optional<std::string> optional_text_member(const Value& object, const char* key);
// The text of a required member; the reason names the field ("... expected a string for
// field `<key>`").
std::string text_member(const Value& object, const char* key);

}  // namespace bv::json_reader
