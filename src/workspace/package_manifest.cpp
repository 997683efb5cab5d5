/*
 * Turns package.json text into a Manifest by handling nlohmann's SAX events one at a time. `read`
 * fetches the bytes and passes them to `parse`, which drives a Reader and takes its Manifest only
 * once the whole text has parsed. The Reader holds a stack of Places, one for each open container,
 * and the last key seen; the two together decide whether an event is stored or dropped. Dependency
 * names wait in one list per section until `take` joins them.
 */
#include "workspace/package_manifest.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "workspace/workspace.hpp"

namespace bv::package_manifest {

namespace {

// The order is tied to Place: index i here stands for Dependencies0 + i, so "peerDependencies" (2)
// is Dependencies2. Another section needs another Place in the same run, before Skipped.
constexpr std::array<std::string_view, 3> kDependencySections = {"dependencies", "devDependencies",
                                                                 "peerDependencies"};

// Where a value being read stands. Only the top-level object, "scripts" and the dependency
// sections are looked into; everything below them is skipped.
enum class Place : std::uint8_t { TopLevel, Scripts, Dependencies0, Dependencies1, Dependencies2, Skipped };

// nlohmann's SAX reader is iterative, so a deep file costs its bytes and no stack.
class Reader {
public:
  using Json = nlohmann::json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(nullptr); }
  bool string(std::string& value) { return scalar(&value); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Container::Object); }
  bool start_array(std::size_t) { return open(Container::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Dependency names are stored as soon as the key arrives, so their values never matter. Keys
  // under Skipped leave `key_` alone.
  bool key(std::string& name) {
    const Place place = places_.back();
    if (place == Place::TopLevel || place == Place::Scripts) {
      key_ = std::move(name);
    } else if (place != Place::Skipped) {
      sections_[static_cast<std::size_t>(place) - static_cast<std::size_t>(Place::Dependencies0)].push_back(
          std::move(name));
    }
    return true;
  }

  // Returning false makes sax_parse fail, so `parse` drops whatever was gathered up to the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Moves everything out, so it is good for one call, after parsing. A name listed in two sections
  // appears twice.
  Manifest take() {
    for (auto& section : sections_)
      for (auto& name : section) manifest_.dependencies.push_back(std::move(name));
    return std::move(manifest_);
  }

private:
  enum class Container { Object, Array };

  // A top-level member's value; `text` is null for anything but a string. A member given
  // again replaces what the earlier one set.
  void top_level_member(const std::string* text) {
    auto text_or_nothing = [&] { return text ? std::optional<std::string>(*text) : std::nullopt; };
    if (key_ == "name") manifest_.name = text_or_nothing();
    else if (key_ == "description") manifest_.description = text_or_nothing();
    else if (key_ == "type") manifest_.type = text_or_nothing();
    else if (key_ == "workspaces") manifest_.has_workspaces = true;
    else if (key_ == "scripts") manifest_.scripts.clear();
    // With "dependencies" given as {"a":"1"} and then as {"b":"1"}, only "b" is left.
    for (std::size_t i = 0; i < kDependencySections.size(); ++i)
      if (key_ == kDependencySections[i]) sections_[i].clear();
  }

  bool scalar(std::string* text) {
    if (places_.empty()) return true;  // a document that is one scalar: valid, nothing in it
    if (places_.back() == Place::TopLevel) top_level_member(text);
    else if (places_.back() == Place::Scripts)
      manifest_.scripts[std::move(key_)] = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    return true;
  }

  // A container counts as a non-text value of its member, so the old value is cleared before the
  // new one is entered. In {"scripts":{"build":"tsc","x":{"y":"z"}}}, "build" keeps its text, "x"
  // is stored with nothing, and "y" falls under Skipped.
  bool open(Container container) {
    const bool object = container == Container::Object;
    if (places_.empty()) {
      places_.push_back(object ? Place::TopLevel : Place::Skipped);
      return true;
    }
    Place inner = Place::Skipped;
    if (places_.back() == Place::TopLevel) {
      top_level_member(nullptr);
      if (object && key_ == "scripts") inner = Place::Scripts;
      for (std::size_t i = 0; i < kDependencySections.size(); ++i)
        if (object && key_ == kDependencySections[i])
          inner = static_cast<Place>(static_cast<std::size_t>(Place::Dependencies0) + i);
    } else if (places_.back() == Place::Scripts) {
      manifest_.scripts[std::move(key_)] = std::nullopt;
    }
    places_.push_back(inner);
    return true;
  }

  bool close() {
    places_.pop_back();
    return true;
  }

  Manifest manifest_;
  std::vector<Place> places_;
  std::string key_;  // the member being read in the top-level object or "scripts"
  std::array<std::vector<std::string>, kDependencySections.size()> sections_;
};

}  // namespace

// The view points into the map's own string, so it lasts only while that entry is unchanged.
std::optional<std::string_view> Manifest::script_text(std::string_view script) const {
  auto it = scripts.find(script);
  if (it == scripts.end() || !it->second) return std::nullopt;
  return std::string_view(*it->second);
}

bool Manifest::has_script(std::string_view script) const { return scripts.contains(script); }

std::optional<Manifest> parse(std::string_view text) {
  Reader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.take();
}

std::optional<Manifest> read(const std::filesystem::path& root) {
  std::string text;
  try {
    text = workspace::read_file_bytes(root, "package.json", kReadLimit);
  } catch (const workspace::WorkspaceError&) {
    return std::nullopt;
  }
  return parse(text);
}

}  // namespace bv::package_manifest
