/*
 * Writes and reads the update package, a JSON file whose manifest is itself JSON text held in a
 * string member. Writing goes through append_quoted, which appends escaped text straight to one
 * output buffer. Reading takes two steps: read_package streams the outer object through
 * PackageReader and yields four texts, then read_manifest parses the manifest text into
 * components. No signature, format or payload hash is checked here, so a caller has to do that
 * with the texts it gets back.
 */
#include "learning/package.hpp"

#include <array>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "core/utf8.hpp"
#include "core/version_order.hpp"

namespace bv::updates {
namespace {

// Appends the text as a JSON string the way the JSON library writes one without
// ASCII escaping, so that a bundle's base64 never has to sit in a JSON value first.
void append_quoted(std::string& out, std::string_view raw) {
  // Declared outside the if because raw may be pointed at it and is read until the last flush.
  std::string replaced;
  if (!utf8::is_valid(raw)) {
    replaced = utf8::lossy(raw);
    raw = replaced;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain_from = 0;
  // Copies the pending run of plain bytes in one append. For the three bytes a"b the quote at i =
  // 1 flushes "a", plain_from becomes 2, the escape is added, and the final flush appends "b".
  auto flush = [&](std::size_t to) { out.append(raw.data() + plain_from, to - plain_from); };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass as plain text; where char is signed they
    // would be negative and count as control characters.
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  flush(raw.size());
  out += '"';
}

using Value = json_reader::Value;

// Returns a reference into the object rather than a copy, which lets take_text move the string out
// of it.
Value& member_of(Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw Error(std::string("missing field `") + key + "`");
  return *it;
}

// Moves the text out of the parsed value: payloads are large and read once.
std::string take_text(Value& object, const char* key) {
  Value& v = member_of(object, key);
  if (!v.is_string()) throw Error(json_reader::invalid_type(v, "a string") + " for field `" + key + "`");
  return std::move(v.get_ref<std::string&>());
}

Component take_component(Value& value) {
  if (!value.is_object()) throw Error(json_reader::invalid_type(value, "struct Component"));
  Component c;
  c.kind = take_text(value, "kind");
  c.name = take_text(value, "name");
  c.version = take_text(value, "version");
  c.sha256 = take_text(value, "sha256");
  c.payload = take_text(value, "payload");
  return c;
}

// The package object, checked as it is read: the first value that cannot belong to a
// package (a top level that is no object, a member of the four that is no text or comes
// twice) ends the read, and other members' values are passed over without being built.
// Refusing a file thus costs about its bytes, whatever it holds.
class PackageReader {
public:
  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(Value::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(nullptr); }
  bool string(std::string& value) { return scalar(&value); }
  // JSON text has no binary values; the SAX interface still requires the handler.
  bool binary(Value::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(); }
  // Refuses an array at the top level, where depth_ is still 0; start_object has no such test, so
  // an object is the one value that can open the document.
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    // Keys of nested objects are ignored: in {"x":{"format":1}} the inner key arrives at depth 2
    // and neither marks "format" as seen nor sets member_.
    if (depth_ != 1) return true;
    // Cleared first, so the value of an unknown key is skipped instead of landing in the field of
    // the key before it.
    member_ = nullptr;
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (name != kMembers[i]) continue;
      if (seen_[i]) return false;
      seen_[i] = true;
      member_ = fields()[i];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Call it once, after a successful parse: the package is moved out. A key that was seen also had
  // a text value, because any other value ends the parse.
  Package take() {
    for (bool seen : seen_)
      if (!seen) throw Error(std::string(kNotAPackage));
    return std::move(package_);
  }

private:
  static constexpr std::array<std::string_view, 4> kMembers = {"format", "manifest", "signature", "keyId"};

  // Must keep the order of kMembers, since key() uses one index for both. The pointers lead into
  // this reader's own package_, so the reader must stay in place during the parse.
  std::array<std::string*, 4> fields() {
    return {&package_.format, &package_.manifest, &package_.signature, &package_.key_id};
  }

  bool scalar(std::string* text) {
    // The order of these tests matters: a bare top-level value is refused, a value that is nested
    // or under an unknown key is skipped, and only then does a non-text value for one of the four
    // members end the read.
    if (depth_ == 0) return false;
    if (depth_ > 1 || !member_) return true;
    if (!text) return false;
    *member_ = std::move(*text);
    return true;
  }

  bool open() {
    // An object or array as the value of one of the four members is refused; under an unknown key
    // it is entered, and depth_ keeps its contents apart.
    if (depth_ == 1 && member_) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Package package_;
  std::array<bool, 4> seen_{};
  std::size_t depth_ = 0;
  std::string* member_ = nullptr;  // the field the next top-level value goes to, if any
};

}  // namespace

Json Component::to_json(Payload form) const {
  Json j = Json::object();
  j["kind"] = kind;
  j["name"] = name;
  j["version"] = version;
  j["sha256"] = sha256;
  // The sha256 member still describes the full payload when the payload is blanked, so the two do
  // not match in that form.
  j["payload"] = form == Payload::AppBlank && kind == kAppKind ? std::string() : payload;
  return j;
}

Json Manifest::to_json(Component::Payload form) const {
  Json j = Json::object();
  j["packageVersion"] = package_version;
  j["channel"] = channel;
  j["createdAt"] = created_at;
  j["minAppVersion"] = min_app_version;
  j["notes"] = notes;
  Json list = Json::array();
  for (const auto& c : components) list.push_back(c.to_json(form));
  j["components"] = std::move(list);
  return j;
}

Component component(std::string_view kind, std::string_view name, std::string_view version,
                    std::string_view payload) {
  // The hash is taken over the raw bytes, not over their base64 text, so a check has to decode the
  // payload first.
  return Component{std::string(kind), std::string(name), std::string(version), hash::sha256_hex(payload),
                   hash::base64_encode(payload)};
}

std::string write_manifest(const Manifest& m) {
  // Only an estimate to avoid regrowing the buffer around large payloads; escapes in the notes may
  // exceed it, which costs a reallocation and nothing else.
  std::size_t size = 256 + m.notes.size();
  for (const auto& c : m.components) size += 128 + c.name.size() + c.version.size() + c.payload.size();
  std::string out;
  out.reserve(size);
  // Writes one member with its leading comma; `first` drops the comma for the member right after
  // an opening brace.
  auto text = [&](const char* key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    append_quoted(out, key);
    out += ':';
    append_quoted(out, value);
  };
  out += '{';
  text("packageVersion", m.package_version, true);
  text("channel", m.channel);
  text("createdAt", m.created_at);
  text("minAppVersion", m.min_app_version);
  text("notes", m.notes);
  out += ",\"components\":[";
  for (std::size_t i = 0; i < m.components.size(); ++i) {
    const Component& c = m.components[i];
    if (i > 0) out += ',';
    out += '{';
    text("kind", c.kind, true);
    text("name", c.name);
    text("version", c.version);
    text("sha256", c.sha256);
    text("payload", c.payload);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string write_package(const Package& p) {
  std::string out;
  // The manifest grows by its escapes: one backslash per quotation mark at most.
  out.reserve(p.manifest.size() + p.manifest.size() / 8 + p.signature.size() + 256);
  auto line = [&](const char* key, std::string_view value, bool last) {
    out += "  ";
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
    out += last ? "\n" : ",\n";
  };
  out += "{\n";
  line("format", p.format, false);
  // The manifest goes in as a string value, so its quotation marks are escaped here and
  // read_package gives back the same text, which the signature depends on.
  line("manifest", p.manifest, false);
  line("signature", p.signature, false);
  line("keyId", p.key_id, true);
  out += '}';
  return out;
}

Package read_package(std::string_view text) {
  PackageReader reader;
  // sax_parse returns false both for malformed JSON and when a handler of the reader refuses a
  // value, so the two end in the same error.
  if (!Value::sax_parse(text.begin(), text.end(), &reader)) throw Error(std::string(kNotAPackage));
  return reader.take();
}

Manifest read_manifest(std::string_view text) {
  Value v = json_reader::read(text, {.reject_duplicate_keys = true});
  if (!v.is_object()) throw Error(json_reader::invalid_type(v, "struct Manifest"));
  Manifest m;
  // Members are taken in this order, so with several missing the error names the first: without
  // "channel" and "notes" it reports `channel`.
  m.package_version = take_text(v, "packageVersion");
  m.channel = take_text(v, "channel");
  m.created_at = take_text(v, "createdAt");
  m.min_app_version = take_text(v, "minAppVersion");
  m.notes = take_text(v, "notes");
  Value& list = member_of(v, "components");
  if (!list.is_array()) throw Error(json_reader::invalid_type(list, "a sequence") + " for field `components`");
  m.components.reserve(list.size());
  for (auto& item : list) m.components.push_back(take_component(item));
  return m;
}

std::vector<std::uint64_t> version_parts(std::string_view version) { return version_order::parts(version); }

int compare_versions(std::string_view a, std::string_view b) { return version_order::compare(a, b); }

}  // namespace bv::updates
