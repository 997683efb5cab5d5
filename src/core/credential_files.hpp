#pragma once
// Credential files by name, the one list for every place that keeps them out: the workspace
// tools' reads, searches and diffs, and the deploy preview.
#include <filesystem>
#include <string_view>

namespace bv::workspace {

// Globs of one name each, matched without regard to ASCII case. Private keys and key
// stores go by extension; the others are the files (and the folder, .aws) where programs
// keep logins.
inline constexpr const char* kKeyFileGlobs[] = {"*.pem", "*.key", "*.p8",       "*.p12", "*.pfx",
                                                "*.jks", "*.ppk", "*.keystore", "*.asc", "*.gpg"};
inline constexpr const char* kCredentialFileGlobs[] = {
    "id_rsa", "id_dsa",     "id_ecdsa",         "id_ed25519",           "id_ecdsa_sk",      "id_ed25519_sk",
    ".netrc", ".npmrc",     ".pgpass",          ".pypirc",              ".git-credentials", ".htpasswd",
    ".aws",   ".dockercfg", "credentials.json", "service-account*.json"};

enum class CredentialKind { None, Key, Login };

// What the list says of one file or folder name.
CredentialKind credential_kind(std::string_view name);

// Whether any component of a path is named in the list.
bool names_credentials(const std::filesystem::path& path);

// What the workspace tools never show a model: the sensitive-name rule (core/sensitive.hpp)
// and this list, on any component.
bool is_hidden_from_tools(const std::filesystem::path& path);

}  // namespace bv::workspace
