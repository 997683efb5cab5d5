#pragma once
// Saved sessions and projects, folder and application access with the workspace
// gate, and the permission log. One SQLite connection of its own to the shared
// database file, behind one lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "store/db.hpp"

namespace bv::ipc {
class Startup;
class Dispatcher;
}  // namespace bv::ipc

namespace bv::history {

inline constexpr std::string_view kUnavailable = "Session database unavailable";

// Byte limits (inclusive). A session saves any task the task command accepts:
// 16,000 characters in any script fit in 64,000 bytes.
inline constexpr std::size_t kMaxWorkspacePathBytes = 4096;
inline constexpr std::size_t kMaxModelNameBytes = 256;
inline constexpr std::size_t kMaxTaskBytes = 64000;
inline constexpr std::size_t kMaxAnswerBytes = 128000;
inline constexpr std::size_t kMaxProjectNameChars = 100;
inline constexpr std::size_t kMaxSessionsListed = 200;
inline constexpr std::size_t kMaxPermissionsListed = 50;
inline constexpr std::size_t kMaxProposalIdBytes = 128;
inline constexpr std::size_t kMaxKindBytes = 32;
inline constexpr std::size_t kMaxDecisionBytes = 32;
inline constexpr std::size_t kMaxTargetBytes = 4096;
inline constexpr std::size_t kMaxDetailBytes = 4096;
inline constexpr std::size_t kMaxAppIdBytes = 4096;

// Typed by the interface after the user confirmed in a dialog.
inline constexpr std::string_view kClearConfirmation = "IXACCZ HOT JCOFEKKKZV IXGOMCS";

struct SessionEntry {
  std::string id;
  std::string workspace_path;
  std::string model_name;
  std::string task;
  std::string answer;
  std::string created_at;
  std::optional<std::string> project_id;
  std::string prompt_version;
};

struct ProjectEntry {
  std::string id;
  std::string name;
  std::string workspace_path;
};

struct AccessSettings {
  std::string mode;
  std::vector<std::string> selected_folders;
};

struct AppAccessSettings {
  std::string mode;
  std::vector<std::string> selected_apps;
};

struct PermissionEvent {
  std::string id;
  std::string proposal_id;
  std::string kind;
  std::string decision;
  std::string target;
  std::string detail;
  std::string created_at;
};

Json to_json(const SessionEntry& e);
Json to_json(const ProjectEntry& e);
Json to_json(const AccessSettings& s);
Json to_json(const AppAccessSettings& s);
Json to_json(const PermissionEvent& e);

// The stamp of the built-in prompts saved with each session.
using Fingerprint = std::function<std::string()>;

class SessionStore {
public:
  // Creates the folder chain, opens its own connection, runs the engine migrations and
  // creates the store's tables. Throws bv::Error with the failing layer's text.
  static std::unique_ptr<SessionStore> open(const std::filesystem::path& file, Fingerprint fingerprint = {});

  SessionStore(db::Connection conn, Fingerprint fingerprint);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Sessions and projects.
  SessionEntry add(const std::string& workspace_path, const std::string& model_name, const std::string& task,
                   const std::string& answer, const std::optional<std::string>& project_id);
  std::vector<SessionEntry> list();
  void update_answer(const std::string& id, const std::string& answer);
  void delete_session(const std::string& id);
  std::uint64_t clear_sessions(const std::string& confirmation);
  ProjectEntry create_project(const std::string& name, const std::string& workspace_path);
  std::vector<ProjectEntry> list_projects();
  void delete_project(const std::string& id);
  void assign_session_project(const std::string& session_id, const std::optional<std::string>& project_id);

  // The workspace gate: the canonical directory path every caller uses from then on.
  std::string authorize_workspace(const std::string& path);

  // Folder and application access.
  AccessSettings access_settings();
  AccessSettings set_access_mode(const std::string& mode);
  AccessSettings add_access_folder(const std::string& path);
  AccessSettings remove_access_folder(const std::string& path);
  AppAccessSettings app_access_settings();
  AppAccessSettings set_app_access_mode(const std::string& mode);
  // The caller has checked that the id names an installed application.
  AppAccessSettings set_app_grant(const std::string& app_id, bool allowed);

  // The permission log. Target and detail are redacted before the limits apply.
  void log_permission(const std::string& proposal_id, const std::string& kind, const std::string& decision,
                      const std::string& target, const std::string& detail);
  std::vector<PermissionEvent> list_permissions();

  bool poisoned() const { return conn_.poisoned(); }

private:
  Guarded<db::Connection> conn_;
  Fingerprint fingerprint_;
};

// Binds the session, project, access and permission-log commands.
void register_commands(ipc::Dispatcher& dispatcher, SessionStore& store);

// Adds the session store to the setup hook: opened on the database path right after
// the engine database, then registered and its commands bound only once every store
// of that step has opened; closed again when a later one fails.
void add_to_startup(ipc::Startup& startup, ipc::Dispatcher& dispatcher, Fingerprint fingerprint = {});

}  // namespace bv::history
