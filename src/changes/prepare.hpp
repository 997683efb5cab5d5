#pragma once
// Preparation of a change set: edit operations turned into the complete new text of
// every file they touch, validated against the workspace and the hashes the model saw.
// Nothing is written or recorded here.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "changes/changeset.hpp"

namespace bv::changeset {

inline constexpr std::size_t kMaxOperations = 40;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxFileBytes = 262144;

// Builds the change set, or throws bv::Error with the first refusal's sentence.
ChangeSet prepare(const std::string& workspace, const std::vector<EditOp>& operations);

// Model text adapted to a file that uses carriage return + line feed.
std::string normalize_newlines(std::string_view file_text, std::string_view piece);

// 1 to 200 bytes; first character Alphabetic, "_" or "$"; then Alphabetic, Numeric, "_", "$".
bool is_identifier(std::string_view text);

// Every identifier occurrence of `old_name` (not inside a longer identifier, not next to
// "$") replaced by `new_name`; nothing when there is none.
std::optional<std::string> rename_identifier(std::string_view text, std::string_view old_name,
                                             std::string_view new_name);

// Throws bv::Error "<relative>: target is not a regular file" when the last component of
// `relative` under the workspace is a link: a link is never edited itself, whatever it
// points at, and a card naming the link would hide the file that is written.
void refuse_link_target(const std::filesystem::path& canonical_workspace, const std::string& relative);

// Where a new file may be created: the absolute target, or throws bv::Error with a reason
// that does not repeat the path.
std::filesystem::path new_file_target(const std::filesystem::path& canonical_workspace, std::string_view relative);

}  // namespace bv::changeset
