#pragma once
// The update package: one JSON text file (".bcq") that carries the owner rules, the
// model profiles and optionally an application bundle, signed with the owner key. The
// signature covers the manifest text exactly as it stands in the file, so the reader
// checks those bytes and parses the same text; it never writes the manifest again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::updates {

inline constexpr std::string_view kFormat = "bcq/1";
inline constexpr std::string_view kNotAPackage = "Not a Brindlecot update package";

inline constexpr std::string_view kRulesKind = "rules";
inline constexpr std::string_view kProfilesKind = "model_profiles";
inline constexpr std::string_view kAppKind = "app";

struct Component {
  std::string kind;
  std::string name;
  std::string version;
  std::string sha256;   // lower-case hex of the payload bytes
  std::string payload;  // the payload bytes as padded standard base64

  // kind, name, version, sha256, payload. Without payload, an "app" component's
  // payload is the empty text: the interface never reads a bundle's bytes.
  enum class Payload { Whole, AppBlank };
  Json to_json(Payload payload = Payload::Whole) const;
};

struct Manifest {
  std::string package_version;
  std::string channel;
  std::string created_at;
  std::string min_app_version;
  std::string notes;
  std::vector<Component> components;

  Json to_json(Component::Payload payload = Component::Payload::Whole) const;
};

struct Package {
  std::string format;
  std::string manifest;  // the signed text
  std::string signature;
  std::string key_id;
};

// A component of the payload bytes: their SHA-256 and base64. Never fails.
Component component(std::string_view kind, std::string_view name, std::string_view version,
                    std::string_view payload);

// The manifest as compact JSON in member order: only the quotation mark, the backslash
// and control characters escaped, everything else as UTF-8 (invalid bytes replaced).
std::string write_manifest(const Manifest& manifest);

// The package file: "{", one two-space-indented line per member, "}" with no line feed.
std::string write_package(const Package& package);

// Reads the package object: its text members required, none twice, other members
// skipped, white space only after it. Throws bv::Error kNotAPackage for any fault, as
// soon as it is read: nothing but the four texts is ever kept.
Package read_package(std::string_view text);

// Reads the manifest text by the same rules. Throws bv::Error naming the member at fault
// ("missing field `notes`") or the reader's own text with its position.
Manifest read_manifest(std::string_view text);

// A version text cut at every "." and "-", each piece an unsigned decimal number (one
// leading "+" allowed); a piece that is empty, holds anything else or passes 64 bits is
// 0. No piece is dropped.
std::vector<std::uint64_t> version_parts(std::string_view version);

// Compares two versions position by position, a missing position counting as 0:
// negative, zero or positive as `a` is older, the same or newer than `b`.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace bv::updates
