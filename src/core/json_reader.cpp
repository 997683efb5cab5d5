/*
 * Parses JSON text through nlohmann's SAX interface into one of two value types, with a nesting
 * limit and optional refusal of repeated keys. The parser calls a builder for each event; the
 * builder keeps a stack of open containers, and a handler that returns false stops the parse with
 * its reason kept in the builder. The read functions then turn that state into a result or an
 * exception. The remaining functions look up members of a parsed value and word the errors for
 * missing or mistyped ones.
 */
#include "core/json_reader.hpp"

#include <unordered_map>
#include <vector>

#include "core/http.hpp"

namespace bv::json_reader {

namespace {

// Builds the DOM like nlohmann's own SAX DOM builder, checking depth and keys on the way.
class Builder {
public:
  explicit Builder(const Options& options) : options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Value& object = *stack_.back();
    // Must come before the operator[] below, which creates the member and would make every key
    // look repeated.
    if (options_.reject_duplicate_keys && object.contains(k)) return fail("duplicate field `" + k + "`");
    // Remembers the member's slot; the value event that follows a key fills it through place().
    pending_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

private:
  bool fail(std::string message) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (message.rfind("[json.exception.", 0) == 0) {
      auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    error_ = std::move(message);
    return false;
  }

  // Moves a value to where it belongs: the root when nothing is open, the end of an open array, or
  // the member named by the last key. The returned address is what open() pushes for a container.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    // With a limit of 128, the 128th nested container is accepted and the 129th refused.
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded");
    // Stack pointers stay valid because a parent receives no further element until its open child
    // has closed, so an array cannot move a child that is still on the stack.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Held by reference, so the options must outlive the builder; read() keeps its builder local for
  // this reason.
  const Options& options_;
  Value root_;
  std::vector<Value*> stack_;
  Value* pending_ = nullptr;
  std::string error_;
};

// Builds the record type. Json's objects find a key by searching their members one by
// one, so a member is appended directly and repeated keys are found through an index
// kept while the object is open: an object of many keys costs what its bytes cost.
class OrderedBuilder {
public:
  OrderedBuilder(const Options& options, const CancelToken* cancel) : options_(options), cancel_(cancel) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (!tick()) return false;
    Open& top = stack_.back();
    auto& members = top.value->get_ref<Json::object_t&>();
    // Looks the key up and, if it is new, records the position the member is about to take. The
    // index stores positions, not addresses, because the member vector may move as it grows.
    auto [at, added] = top.index.try_emplace(k, members.size());
    if (added) {
      // The index has already copied the key, so it can be moved here; the other branch still
      // needs it for its message.
      members.emplace_back(std::move(k), nullptr);
    } else if (options_.reject_duplicate_keys) {
      return fail("duplicate field `" + k + "`");
    }
    // Taken only after the append, which may have moved the members. For `{"a":1,"b":2,"a":3}` the
    // second `a` finds position 0 again, so the result is `{"a":3,"b":2}`.
    pending_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  bool cancelled() const { return cancelled_; }

private:
  // An open container: its address inside the parent, and for an object the position of each key
  // seen so far. Closing it drops the index.
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
  };

  bool fail(std::string message) {
    if (message.rfind("[json.exception.", 0) == 0) {
      auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    error_ = std::move(message);
    return false;
  }

  bool tick() {
    // Looks at the cancel only on every 4096th event, to keep the check cheap. Keys, scalar values
    // and container openings count; closings do not.
    if (++events_ % 4096 == 0 && cancel::requested(cancel_)) {
      cancelled_ = true;
      return false;
    }
    return true;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool put(Json&& v) {
    if (!tick()) return false;
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (!tick()) return false;
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded");
    // place() has to run before the push, since it finds the parent at the top of the stack.
    stack_.push_back({place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const Options& options_;
  const CancelToken* cancel_;
  Json root_;
  std::vector<Open> stack_;
  Json* pending_ = nullptr;
  std::string error_;
  std::size_t events_ = 0;
  bool cancelled_ = false;
};

}  // namespace

Json read_ordered(std::string_view text, const Options& options, const CancelToken* cancel) {
  OrderedBuilder builder(options, cancel);
  // The final `true` asks for strict parsing: anything but white space after the value is an
  // error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  // Tested before `ok`, because a cancel also ends the parse with false and would otherwise be
  // reported as malformed JSON.
  if (builder.cancelled())
    throw http::TransportError(http::TransportError::Kind::Cancelled, http::TransportError::Limit::None, "Cancelled");
  if (!ok) throw ReadError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::optional<Json> try_read_ordered(std::string_view text, const CancelToken* cancel) {
  try {
    // Uses the default options, so repeated keys are accepted, but nesting beyond 128 also gives
    // nothing.
    return read_ordered(text, {}, cancel);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

Value read(std::string_view text, const Options& options) {
  Builder builder(options);
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) throw ReadError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string kind(const Value& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  // Containers are answered above, so only a scalar is converted to the record type, and the
  // wording stays that of json_kind.
  return json_kind(Json(v));
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + kind(v) + ", expected " + std::string(expected);
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

const Value* find_member(const Value& object, const char* key) {
  auto it = object.find(key);
  // The pointer leads into `object` and is valid only while that value lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

const Value& required_member(const Value& object, const char* key) {
  const Value* v = find_member(object, key);
  if (!v) throw ReadError(std::string("missing field `") + key + "`");
  return *v;
}

std::string text_value(const Value& value) {
  if (!value.is_string()) throw ReadError(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::optional<std::string> optional_text_member(const Value& object, const char* key) {
  const Value* v = find_member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // Any other type is refused by text_value, whose reason does not name the field.
  return text_value(*v);
}

std::string text_member(const Value& object, const char* key) {
  const Value& v = required_member(object, key);
  // For `{"n":5}` and the key `n` the reason is "invalid type: integer `5`, expected a string for
  // field `n`".
  if (!v.is_string()) throw ReadError(invalid_type(v, "a string") + " for field `" + key + "`");
  return v.get<std::string>();
}

}  // namespace bv::json_reader
