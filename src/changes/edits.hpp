#pragma once
// Applied edits awaiting their independent review, with the verification command bound
// to each and the text of its run.
#include <map>
#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace bv::edits {

struct AppliedEdit {
  std::string workspace;
  std::string file_path;
  std::optional<std::string> verification_id;
  std::optional<std::string> verification_evidence;
};

class EditStore {
public:
  EditStore();

  // An edit was applied and now awaits its review.
  void add_applied(const std::string& edit_id, const std::string& workspace, const std::string& file_path);
  // The review is over; the edit no longer awaits it.
  void finish_review(const std::string& edit_id);

  AppliedEdit applied_edit(const std::string& edit_id);
  void bind_verification(const std::string& edit_id, const std::string& preview_id);
  // Stores the text (first 12,000 characters) on every awaiting edit bound to the command.
  void record_verification(const std::string& preview_id, const std::string& text);

private:
  Guarded<std::map<std::string, AppliedEdit>> applied_;
};

}  // namespace bv::edits
