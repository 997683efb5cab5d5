#pragma once
// The name rule for secret material and Git internals. It lives here, below the store,
// because authorising a project folder applies it as much as every workspace read does.
#include <filesystem>
#include <string_view>

namespace bv::workspace {

// Whether a path (relative or absolute) names secret material or Git internals:
// a component ".git", ".ssh", "id_rsa" or "id_ed25519", one starting with ".env" or
// ending in ".pem" or ".key", compared without regard to ASCII case. Looks at names only.
bool is_sensitive(const std::filesystem::path& path);

// The same rule as glob patterns of one name each (".env*", "*.pem", ...), for tools that
// filter names themselves.
inline constexpr const char* kSensitiveNameGlobs[] = {".git", ".ssh", "id_rsa", "id_ed25519", ".env*", "*.pem", "*.key"};

// Whether a path's text holds a control character (0x00-0x1F or DEL). Such a path is
// refused everywhere: the system call stops at a NUL, so the name a rule checked is not
// the file opened, and the others are invisible in a card the user approves.
bool has_control_character(std::string_view path);

}  // namespace bv::workspace
