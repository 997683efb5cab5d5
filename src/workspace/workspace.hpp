#pragma once
#include <filesystem>

// Workspace path guard and file reads.
namespace bv::workspace {

// Whether a path (relative or absolute) names secret material or Git internals:
// a component ".git", ".ssh", "id_rsa" or "id_ed25519", one starting with ".env" or
// ending in ".pem" or ".key", compared without regard to ASCII case. Looks at names only.
bool is_sensitive(const std::filesystem::path& path);

}  // namespace bv::workspace
