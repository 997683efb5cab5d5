/*
 * Sorts names into key files, login files or neither by matching their ASCII-lowercased form
 * against two glob lists, and applies that test to the components of a path.
 */
#include "core/credential_files.hpp"

#include <fnmatch.h>

#include <string>

#include "core/sensitive.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::workspace {

CredentialKind credential_kind(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  auto any = [&](const auto& globs) {
    for (const char* glob : globs)
      if (::fnmatch(glob, lower.c_str(), 0) == 0) return true;
    return false;
  };
  if (any(kKeyFileGlobs)) return CredentialKind::Key;
  if (any(kCredentialFileGlobs)) return CredentialKind::Login;
  return CredentialKind::None;
}

bool names_credentials(const std::filesystem::path& path) {
  // Folders count too: in home/.aws/config the second component matches, although config alone
  // would not.
  for (const auto& component : path)
    if (credential_kind(utf8::path_text(component)) != CredentialKind::None) return true;
  return false;
}

bool is_hidden_from_tools(const std::filesystem::path& path) { return is_sensitive(path) || names_credentials(path); }

}  // namespace bv::workspace
