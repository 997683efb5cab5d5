#pragma once
// The agent's single-file edit proposals and the applied edits awaiting their review,
// with the verification command bound to each and the text of its run. In memory only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "workspace/commands.hpp"

namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::edits {

struct PendingEdit {
  std::string workspace;
  std::filesystem::path path;
  std::string before;
  std::string after;
  std::string old_text;
  std::string new_text;
  std::optional<std::string> command_id;
  std::optional<std::string> evidence;
  bool create = false;
};

struct EditPreview {
  std::string id;
  std::string path;
  std::string before;
  std::string after;
  Json to_json() const;
};

struct AppliedEdit {
  std::string workspace;
  std::string file_path;
  std::optional<std::string> verification_id;
  std::optional<std::string> verification_evidence;
};

struct ReviewInput {
  std::string path;
  std::string old_text;
  std::string new_text;
  std::optional<std::string> evidence;
  std::optional<std::string> command_id;
};

struct AppliedSnapshot {
  std::string workspace;
  std::string path;
  std::optional<std::string> before;
  std::string after;
};

class EditStore {
public:
  EditStore();

  EditPreview preview(const std::string& workspace, const std::string& file_path, const std::string& old_text,
                      const std::string& new_text);
  EditPreview preview_create(const std::string& workspace, const std::string& file_path, const std::string& content);
  // Writes the proposal when the file still holds the previewed text and `access` (when
  // given) still admits its workspace, looked up just before the write; the proposal is
  // consumed either way. Returns the written file's absolute path.
  std::string apply(const std::string& edit_id, const workspace::Authorizer& access = {});
  void reject(const std::string& edit_id);
  std::string describe(const std::string& edit_id);

  AppliedSnapshot applied_snapshot(const std::string& edit_id);
  AppliedEdit applied_edit(const std::string& edit_id);
  ReviewInput take_review(const std::string& edit_id);
  ReviewInput review_context(const std::string& edit_id);

  // An edit was applied elsewhere and now awaits its review.
  void add_applied(const std::string& edit_id, const std::string& workspace, const std::string& file_path);
  // The review is over; the edit no longer awaits it.
  void finish_review(const std::string& edit_id);

  void bind_verification(const std::string& edit_id, const std::string& command_id);
  // Stores the text (first 12,000 characters) on every awaiting edit bound to the command.
  void record_verification(const std::string& command_id, const std::string& text);

private:
  EditPreview insert(PendingEdit edit, const std::string& workspace, const std::string& shown_path);

  Guarded<std::map<std::string, PendingEdit>> proposals_;
  Guarded<std::map<std::string, PendingEdit>> applied_;
};

// Binds apply_edit and reject_edit. The edit store, engine database and session store
// are looked up in `state` on each call; `state` must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::edits
