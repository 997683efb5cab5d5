#include "changes/edits.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace bv::edits {

namespace {
constexpr std::size_t kEvidenceChars = 12000;
constexpr const char* kNoEdit = "No applied edit is pending review";
}  // namespace

EditStore::EditStore() : applied_("Review store unavailable") {}

void EditStore::add_applied(const std::string& edit_id, const std::string& workspace, const std::string& file_path) {
  applied_.with([&](auto& map) { map[edit_id] = AppliedEdit{workspace, file_path, std::nullopt, std::nullopt}; });
}

void EditStore::finish_review(const std::string& edit_id) {
  applied_.with([&](auto& map) { map.erase(edit_id); });
}

AppliedEdit EditStore::applied_edit(const std::string& edit_id) {
  return applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    return it->second;
  });
}

void EditStore::bind_verification(const std::string& edit_id, const std::string& preview_id) {
  applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    if (it->second.verification_id) throw Error("Verification was already proposed for this edit");
    it->second.verification_id = preview_id;
  });
}

void EditStore::record_verification(const std::string& preview_id, const std::string& text) {
  applied_.with([&](auto& map) {
    for (auto& [id, edit] : map)
      if (edit.verification_id == preview_id) edit.verification_evidence = std::string(utf8::take_chars(text, kEvidenceChars));
  });
}

}  // namespace bv::edits
