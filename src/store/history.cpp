/*
 * Keeps sessions, projects, access settings and a permission log in SQLite, and offers them as
 * dispatcher commands that answer in JSON. A command reads its arguments and calls a store method,
 * where size and path checks come before the SQL, which runs inside conn_.with. Folder access
 * meets in authorize_workspace, which turns a path into its canonical form and tests it against
 * the mode and folder list that the settings methods maintain. Changes to access settings also
 * leave a row in the log. At startup the store is opened first, and its commands are bound in a
 * later callback.
 */
#include "store/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/paths.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "core/sensitive.hpp"
#include "platform/app_access.hpp"

namespace bv::history {

namespace fs = std::filesystem;

namespace {

// The store's own tables. Sessions get `project_id` afterwards when an older file lacks it.
constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS session_entries (
  id TEXT PRIMARY KEY,
  workspace_path TEXT NOT NULL,
  model_name TEXT NOT NULL,
  task TEXT NOT NULL,
  answer TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS permission_events (
  id TEXT PRIMARY KEY,
  proposal_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  decision TEXT NOT NULL,
  target TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS access_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  mode TEXT NOT NULL CHECK (mode IN ('selected', 'full'))
);
CREATE TABLE IF NOT EXISTS access_folders (
  path TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS app_access_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  mode TEXT NOT NULL CHECK (mode IN ('selected', 'full'))
);
CREATE TABLE IF NOT EXISTS app_access_grants (
  app_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  workspace_path TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO access_settings (id, mode) VALUES (1, 'selected');
INSERT OR IGNORE INTO app_access_settings (id, mode) VALUES (1, 'selected');
)sql";

// read_row reads these columns by position, so a change in the order here must be made there too.
constexpr std::string_view kSessionColumns =
    "id, workspace_path, model_name, task, answer, created_at, project_id, prompt_version";

// Stamped on sessions until the built-in prompts can name their versions.
constexpr std::string_view kPlaceholderFingerprint = "unversioned";

constexpr const char* kSizeRefusal = "Session entry exceeds size limits";
constexpr const char* kSessionNotFound = "Session was not found";
constexpr const char* kProjectNotFound = "Project was not found";
constexpr const char* kInvalidProject = "Invalid project name or workspace";
constexpr const char* kSensitiveProject = "Choose a non-sensitive project folder";
constexpr const char* kNotAllowedFolder = "Workspace is not an allowed folder";
constexpr const char* kNotSelected =
    "This workspace is not in Selected folders. Add it in Settings or choose Full Access.";
// Also given for a path that is not a directory or is sensitive, not just for the root.
constexpr const char* kRootRefusal = "Choose a non-sensitive folder rather than the filesystem root";


// The operating system's canonical form: absolute, links resolved, no "." or "..".
// A failure is the operating system's own text.
std::string canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free below. The path
  // must exist: a missing folder throws the text for ENOENT, so callers pass that on instead of
  // their own refusal.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) throw Error(std::strerror(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// stat follows links, and a path that cannot be examined counts as not being a directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SessionEntry read_row(const db::Statement& st) {
  SessionEntry e;
  e.id = st.text(0);
  e.workspace_path = st.text(1);
  e.model_name = st.text(2);
  e.task = st.text(3);
  e.answer = st.text(4);
  e.created_at = st.text(5);
  e.project_id = st.opt_text(6);
  e.prompt_version = st.text(7);
  return e;
}

// Called with the lock held. Any failure of the lookup reads as a missing project.
void require_project(db::Connection& c, const std::string& id) {
  try {
    auto st = c.prepare("SELECT 1 FROM projects WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return;
  } catch (const Error&) {
  }
  throw Error(kProjectNotFound);
}

AccessSettings read_access(db::Connection& c) {
  AccessSettings s;
  auto mode = c.prepare("SELECT mode FROM access_settings WHERE id = 1");
  // kCreateTables seeds row 1, so a missing row is an error and is not read as some default mode.
  if (!mode.step()) throw Error("Query returned no rows");
  s.mode = mode.text(0);
  auto folders = c.prepare("SELECT path FROM access_folders ORDER BY path");
  while (folders.step()) s.selected_folders.push_back(folders.text(0));
  return s;
}

AppAccessSettings read_app_access(db::Connection& c) {
  AppAccessSettings s;
  auto mode = c.prepare("SELECT mode FROM app_access_settings WHERE id = 1");
  if (!mode.step()) throw Error("Query returned no rows");
  s.mode = mode.text(0);
  auto apps = c.prepare("SELECT app_id FROM app_access_grants ORDER BY app_id");
  while (apps.step()) s.selected_apps.push_back(apps.text(0));
  return s;
}

}  // namespace

// ---- JSON ----

namespace {

// The texts are moved, not copied: the conversation list carries whole answers.
Json moved_json(SessionEntry&& e) {
  Json j;
  j["id"] = std::move(e.id);
  j["workspacePath"] = std::move(e.workspace_path);
  j["modelName"] = std::move(e.model_name);
  j["task"] = std::move(e.task);
  j["answer"] = std::move(e.answer);
  j["createdAt"] = std::move(e.created_at);
  j["projectId"] = or_null(e.project_id);
  j["promptVersion"] = std::move(e.prompt_version);
  return j;
}

}  // namespace

Json to_json(const SessionEntry& e) { return moved_json(SessionEntry(e)); }

Json to_json(const ProjectEntry& e) {
  Json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["workspacePath"] = e.workspace_path;
  return j;
}

Json to_json(const AccessSettings& s) {
  Json j;
  j["mode"] = s.mode;
  j["selectedFolders"] = s.selected_folders;
  return j;
}

Json to_json(const AppAccessSettings& s) {
  Json j;
  j["mode"] = s.mode;
  j["selectedApps"] = s.selected_apps;
  return j;
}

Json to_json(const PermissionEvent& e) {
  Json j;
  j["id"] = e.id;
  j["proposalId"] = e.proposal_id;
  j["kind"] = e.kind;
  j["decision"] = e.decision;
  j["target"] = e.target;
  j["detail"] = e.detail;
  j["createdAt"] = e.created_at;
  return j;
}

// ---- Opening ----

std::unique_ptr<SessionStore> SessionStore::open(const fs::path& file, Fingerprint fingerprint) {
  if (file.has_parent_path()) db::create_private_dirs(file.parent_path());
  db::Connection conn = db::Connection::open(file);
  db::migrate(conn);
  // Can run on every open: existing tables are left alone, and INSERT OR IGNORE keeps a mode that
  // was chosen earlier, so 'full' does not fall back to 'selected'.
  conn.exec(kCreateTables);
  bool has_project_id = false;
  {
    auto info = conn.prepare("PRAGMA table_info(session_entries)");
    while (info.step())
      if (info.text(1) == "project_id") has_project_id = true;
  }
  if (!has_project_id) conn.exec("ALTER TABLE session_entries ADD COLUMN project_id TEXT");
  return std::make_unique<SessionStore>(std::move(conn), std::move(fingerprint));
}

SessionStore::SessionStore(db::Connection conn, Fingerprint fingerprint)
    : conn_(std::string(kUnavailable), std::move(conn)), fingerprint_(std::move(fingerprint)) {
  // Calling an empty std::function throws, and add calls this one for each session it saves.
  if (!fingerprint_) fingerprint_ = [] { return std::string(kPlaceholderFingerprint); };
}

// ---- Sessions ----

namespace {

// A conversation's answer holds the output of the commands the user approved in it; it is
// kept redacted like every stored text, within the limit the caller was held to.
std::string stored_answer(const std::string& answer) { return redact::redact_to_fit(answer, kMaxAnswerBytes); }

}  // namespace

// Checks sizes, then does the project lookup, the insert and the read-back in one hold of the
// lock, so no other call on this store can delete the project in between. The limits are inclusive
// and apply to the answer before redaction: 128,000 bytes pass and 128,001 are refused.
SessionEntry SessionStore::add(const std::string& workspace_path, const std::string& model_name,
                               const std::string& task, const std::string& answer,
                               const std::optional<std::string>& project_id) {
  if (workspace_path.size() > kMaxWorkspacePathBytes || model_name.size() > kMaxModelNameBytes ||
      task.size() > kMaxTaskBytes || answer.size() > kMaxAnswerBytes)
    throw Error(kSizeRefusal);
  std::string id = ids::new_uuid();
  return conn_.with([&](db::Connection& c) {
    if (project_id) require_project(c, *project_id);
    std::string stamp = fingerprint_();
    c.prepare("INSERT INTO session_entries (id, workspace_path, model_name, task, answer, project_id, "
              "prompt_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, id)
        .bind(2, workspace_path)
        .bind(3, model_name)
        .bind(4, task)
        .bind(5, stored_answer(answer))
        .bind(6, project_id)
        .bind(7, stamp)
        .run();
    // Read back because created_at is filled in by the database and the answer may have been
    // changed by redaction.
    auto st = c.prepare("SELECT " + std::string(kSessionColumns) + " FROM session_entries WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw Error("Query returned no rows");
    return read_row(st);
  });
}

std::vector<SessionEntry> SessionStore::list() {
  return conn_.with([&](db::Connection& c) {
    // created_at has a resolution of one second, so rowid gives the order of insertion. With 250
    // sessions stored, the 50 oldest are left out.
    auto st = c.prepare("SELECT " + std::string(kSessionColumns) +
                        " FROM session_entries ORDER BY rowid DESC LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(kMaxSessionsListed));
    std::vector<SessionEntry> out;
    while (st.step()) out.push_back(read_row(st));
    return out;
  });
}

// As in add, the size limit is tested on the text as received and the redacted form is stored.
void SessionStore::update_answer(const std::string& id, const std::string& answer) {
  if (answer.size() > kMaxAnswerBytes) throw Error("Session answer exceeds size limit");
  conn_.with([&](db::Connection& c) {
    c.prepare("UPDATE session_entries SET answer = ?1 WHERE id = ?2").bind(1, stored_answer(answer)).bind(2, id).run();
    // SQLite counts a matched row even when the new answer equals the old one, so zero means that
    // no session has this id.
    if (c.changes() == 0) throw Error(kSessionNotFound);
  });
}

void SessionStore::delete_session(const std::string& id) {
  conn_.with([&](db::Connection& c) {
    c.prepare("DELETE FROM session_entries WHERE id = ?1").bind(1, id).run();
    if (c.changes() == 0) throw Error(kSessionNotFound);
  });
}

std::uint64_t SessionStore::clear_sessions(const std::string& confirmation) {
  // An exact match is required, with no trimming, and it is tested before anything is deleted.
  if (confirmation != kClearConfirmation) throw Error("Full history deletion requires explicit confirmation");
  return conn_.with([&](db::Connection& c) {
    // Projects and the permission log are kept; the result is the number of sessions removed, 0
    // for an empty history.
    c.prepare("DELETE FROM session_entries").run();
    return static_cast<std::uint64_t>(c.changes());
  });
}

// ---- Projects ----

ProjectEntry SessionStore::create_project(const std::string& name, const std::string& workspace_path) {
  // The limit counts characters after trimming, not bytes: 100 characters of three bytes each are
  // accepted although they take 300 bytes. A name of blanks alone is refused.
  std::string trimmed(text::trim(name));
  if (trimmed.empty() || utf8::char_count(trimmed) > kMaxProjectNameChars ||
      workspace_path.size() > kMaxWorkspacePathBytes)
    throw Error(kInvalidProject);
  std::string folder;
  // A blank workspace is allowed and is stored as an empty string, a project without a folder.
  if (!text::trim(workspace_path).empty()) {
    std::string canonical = canonical_path(workspace_path);
    std::string text = utf8::path_text(canonical);
    // The tests use the canonical path, so a link to a sensitive folder is judged by its target.
    if (!is_directory(canonical) || workspace::is_sensitive(canonical)) throw Error(kSensitiveProject);
    folder = text;
  }
  ProjectEntry entry{ids::new_uuid(), trimmed, folder};
  conn_.with([&](db::Connection& c) {
    c.prepare("INSERT INTO projects (id, name, workspace_path) VALUES (?1, ?2, ?3)")
        .bind(1, entry.id)
        .bind(2, entry.name)
        .bind(3, entry.workspace_path)
        .run();
  });
  return entry;
}

std::vector<ProjectEntry> SessionStore::list_projects() {
  return conn_.with([&](db::Connection& c) {
    auto st = c.prepare("SELECT id, name, workspace_path FROM projects ORDER BY rowid DESC");
    std::vector<ProjectEntry> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
    return out;
  });
}

void SessionStore::delete_project(const std::string& id) {
  conn_.with([&](db::Connection& c) {
    // Both statements take effect together or not at all. The project's sessions are kept and
    // merely lose their project.
    db::Transaction tx(c);
    c.prepare("UPDATE session_entries SET project_id = NULL WHERE project_id = ?1").bind(1, id).run();
    c.prepare("DELETE FROM projects WHERE id = ?1").bind(1, id).run();
    // changes() speaks of the latest statement, so it must be read right after the DELETE. A
    // project without sessions is still deleted normally.
    if (c.changes() == 0) throw Error(kProjectNotFound);  // rolls the sessions back with it
    tx.commit();
  });
}

void SessionStore::assign_session_project(const std::string& session_id,
                                          const std::optional<std::string>& project_id) {
  conn_.with([&](db::Connection& c) {
    // The lookup comes first, so an unknown project is reported even when the session is unknown
    // too, and an id with no project behind it is not stored.
    if (project_id) require_project(c, *project_id);
    c.prepare("UPDATE session_entries SET project_id = ?1 WHERE id = ?2").bind(1, project_id).bind(2, session_id).run();
    if (c.changes() == 0) throw Error(kSessionNotFound);
  });
}

// ---- Workspace gate and folder access ----

std::string SessionStore::authorize_workspace(const std::string& path) {
  // Links and ".." are resolved before any test, so the folder judged is the one returned. A path
  // that does not exist fails here with the system's text.
  std::string canonical = canonical_path(path);
  std::string text = utf8::path_text(canonical);
  // Applies in both modes: full access does not open sensitive folders.
  if (!is_directory(canonical) || workspace::is_sensitive(canonical)) throw Error(kNotAllowedFolder);
  AccessSettings settings = access_settings();
  // Full mode skips the list. In selected mode an empty list admits nothing, which is the state of
  // a new database.
  if (settings.mode == "selected") {
    bool admitted = false;
    for (const auto& folder : settings.selected_folders) {
      if (paths::lies_within(fs::path(folder), fs::path(text))) {
        admitted = true;
        break;
      }
    }
    if (!admitted) throw Error(kNotSelected);
  }
  return text;
}

AccessSettings SessionStore::access_settings() {
  return conn_.with([](db::Connection& c) { return read_access(c); });
}

AccessSettings SessionStore::set_access_mode(const std::string& mode) {
  // The table's CHECK accepts the same two values; testing here gives a clear message, and a new
  // mode must be added in both places.
  if (mode != "selected" && mode != "full") throw Error("Unknown access mode");
  conn_.with([&](db::Connection& c) {
    c.prepare("UPDATE access_settings SET mode = ?1 WHERE id = 1").bind(1, mode).run();
  });
  // No proposal lies behind a settings change, so "settings" takes the place of its id. The event
  // is written after the change, in a lock hold of its own.
  log_permission("settings", "access", mode, "workspace policy", "");
  return access_settings();
}

AccessSettings SessionStore::add_access_folder(const std::string& path) {
  std::string canonical = canonical_path(path);
  std::string text = utf8::path_text(canonical);
  // The root would contain every path and make the selected mode equal to full access.
  if (!is_directory(canonical) || fs::path(canonical) == fs::path("/") || workspace::is_sensitive(canonical))
    throw Error(kRootRefusal);
  conn_.with([&](db::Connection& c) {
    // The canonical text is stored, so a link is saved as its target. Adding a folder again leaves
    // one row, but the event below is logged again.
    c.prepare("INSERT OR IGNORE INTO access_folders (path) VALUES (?1)").bind(1, text).run();
  });
  log_permission("settings", "access", "folder added", text, "");
  return access_settings();
}

AccessSettings SessionStore::remove_access_folder(const std::string& path) {
  // The text is compared as given, without resolving it, so a folder that is gone from the disk
  // can still be removed. The caller must pass the path as the settings list it.
  bool removed = conn_.with([&](db::Connection& c) {
    c.prepare("DELETE FROM access_folders WHERE path = ?1").bind(1, path).run();
    return c.changes() > 0;
  });
  if (!removed) throw Error("Folder was not in the selected list");
  log_permission("settings", "access", "folder removed", path, "");
  return access_settings();
}

// ---- Application access ----

AppAccessSettings SessionStore::app_access_settings() {
  return conn_.with([](db::Connection& c) { return read_app_access(c); });
}

AppAccessSettings SessionStore::set_app_access_mode(const std::string& mode) {
  if (mode != "selected" && mode != "full") throw Error("Unknown application access mode");
  conn_.with([&](db::Connection& c) {
    // Grants are kept when the mode changes to full, and count again on a return to selected.
    c.prepare("UPDATE app_access_settings SET mode = ?1 WHERE id = 1").bind(1, mode).run();
  });
  log_permission("settings", "application access", mode, "application policy", "");
  return app_access_settings();
}

AppAccessSettings SessionStore::set_app_grant(const std::string& app_id, bool allowed) {
  if (app_id.size() > kMaxAppIdBytes || text::trim(app_id).empty()) throw Error("Invalid application ID");
  // Both branches can be repeated: granting twice keeps one row, and revoking an id that was not
  // granted is no error. Either way an event is logged.
  conn_.with([&](db::Connection& c) {
    if (allowed)
      c.prepare("INSERT OR IGNORE INTO app_access_grants (app_id) VALUES (?1)").bind(1, app_id).run();
    else
      c.prepare("DELETE FROM app_access_grants WHERE app_id = ?1").bind(1, app_id).run();
  });
  log_permission("settings", "application access", allowed ? "allowed" : "revoked", app_id, "");
  return app_access_settings();
}

// ---- Permission log ----

void SessionStore::log_permission(const std::string& proposal_id, const std::string& kind,
                                  const std::string& decision, const std::string& target,
                                  const std::string& detail) {
  // Approved command lines and addresses can carry secrets: mask them first, then
  // apply the limits to what would actually be stored.
  std::string safe_target = redact::redact(target);
  std::string safe_detail = redact::redact(detail);
  // Proposal id, kind and decision are stored as given, so callers must keep secrets out of them.
  // Masking can change a length, so a target over 4,096 bytes passes if its masked form fits.
  if (proposal_id.size() > kMaxProposalIdBytes || kind.size() > kMaxKindBytes ||
      decision.size() > kMaxDecisionBytes || safe_target.size() > kMaxTargetBytes ||
      safe_detail.size() > kMaxDetailBytes)
    throw Error("Permission event exceeds size limits");
  std::string id = ids::new_uuid();
  conn_.with([&](db::Connection& c) {
    c.prepare("INSERT INTO permission_events (id, proposal_id, kind, decision, target, detail) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, id)
        .bind(2, proposal_id)
        .bind(3, kind)
        .bind(4, decision)
        .bind(5, safe_target)
        .bind(6, safe_detail)
        .run();
  });
}

std::vector<PermissionEvent> SessionStore::list_permissions() {
  return conn_.with([](db::Connection& c) {
    // The newest 50 events by insertion. The columns follow the field order of PermissionEvent,
    // which the braces below fill by position.
    auto st = c.prepare("SELECT id, proposal_id, kind, decision, target, detail, created_at "
                        "FROM permission_events ORDER BY rowid DESC LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(kMaxPermissionsListed));
    std::vector<PermissionEvent> out;
    while (st.step())
      out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6)});
    return out;
  });
}

// ---- Commands ----

namespace {

template <typename T>
Json json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

void register_commands(ipc::Dispatcher& d, SessionStore& store) {
  // The handlers keep this plain pointer, so the store must outlive any command that can still
  // run.
  SessionStore* s = &store;
  d.bind("save_session", [s](const ipc::Args& a) {
    return to_json(s->add(a.text("workspacePath"), a.text("modelName"), a.text("task"), a.text("answer"),
                          a.opt_text("projectId")));
  });
  d.bind("list_sessions", [s](const ipc::Args&) {
    Json out = Json::array();
    // The list is a temporary of this loop, so its entries can be emptied.
    for (auto& e : s->list()) out.push_back(moved_json(std::move(e)));
    return out;
  });
  d.bind("update_session_answer", [s](const ipc::Args& a) {
    s->update_answer(a.text("id"), a.text("answer"));
    return Json(nullptr);
  });
  d.bind("delete_session", [s](const ipc::Args& a) {
    s->delete_session(a.text("id"));
    return Json(nullptr);
  });
  d.bind("clear_sessions", [s](const ipc::Args& a) { return Json(s->clear_sessions(a.text("confirmation"))); });
  d.bind("create_project", [s](const ipc::Args& a) {
    return to_json(s->create_project(a.text("name"), a.text("workspacePath")));
  });
  d.bind("list_projects", [s](const ipc::Args&) { return json_list(s->list_projects()); });
  d.bind("delete_project", [s](const ipc::Args& a) {
    s->delete_project(a.text("id"));
    return Json(nullptr);
  });
  d.bind("assign_session_project", [s](const ipc::Args& a) {
    s->assign_session_project(a.text("sessionId"), a.opt_text("projectId"));
    return Json(nullptr);
  });
  d.bind("list_permission_events", [s](const ipc::Args&) { return json_list(s->list_permissions()); });
  d.bind("get_access_settings", [s](const ipc::Args&) { return to_json(s->access_settings()); });
  d.bind("set_access_mode", [s](const ipc::Args& a) { return to_json(s->set_access_mode(a.text("mode"))); });
  d.bind("add_access_folder", [s](const ipc::Args& a) { return to_json(s->add_access_folder(a.text("path"))); });
  d.bind("remove_access_folder",
         [s](const ipc::Args& a) { return to_json(s->remove_access_folder(a.text("path"))); });
  d.bind("get_app_access_settings", [s](const ipc::Args&) { return to_json(s->app_access_settings()); });
  d.bind("set_app_access_mode", [s](const ipc::Args& a) { return to_json(s->set_app_access_mode(a.text("mode"))); });
  d.bind("set_app_grant", [s](const ipc::Args& a) {
    std::string id = a.text("appId");
    // Revoking is refused too once the application is gone: only listed ids change.
    if (!app_access::is_installed(id)) throw Error("Choose an installed application from the list");
    return to_json(s->set_app_grant(id, a.boolean("allowed")));
  });
  // One scan per call serves both the list and each row's installed check; settings that
  // cannot be read leave every row not allowed rather than failing the listing.
  d.bind("list_supported_apps", [s](const ipc::Args&) {
    auto apps = app_access::installed_apps();
    std::optional<AppAccessSettings> settings;
    try {
      settings = s->app_access_settings();
    } catch (const Error&) {
    }
    Json out = Json::array();
    for (auto& app : apps) {
      if (settings) {
        const auto& granted = settings->selected_apps;
        // Full mode allows each application whatever the grants say; otherwise the id must match a
        // grant exactly.
        app.allowed = settings->mode == "full" || std::find(granted.begin(), granted.end(), app.id) != granted.end();
      }
      out.push_back(app_access::to_json(app));
    }
    return out;
  });
}

void add_to_startup(ipc::Startup& startup, ipc::Dispatcher& dispatcher, Fingerprint fingerprint) {
  ipc::Dispatcher* d = &dispatcher;
  startup.add_store([d, fingerprint](ipc::SetupContext& ctx) {
    // Both callbacks below share one inner pointer through the outer one, so close drops the store
    // that register_in_state would publish. Capturing the inner pointer directly would give each
    // callback a copy, and the store would stay open until both were destroyed.
    auto holder = std::make_shared<std::shared_ptr<SessionStore>>(SessionStore::open(ctx.db_path, fingerprint));
    ipc::OpenedStore opened;
    // Must run before close: afterwards the inner pointer is empty and **holder has nothing to
    // refer to. State and dispatcher are not owned here, so both must outlive this callback.
    opened.register_in_state = [holder, d, &state = ctx.state] {
      state.manage(*holder);
      register_commands(*d, **holder);
    };
    opened.close = [holder] { holder->reset(); };
    return opened;
  });
}

}  // namespace bv::history
