/*
 * Keeps proposed single-file edits in memory, writes an approved one to disk and holds it until
 * its review ends. A preview checks the request and stores a PendingEdit in proposals_ without
 * touching the file; apply takes it out, checks the disk again, writes, and moves it to applied_
 * under the same id. The review and verification methods work on applied_ alone. The bound
 * commands add the permission log around these calls and, after a successful write, a journal
 * entry through which the edit can be rolled back.
 */
#include "changes/edits.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "changes/workspace_lock.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "store/db.hpp"
#include "store/history.hpp"
#include "workspace/workspace.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace bv::edits {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kEvidenceChars = 12000;
// In bytes (128 * 1024), as it is compared with std::string sizes and passed to the bounded read;
// kEvidenceChars counts characters instead.
constexpr std::size_t kLimit = 131072;
constexpr const char* kNoEdit = "No applied edit is pending review";
constexpr const char* kExpired = "Edit proposal expired";
constexpr const char* kStale = "File changed since preview; edit was not applied";
constexpr const char* kReviewStale = "File changed after application; review context is stale";

[[noreturn]] void fail_errno(int err) { throw Error(std::strerror(err)); }

// The whole file as UTF-8 text through the workspace's bounded no-link read: a link, FIFO
// or device put in its place since the preview gets its sentence at once, and a file
// over the edit limit the size sentence, never read or held in memory.
std::string read_text(const fs::path& root, const fs::path& path) {
  const auto rel = paths::strip_root(root, path);
  // An empty relative path is the workspace folder itself, which cannot be an edit target.
  if (!rel || rel->empty()) throw workspace::WorkspaceError(workspace::ErrorKind::Outside);
  std::string out;
  try {
    out = workspace::read_file_bytes(root, *rel, kLimit);
  } catch (const workspace::WorkspaceError& e) {
    if (e.kind() == workspace::ErrorKind::TooLarge) throw Error("File exceeds 128 KB limit");
    if (e.kind() == workspace::ErrorKind::Io) throw Error(e.io_text());
    throw;
  }
  // The text goes into JSON previews and is compared as a string, so a file that is not UTF-8 is
  // refused rather than altered.
  if (!utf8::is_valid(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

// The folder must exist. Storing its resolved form matters because later containment checks
// compare it with resolved parent folders.
std::string resolved_root(const std::string& workspace) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(workspace), ec);
  if (ec) throw Error(ec.message());
  return root.string();
}

// The parent as the file system resolves it now must be the previewed one, inside the
// workspace, so a folder swapped for a link after the preview cannot redirect the write.
bool parent_unchanged(const PendingEdit& e) {
  std::error_code ec;
  fs::path parent = fs::canonical(e.path.parent_path(), ec);
  if (ec) throw Error(ec.message());
  // The comparison is exact, so the stored path must already have had a resolved parent at preview
  // time. A parent that no longer exists does not return false: canonical fails above and its
  // error text is thrown.
  return parent == e.path.parent_path() && paths::lies_within(fs::path(e.workspace), parent);
}

// The reviewer gets the replaced and the new fragment, not the whole file; for a created file the
// old fragment is empty and the new one is the full content.
ReviewInput review_input(const PendingEdit& e) {
  return ReviewInput{e.path.string(), e.old_text, e.new_text, e.evidence, e.command_id};
}

// A review describes what apply wrote, so the file must still equal the whole stored result; a
// later save anywhere in it makes the context stale.
ReviewInput checked_review(const PendingEdit& e) {
  if (read_text(e.workspace, e.path) != e.after) throw Error(kReviewStale);
  return review_input(e);
}

}  // namespace

Json EditPreview::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["path"] = path;
  j["before"] = before;
  j["after"] = after;
  return j;
}

EditStore::EditStore() : proposals_("Edit store unavailable"), applied_("Review store unavailable") {}

// The preview is copied out before the edit is moved into the map. It shows the path as the caller
// wrote it, while the stored edit keeps the validated one. If the workspace cannot be resolved,
// the throw comes before the map is touched and nothing is stored.
EditPreview EditStore::insert(PendingEdit edit, const std::string& workspace, const std::string& shown_path) {
  const std::string id = ids::new_uuid();
  EditPreview preview{id, shown_path, edit.before, edit.after};
  proposals_.with([&](auto& map) {
    edit.workspace = resolved_root(workspace);
    map[id] = std::move(edit);
  });
  return preview;
}

EditPreview EditStore::preview(const std::string& workspace, const std::string& file_path, const std::string& old_text,
                               const std::string& new_text) {
  // Empty old text is refused because it would match at every position and so name no place to
  // edit.
  if (old_text.empty() || new_text.size() > kLimit || old_text == new_text)
    throw Error("Edit must replace nonempty text with a different value under 128 KB");
  fs::path path = workspace::validated_file_path(workspace, file_path);
  changeset::refuse_link_target(resolved_root(workspace), file_path);
  std::string text = read_text(resolved_root(workspace), path);
  std::size_t at = text.find(old_text);
  if (at == std::string::npos || text.find(old_text, at + old_text.size()) != std::string::npos)
    throw Error("Original text must occur exactly once");
  // With "abc", old text "b" and new text "XY", the match is at 1 and the result is "a" + "XY" +
  // "c". It is built before the original is moved into the proposal below.
  std::string after = text.substr(0, at) + new_text + text.substr(at + old_text.size());
  // Both inputs can be within the limit and the result still exceed it; such a file could not be
  // read back for its review.
  if (after.size() > kLimit) throw Error("Result exceeds 128 KB limit");
  PendingEdit e;
  e.path = std::move(path);
  e.before = std::move(text);
  e.after = std::move(after);
  e.old_text = old_text;
  e.new_text = new_text;
  return insert(std::move(e), workspace, file_path);
}

// `before` stays empty and `create` is set: apply then demands that nothing is at the path instead
// of comparing old text.
EditPreview EditStore::preview_create(const std::string& workspace, const std::string& file_path,
                                      const std::string& content) {
  if (content.empty() || content.size() > kLimit) throw Error("New file must contain 1 to 128 KB of text");
  PendingEdit e;
  e.path = workspace::validated_new_file_path(workspace, file_path);
  e.after = content;
  e.new_text = content;
  e.create = true;
  return insert(std::move(e), workspace, file_path);
}

// The proposal is taken and erased in one `with` call, so a second apply of the same id finds it
// expired. A failure after this point does not put it back: the edit has to be previewed again.
std::string EditStore::apply(const std::string& edit_id, const workspace::Authorizer& access) {
  PendingEdit e = proposals_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kExpired);
    PendingEdit out = std::move(it->second);
    map.erase(it);
    return out;
  });
  // CreateNew fails when something has appeared at the path since the preview, which is why the
  // create branch below has no content check. Replace renames over the existing file.
  const changeset::WriteMode how = e.create ? changeset::WriteMode::CreateNew : changeset::WriteMode::Replace;
  // A checkpoint restore of the folder does not run between the check and the write.
  const changeset::WorkspaceWriteLock writing(e.workspace);
  // The card may have waited long: the folder is looked up again, as it stands now.
  if (access) access(e.workspace);
  if (e.create) {
    if (!e.path.has_parent_path()) throw Error("Invalid path");
    // The check resolves the parent, so the folder of a new file must exist by now even though
    // write_atomic could create it.
    if (!parent_unchanged(e)) throw Error("New file parent changed since preview");
  } else {
    // The folder first: the bounded read refuses a folder swapped for a link as an error,
    // where it is a stale preview.
    if (!e.path.has_parent_path()) throw Error("Invalid edit path");
    if (!parent_unchanged(e)) throw Error(kStale);
    if (const auto rel = paths::strip_root(e.workspace, e.path); rel && !rel->empty())
      changeset::refuse_link_target(e.workspace, rel->string());
    // The whole file is compared, not just the replaced fragment, because `after` holds the whole
    // file and would overwrite a change made elsewhere in it.
    if (read_text(e.workspace, e.path) != e.before) throw Error(kStale);
    // Without the old mode bits the write is refused rather than made with defaults.
    struct stat st;
    if (::stat(e.path.c_str(), &st) != 0) fail_errno(errno);
  }
  // Other errors pass out from here, so a failed write leaves no entry in applied_.
  try {
    changeset::write_atomic(e.path, e.after, how);
  } catch (const changeset::LandedError&) {
    // The file is in place; only the folder's sync failed. The edit is applied.
    log::ignored_failure("syncing the folder after applying an edit");
  }
  // Copied first, because the next line moves the edit and its path into the applied map.
  std::string shown = e.path.string();
  applied_.with([&](auto& map) { map[edit_id] = std::move(e); });
  return shown;
}

// An unknown id is ignored here; reject_edit relies on describe to report it.
void EditStore::reject(const std::string& edit_id) {
  proposals_.with([&](auto& map) { map.erase(edit_id); });
}

std::string EditStore::describe(const std::string& edit_id) {
  return proposals_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kExpired);
    return it->second.path.string();
  });
}

// A created file has no `before`, not an empty one: the journal then stores null, and a rollback
// deletes the file instead of emptying it.
AppliedSnapshot EditStore::applied_snapshot(const std::string& edit_id) {
  return applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error("No applied edit");
    const PendingEdit& e = it->second;
    return AppliedSnapshot{e.workspace, e.path.string(),
                           e.create ? std::nullopt : std::optional<std::string>(e.before), e.after};
  });
}

AppliedEdit EditStore::applied_edit(const std::string& edit_id) {
  return applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    const PendingEdit& e = it->second;
    return AppliedEdit{e.workspace, e.path.string(), e.command_id, e.evidence};
  });
}

// The entry is removed before the file is checked, so a stale file also ends the review and the
// next call finds no edit. review_context makes the same check but keeps the entry until
// finish_review.
ReviewInput EditStore::take_review(const std::string& edit_id) {
  PendingEdit e = applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    PendingEdit out = std::move(it->second);
    map.erase(it);
    return out;
  });
  return checked_review(e);
}

ReviewInput EditStore::review_context(const std::string& edit_id) {
  return applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    return checked_review(it->second);
  });
}

// Only the workspace and path are known here, and they are stored as given; the texts stay empty.
// That is enough for applied_edit and for binding a verification.
void EditStore::add_applied(const std::string& edit_id, const std::string& workspace, const std::string& file_path) {
  applied_.with([&](auto& map) {
    PendingEdit e;
    e.workspace = workspace;
    e.path = file_path;
    map[edit_id] = std::move(e);
  });
}

void EditStore::finish_review(const std::string& edit_id) {
  applied_.with([&](auto& map) { map.erase(edit_id); });
}

// One command per edit: a second bind fails even with the same id, so evidence cannot come from
// two commands.
void EditStore::bind_verification(const std::string& edit_id, const std::string& command_id) {
  applied_.with([&](auto& map) {
    auto it = map.find(edit_id);
    if (it == map.end()) throw Error(kNoEdit);
    if (it->second.command_id) throw Error("Verification was already proposed for this edit");
    it->second.command_id = command_id;
  });
}

// An edit with no bound command does not match, and no match at all is no error. A later run of
// the same command replaces the earlier text.
void EditStore::record_verification(const std::string& command_id, const std::string& text) {
  applied_.with([&](auto& map) {
    for (auto& [id, edit] : map)
      if (edit.command_id == command_id) edit.evidence = std::string(utf8::take_chars(text, kEvidenceChars));
  });
}

void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("apply_edit", [&state](const ipc::Args& args) -> Json {
    auto& store = state.get<EditStore>();
    auto& sessions = state.get<history::SessionStore>();
    const std::string id = args.text("id");
    // describe throws for an expired proposal, so nothing is logged for an id that cannot be
    // applied. The path is read now because apply consumes the proposal.
    const std::string target = redact::redact_to_fit(store.describe(id), history::kMaxTargetBytes);
    // Logged before the write: if this throws, the file is untouched and the proposal still
    // pending.
    sessions.log_permission(id, "edit", "approved", target, "");
    std::string result;
    std::optional<std::string> failure;
    // The error is held back so that the "failed" row is logged before the caller sees it.
    try {
      result = store.apply(id, [&sessions](const std::string& ws) { return sessions.authorize_workspace(ws); });
    } catch (const Error& e) {
      failure = e.what();
    }
    if (!failure) {
      try {
        AppliedSnapshot s = store.applied_snapshot(id);
        const fs::path ws(s.workspace);
        // The journal stores paths relative to the workspace, so an edit without such a path gets
        // no entry.
        if (auto rel = paths::strip_root(ws, fs::path(s.path)); rel && !rel->empty()) {
          changeset::journal_external(state.get<db::EngineDb>(), utf8::lossy(s.workspace), utf8::lossy(rel->string()),
                                      s.before, s.after, std::nullopt);
        }
      } catch (const std::exception&) {
        // Journaling is best effort: the file is written either way.
      }
    }
    sessions.log_permission(id, "edit", failure ? "failed" : "applied", target,
                            failure ? redact::redact_to_fit(*failure, history::kMaxDetailBytes) : "");
    if (failure) throw Error(*failure);
    return result;
  });

  dispatcher.bind("reject_edit", [&state](const ipc::Args& args) -> Json {
    auto& store = state.get<EditStore>();
    const std::string id = args.text("id");
    const std::string target = redact::redact_to_fit(store.describe(id), history::kMaxTargetBytes);
    // Logged before the proposal is dropped, so a failed log leaves it pending and it can be
    // rejected again.
    state.get<history::SessionStore>().log_permission(id, "edit", "rejected", target, "");
    store.reject(id);
    return nullptr;
  });
}

}  // namespace bv::edits
