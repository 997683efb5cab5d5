/*
 * Judges a path by its text alone: one function compares each component with a fixed set of name
 * patterns, the other scans the bytes for control characters.
 */
#include "core/sensitive.hpp"

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::workspace {

bool is_sensitive(const std::filesystem::path& path) {
  for (const auto& component : path) {
    const std::string name = text::ascii_lower(utf8::path_text(component));
    const std::string_view n = name;
    if (n == ".git" || n == ".ssh" || n == "id_rsa" || n == "id_ed25519") return true;
    // A prefix test, so ".env.local" matches, and ".environment" does too.
    if (n.starts_with(".env")) return true;
    if (n.ends_with(".pem") || n.ends_with(".key")) return true;
  }
  return false;
}

bool has_control_character(std::string_view path) {
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace bv::workspace
