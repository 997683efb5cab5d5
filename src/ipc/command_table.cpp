// The command table: every IPC command with its argument keys in decoding order,
// the kinds they decode as, its success value, its mode and its serving subsystem.
#include <unordered_map>

#include "ipc/dispatcher.hpp"

namespace bv::ipc {

namespace {

using K = ArgKind;
// Short names for the three modes keep a table row readable as columns. The mode is chosen per
// command, not per subsystem: in subsystem 2 `list_projects` is Sync while `list_sessions` is
// Async. The commands that stop or cancel long work, such as `stop_task`, `stop_objective`,
// `cancel_model_download` and `cancel_image_job`, are Sync although the work they end is started
// by an Async command.
constexpr Mode Sync = Mode::Sync;
// Every row that takes a K::Channel argument has this mode, from `pull_model` to `vision_chat`;
// keep to that when adding a command that reports progress or streams text. The reverse doesn't
// hold: `warm_model` and `list_models` are Async without a channel.
constexpr Mode Async = Mode::Async;
// Used just by the terminal commands that act on a session already open and name it by `id`:
// write, resize, ack, close, attach and command. Opening a session is Async, and listing the
// sessions is Sync, so a new terminal command doesn't get this mode merely by belonging to the
// terminal.
constexpr Mode Input = Mode::Input;

// Describes an argument the caller must give. `type` names the record or the channel's payload and
// is passed for the kinds Record, RecordList, RecordOrRow and Channel; plain kinds such as Text,
// Bool, U32 and TextList leave it at its default. The views are stored as they are, without
// copying the text, so pass string literals, as the table does: a view of a temporary string would
// dangle once the table is built.
ArgSpec req(std::string_view key, ArgKind kind, std::string_view type = {}) {
  // The `false` is the optional flag, and it is the one value in which this helper differs from
  // opt(). Going through the two helpers keeps a bare true or false out of the argument lists,
  // where it would be easy to misread. The values are given by position, so they must follow the
  // order in which ArgSpec declares its fields. Example: req("url", K::Text) becomes key `url`,
  // kind Text, optional false.
  return ArgSpec{key, kind, false, type};
}
// Describes an argument the caller may leave out, with the same lifetime rule for its text as
// req(). Being optional is a property of the entry and not of its place: `terminal_open` lists the
// optional `workspacePath` before the required `cols` and `rows`, and `run_task` has an optional
// key between required ones. Don't assume that the optional arguments come last.
ArgSpec opt(std::string_view key, ArgKind kind, std::string_view type = {}) {
  // Example: opt("limit", K::U32) becomes key `limit`, kind U32, optional true. The entry has no
  // place for a default value, so what a missing argument means is up to the code that serves the
  // command.
  return ArgSpec{key, kind, true, type};
}

// Builds the rows by value; command_table() calls this once and keeps the result. Rows are grouped
// by subsystem in rising order, 1 to 13, for the reader: find_command() goes by name, so moving a
// row doesn't change a lookup. In rows with a channel, the channel is the last argument. Bool
// arguments such as `confirmed`, `ownerApproved` and `allowDowngrade` are all required, so no row
// lets a missing flag stand for false. The result column is descriptive text, as in "number of
// sessions deleted", not just type names, so it can't be used as a type name unread.
std::vector<CommandSpec> build_table() {
  // Columns: name, arguments (required or optional key, kind, record or payload type), result,
  // mode, subsystem, ui. `delete_project_memory` also takes an optional `workspacePath`, so a note
  // can be deleted only from the workspace it belongs to.
  // clang-format off
  return {
      {"open_external_url", {req("url", K::Text)}, "null", Sync, 1, true},
      {"set_window_theme", {req("theme", K::Text)}, "null", Sync, 1, true},
      {"save_session", {req("workspacePath", K::Text), req("modelName", K::Text), req("task", K::Text), req("answer", K::Text), opt("projectId", K::Text)}, "history::SessionEntry", Sync, 2, true},
      {"list_sessions", {}, "list of history::SessionEntry", Async, 2, true},
      {"update_session_answer", {req("id", K::Text), req("answer", K::Text)}, "null", Sync, 2, true},
      {"delete_session", {req("id", K::Text)}, "null", Sync, 2, true},
      {"clear_sessions", {req("confirmation", K::Text)}, "number of sessions deleted", Sync, 2, true},
      {"create_project", {req("name", K::Text), req("workspacePath", K::Text)}, "history::ProjectEntry", Sync, 2, true},
      {"list_projects", {}, "list of history::ProjectEntry", Sync, 2, true},
      {"delete_project", {req("id", K::Text)}, "null", Sync, 2, true},
      {"assign_session_project", {req("sessionId", K::Text), opt("projectId", K::Text)}, "null", Sync, 2, true},
      {"list_permission_events", {}, "list of history::PermissionEvent", Sync, 2, true},
      {"get_access_settings", {}, "history::AccessSettings", Sync, 2, true},
      {"set_access_mode", {req("mode", K::Text)}, "history::AccessSettings", Sync, 2, true},
      {"add_access_folder", {req("path", K::Text)}, "history::AccessSettings", Sync, 2, true},
      {"remove_access_folder", {req("path", K::Text)}, "history::AccessSettings", Sync, 2, true},
      {"get_app_access_settings", {}, "history::AppAccessSettings", Sync, 2, true},
      {"set_app_access_mode", {req("mode", K::Text)}, "history::AppAccessSettings", Sync, 2, true},
      {"set_app_grant", {req("appId", K::Text), req("allowed", K::Bool)}, "history::AppAccessSettings", Sync, 2, true},
      {"get_engine_settings", {}, "settings::EngineSettings", Sync, 2, true},
      {"save_engine_settings", {req("next", K::Record, "settings::EngineSettings")}, "settings::EngineSettings", Sync, 2, true},
      {"list_engineering_events", {opt("objectiveId", K::Text), opt("limit", K::U32)}, "list of events::EngineeringEvent", Sync, 2, true},
      {"network_activity", {opt("limit", K::U32)}, "list of netlog::LoggedRequest", Sync, 2, true},
      {"memory_report", {}, "diagnostics::MemoryReport", Sync, 2, true},
      {"provider_status", {}, "model::ProviderStatus", Async, 3, true},
      {"list_models", {}, "list of model::ModelInfo", Async, 3, true},
      {"warm_model", {req("modelName", K::Text)}, "null", Async, 3, true},
      {"unload_model", {req("model", K::Text)}, "null", Async, 3, false},
      {"test_model", {req("modelName", K::Text)}, "model::ModelTestResult", Async, 3, true},
      {"pull_model", {req("modelName", K::Text), req("onProgress", K::Channel, "model::ModelDownloadProgress")}, "null", Async, 3, true},
      {"update_model", {req("modelName", K::Text), req("onProgress", K::Channel, "model::ModelDownloadProgress")}, "null", Async, 3, true},
      {"cancel_model_download", {}, "boolean", Sync, 3, true},
      {"model_catalog", {}, "list of model::DownloadableModel", Sync, 3, true},
      {"check_model_updates", {}, "list of model::ModelUpdate", Async, 3, true},
      {"list_provider_models", {req("providerId", K::Text), req("baseUrl", K::Text)}, "list of provider::ProviderModel", Async, 3, false},
      {"provider_health", {req("providerId", K::Text), req("baseUrl", K::Text)}, "engine_commands::ProviderReport", Async, 3, false},
      {"system_resources", {}, "router::ResourceSnapshot", Async, 3, true},
      {"list_model_profiles", {}, "list of router::ModelProfile", Sync, 3, true},
      {"save_model_profile", {req("profile", K::Record, "router::ModelProfile")}, "list of router::ModelProfile", Sync, 3, true},
      {"sync_auto_model_routing", {}, "list of router::ModelProfile", Async, 3, true},
      {"auto_configure_profiles", {}, "list of router::ModelProfile", Async, 3, true},
      {"inspect_workspace", {req("path", K::Text)}, "workspace::RepoMap", Sync, 4, true},
      {"read_workspace_file", {req("root", K::Text), req("relative", K::Text)}, "text", Sync, 4, false},
      {"refresh_project_index", {req("workspacePath", K::Text)}, "project_index::IndexSummary", Async, 4, true},
      {"related_files", {req("workspacePath", K::Text), req("path", K::Text)}, "JSON array of two lists of text", Sync, 4, false},
      {"symbol_source", {req("workspacePath", K::Text), req("path", K::Text), req("name", K::Text)}, "engine_commands::SymbolSource", Sync, 4, false},
      {"find_symbol", {req("workspacePath", K::Text), req("name", K::Text)}, "list of project_index::SymbolHit", Sync, 4, false},
      {"analyze_project", {req("workspacePath", K::Text)}, "brain::ProjectIdentity", Async, 4, true},
      {"get_project_brain", {req("workspacePath", K::Text)}, "brain::ProjectIdentity or null", Sync, 4, true},
      {"add_project_memory", {req("workspacePath", K::Text), req("kind", K::Text), req("title", K::Text), req("body", K::Text)}, "brain::MemoryEntry", Sync, 4, true},
      {"list_project_memory", {req("workspacePath", K::Text), opt("kind", K::Text)}, "list of brain::MemoryEntry", Sync, 4, true},
      {"search_project_memory", {req("workspacePath", K::Text), req("query", K::Text)}, "list of brain::MemoryEntry", Sync, 4, false},
      {"delete_project_memory", {req("id", K::Text), opt("workspacePath", K::Text)}, "null", Sync, 4, true},
      {"compact_project_memory", {req("workspacePath", K::Text)}, "number of notes folded", Sync, 4, true},
      {"clear_project_memory", {req("workspacePath", K::Text), req("confirmation", K::Text)}, "number of rows deleted", Sync, 4, true},
      {"assess_command_risk", {req("program", K::Text), req("args", K::TextList), req("workspacePath", K::Text)}, "policy::RiskAssessment", Sync, 5, false},
      {"suggest_verification", {req("id", K::Text), opt("engineeringTaskId", K::Text)}, "permissions::CommandPreview or null", Sync, 5, true},
      {"approve_command", {req("id", K::Text), opt("confirmation", K::Text)}, "text", Async, 5, true},
      {"reject_command", {req("id", K::Text)}, "null", Sync, 5, true},
      {"list_waiting_commands", {}, "list of permissions::CommandPreview", Sync, 5, true},
      {"redact_text", {req("text", K::Text)}, "text", Async, 5, true},
      {"list_grants", {}, "list of policy::ApprovalGrant", Sync, 5, true},
      {"revoke_grant", {req("id", K::Text)}, "null", Sync, 5, true},
      {"revoke_all_grants", {}, "number of grants revoked", Sync, 5, true},
      {"mac_permissions_status", {}, "list of mac_permissions::PermissionStatus", Sync, 5, true},
      {"open_permission_settings", {req("id", K::Text)}, "null", Sync, 5, true},
      {"list_supported_apps", {}, "list of app_access::InstalledApp", Sync, 5, true},
      {"start_dev_server", {req("workspacePath", K::Text)}, "processes::ProcessInfo", Async, 5, true},
      {"stop_process", {req("id", K::Text)}, "processes::ProcessInfo", Async, 5, true},
      {"list_processes", {}, "list of processes::ProcessInfo", Async, 5, true},
      {"terminal_open", {opt("workspacePath", K::Text), req("cols", K::U16), req("rows", K::U16)}, "text (session id)", Async, 5, true},
      {"terminal_write", {req("id", K::Text), req("data", K::Text)}, "null", Input, 5, true},
      {"terminal_resize", {req("id", K::Text), req("cols", K::U16), req("rows", K::U16)}, "null", Input, 5, true},
      {"terminal_ack", {req("id", K::Text), req("bytes", K::U32)}, "null", Input, 5, true},
      {"terminal_close", {req("id", K::Text)}, "null", Input, 5, true},
      {"terminal_attach", {req("id", K::Text), req("cols", K::U16), req("rows", K::U16)}, "null", Input, 5, true},
      {"terminal_command", {req("id", K::Text)}, "text or null", Input, 5, true},
      {"terminal_sessions", {}, "list of {id, workspacePath, command}", Sync, 5, true},
      {"apply_edit", {req("id", K::Text)}, "text", Sync, 6, true},
      {"reject_edit", {req("id", K::Text)}, "null", Sync, 6, true},
      {"create_checkpoint", {req("workspacePath", K::Text), req("label", K::Text)}, "changeset::Checkpoint", Async, 6, false},
      {"list_checkpoints", {req("workspacePath", K::Text)}, "list of changeset::Checkpoint", Sync, 6, true},
      {"restore_checkpoint", {req("checkpointId", K::Text), req("confirmed", K::Bool)}, "changeset::CheckpointRestore", Async, 6, true},
      {"discard_checkpoint", {req("checkpointId", K::Text), req("confirmed", K::Bool)}, "null", Async, 6, true},
      {"list_changesets", {req("workspacePath", K::Text)}, "list of changeset::JournalSummary", Sync, 6, true},
      {"changeset_diff", {req("changesetId", K::Text)}, "text", Sync, 6, true},
      {"rollback_changeset", {req("changesetId", K::Text)}, "changeset::RollbackReport", Sync, 6, true},
      {"run_task", {req("modelName", K::Text), req("task", K::Text), req("workspacePath", K::Text), opt("engineeringTaskId", K::Text), req("onProgress", K::Channel, "agent::ToolEvent")}, "agent::TaskResult", Async, 7, true},
      {"chat_task", {req("modelName", K::Text), req("task", K::Text), req("onText", K::Channel, "text")}, "text", Async, 7, true},
      {"web_chat_task", {req("modelName", K::Text), req("task", K::Text), req("onText", K::Channel, "text")}, "text", Async, 7, true},
      {"plan_engineering_objective", {req("modelName", K::Text), req("request", K::Text), req("workspacePath", K::Text), req("onProgress", K::Channel, "agent::ToolEvent")}, "PlannedResult", Async, 7, true},
      {"review_edit", {req("id", K::Text), req("modelName", K::Text), req("task", K::Text), req("allowRepair", K::Bool), req("onProgress", K::Channel, "agent::ToolEvent")}, "EditReviewResult", Async, 7, true},
      {"stop_task", {}, "boolean", Sync, 7, true},
      {"list_prompts", {}, "list of prompts::PromptInfo", Sync, 7, true},
      {"detect_project_validators", {req("workspacePath", K::Text)}, "list of validation::Validator", Sync, 8, false},
      {"browser_smoke", {req("url", K::Text), req("expectText", K::TextList)}, "web_verify::SmokeReport", Async, 8, true},
      {"create_engineering_objective", {req("request", K::Text), req("workspacePath", K::Text), req("acceptanceCriteria", K::TextList)}, "engineering::EngineeringObjective", Sync, 9, false},
      {"list_engineering_objectives", {}, "list of engineering::EngineeringObjective", Sync, 9, true},
      {"delete_engineering_objective", {req("objectiveId", K::Text)}, "null", Sync, 9, true},
      {"list_engineering_tasks", {req("objectiveId", K::Text)}, "list of engineering::EngineeringTask", Sync, 9, true},
      {"add_engineering_task", {req("objectiveId", K::Text), req("title", K::Text), req("dependencies", K::TextList), req("acceptanceCriteria", K::TextList), req("preferredRole", K::Text)}, "engineering::EngineeringTask", Sync, 9, false},
      {"ready_engineering_tasks", {req("objectiveId", K::Text)}, "list of engineering::EngineeringTask", Sync, 9, false},
      {"claim_next_engineering_task", {req("objectiveId", K::Text)}, "engineering::EngineeringTask or null", Sync, 9, true},
      {"complete_engineering_task", {req("taskId", K::Text), req("commandId", K::Text)}, "null", Sync, 9, true},
      {"fail_engineering_task", {req("taskId", K::Text), req("observedError", K::Text)}, "engineering::TaskStatus", Sync, 9, true},
      {"resume_interrupted_engineering_task", {req("taskId", K::Text)}, "engineering::EngineeringTask", Sync, 9, true},
      {"cancel_running_engineering_task", {req("taskId", K::Text)}, "null", Sync, 9, true},
      {"cancel_engineering_task", {req("taskId", K::Text)}, "null", Sync, 9, false},
      {"reopen_engineering_task", {req("taskId", K::Text)}, "null", Sync, 9, true},
      {"task_runtime", {req("taskId", K::Text)}, "JSON object with the task and its engine runtime", Sync, 9, false},
      {"objective_progress", {req("objectiveId", K::Text)}, "engineering::ObjectiveProgress", Sync, 9, true},
      {"workspace_git_info", {req("workspacePath", K::Text)}, "engine_commands::GitInfo", Async, 9, true},
      {"fix_finding", {req("objectiveId", K::Text), req("finding", K::Record, "engine_commands::FindingInput")}, "engineering::EngineeringTask", Sync, 9, true},
      {"isolate_objective", {req("objectiveId", K::Text)}, "worktree::WorktreeStatus", Async, 9, true},
      {"objective_worktree", {req("objectiveId", K::Text)}, "worktree::WorktreeStatus or null", Async, 9, true},
      {"integrate_objective", {req("objectiveId", K::Text)}, "text", Async, 9, true},
      {"discard_objective_worktree", {req("objectiveId", K::Text)}, "null", Async, 9, true},
      {"run_objective", {req("objectiveId", K::Text), opt("maxSteps", K::U32), req("onEvent", K::Channel, "events::EngineeringEvent")}, "scheduler::RunOutcome", Async, 10, true},
      {"stop_objective", {opt("worktreeOf", K::Text)}, "boolean", Sync, 10, true},
      {"decide_pending_action", {req("id", K::Text), req("approve", K::Bool), req("scope", K::Text), opt("confirmation", K::Text)}, "scheduler::PendingAction", Sync, 10, true},
      {"list_pending_actions", {opt("objectiveId", K::Text)}, "list of scheduler::PendingAction", Sync, 10, true},
      {"project_resume", {req("workspacePath", K::Text)}, "scheduler::ResumeSummary", Sync, 10, true},
      {"explain_finding", {req("finding", K::Record, "engine_commands::FindingInput"), req("diff", K::Text), opt("language", K::Text), req("onText", K::Channel, "text")}, "text", Async, 10, true},
      {"browser_open", {opt("url", K::Text), opt("bounds", K::RecordOrRow, "browser::Bounds")}, "browser::BrowserStatus", Async, 11, true},
      {"browser_close", {}, "browser::BrowserStatus", Async, 11, true},
      {"browser_set_visible", {req("visible", K::Bool)}, "browser::BrowserStatus", Async, 11, true},
      {"browser_set_bounds", {req("bounds", K::RecordOrRow, "browser::Bounds")}, "null", Async, 11, true},
      {"browser_history", {req("action", K::Text)}, "browser::BrowserStatus", Async, 11, true},
      {"browser_status", {}, "JSON array of two elements: browser::BrowserStatus and a list of browser::SiteApprovalRequest", Async, 11, true},
      {"browser_site_decision", {req("id", K::Text), req("decision", K::Text)}, "null", Async, 11, true},
      {"browser_screenshot", {}, "browser::Screenshot", Async, 11, true},
      {"web_search_status", {}, "web_search::SearchStatus", Sync, 11, true},
      {"brave_key_status", {}, "web_search::BraveKeyStatus", Sync, 11, true},
      {"brave_key_set", {req("key", K::Text)}, "web_search::BraveKeyStatus", Async, 11, true},
      {"brave_key_test", {}, "web_search::BraveKeyTest", Async, 11, true},
      {"brave_key_delete", {}, "null", Sync, 11, true},
      {"vercel_token_status", {}, "vercel::TokenStatus", Sync, 11, true},
      {"vercel_token_set", {req("token", K::Text)}, "vercel::TokenStatus", Async, 11, true},
      {"vercel_token_test", {}, "vercel::TokenTest", Async, 11, true},
      {"vercel_token_delete", {}, "null", Sync, 11, true},
      {"vercel_prepare_preview", {req("workspacePath", K::Text)}, "vercel_deploy::DeployPlan", Async, 11, true},
      {"vercel_deploy_preview", {req("planId", K::Text)}, "vercel_deploy::DeployResult", Async, 11, true},
      {"vercel_discard_preview", {req("planId", K::Text)}, "null", Sync, 11, true},
      {"generate_image", {req("request", K::Text), opt("modelName", K::Text), req("exact", K::Bool), opt("aspect", K::Text), opt("seed", K::U64), req("onProgress", K::Channel, "image_gen::GenerationProgress")}, "image_gen::GeneratedImage", Async, 12, true},
      {"cancel_image_job", {}, "boolean", Sync, 12, true},
      {"image_generator_status", {}, "image_gen::GeneratorStatus", Sync, 12, true},
      {"install_image_generator", {req("onLine", K::Channel, "text")}, "image_gen::GeneratorStatus", Async, 12, true},
      {"save_generated_image", {req("path", K::Text), req("workspacePath", K::Text), opt("fileName", K::Text)}, "text", Sync, 12, true},
      {"reveal_generated_image", {req("path", K::Text)}, "null", Sync, 12, true},
      {"capture_screen", {}, "vision::ImageInput or null", Async, 12, true},
      {"load_image_file", {req("path", K::Text)}, "vision::ImageInput", Async, 12, true},
      {"describe_images", {req("task", K::Text), req("images", K::RecordList, "vision::ImageInput"), opt("preferredModel", K::Text)}, "media::VisionResult", Async, 12, true},
      {"vision_chat", {req("task", K::Text), req("images", K::RecordList, "vision::ImageInput"), opt("preferredModel", K::Text), req("onText", K::Channel, "text")}, "media::VisionResult", Async, 12, true},
      {"vision_status", {}, "media::VisionStatus", Async, 12, true},
      {"role_status", {}, "roles::RoleStatus", Sync, 13, true},
      {"become_owner_node", {}, "roles::RoleStatus", Sync, 13, true},
      {"create_team_enrollment", {}, "text", Sync, 13, true},
      {"team_enrollment_fingerprint", {req("enrollment", K::Text)}, "text", Sync, 13, true},
      {"join_team_node", {req("enrollment", K::Text)}, "roles::RoleStatus", Sync, 13, true},
      {"clear_node_role", {}, "null", Sync, 13, true},
      {"list_learning_records", {}, "list of learning::LearningRecord", Sync, 13, true},
      {"list_rule_candidates", {}, "list of learning::RuleCandidate", Sync, 13, true},
      {"propose_rule_candidate", {req("kind", K::Text), req("name", K::Text), req("body", K::Text), opt("sourceRecord", K::Text)}, "learning::RuleCandidate", Sync, 13, true},
      {"benchmark_candidate", {req("candidateId", K::Text)}, "learning::RuleCandidate", Async, 13, true},
      {"promote_rule_candidate", {req("candidateId", K::Text), req("ownerApproved", K::Bool)}, "learning::OwnerRule", Sync, 13, true},
      {"list_owner_rules", {}, "list of learning::OwnerRule", Sync, 13, true},
      {"rollback_last_improvement", {}, "text", Sync, 13, true},
      {"export_learning_bundle", {req("path", K::Text)}, "text", Sync, 13, false},
      {"run_benchmark", {req("role", K::Text)}, "list of evaluation::EvalRun", Async, 13, true},
      {"benchmark_stats", {}, "list of evaluation::ModelStats", Sync, 13, true},
      {"list_benchmark_cases", {}, "list of evaluation::BenchmarkCase", Sync, 13, false},
      {"create_owner_signing_key", {}, "text", Sync, 13, true},
      {"owner_public_key", {}, "text", Sync, 13, true},
      {"trust_owner_key", {req("publicKey", K::Text), req("label", K::Text)}, "text", Sync, 13, true},
      {"revoke_trusted_key", {req("keyId", K::Text)}, "null", Sync, 13, true},
      {"list_trusted_keys", {}, "list of text triples (key id, label, creation time)", Sync, 13, true},
      {"build_update_package", {req("version", K::Text), req("notes", K::Text), req("includeProfiles", K::Bool), opt("appBundle", K::Text), req("outputPath", K::Text)}, "text", Sync, 13, true},
      {"verify_update_package", {req("path", K::Text)}, "updates::VerifiedPackage", Sync, 13, true},
      {"install_update_package", {req("path", K::Text), req("allowDowngrade", K::Bool)}, "updates::InstallReport", Sync, 13, true},
      {"rollback_last_update", {}, "text", Sync, 13, true},
      {"check_online_update", {}, "updates::VerifiedPackage", Async, 13, true},
      {"check_app_update", {}, "engine_commands::AppUpdateInfo or null", Async, 13, true},
      {"install_app_update", {req("expectedVersion", K::Text)}, "null", Async, 13, true},
  };
  // clang-format on
}

}  // namespace

// Gives access to the one table of the process, in the order the rows are written, for callers
// that walk all commands. To look up a single name, use find_command(), which answers from an
// index instead of scanning. The reference is const because the index holds pointers to the rows:
// adding, removing or reordering elements after the first lookup would leave those pointers
// dangling or aimed at another command.
const std::vector<CommandSpec>& command_table() {
  // A function-local static is built on the first call, so code that runs during the start-up of
  // another source file still gets a complete table, whatever the order in which globals are
  // initialised. The language makes threads that arrive during the build wait for it, and later
  // calls reuse the same vector. If the build throws, for instance when memory runs out, the
  // static stays uninitialised and the next call tries again.
  static const std::vector<CommandSpec> table = build_table();
  // Returned by reference, not copied: find_command() takes the addresses of these elements, and
  // they must belong to the lasting vector rather than to a temporary.
  return table;
}

// Finds a command's row by its exact name, or returns null when no row has it, which includes an
// empty name. The comparison is case-sensitive and trims nothing: "stop_task" gives the row with
// no arguments, mode Sync and subsystem 7, while "Stop_Task" gives null. The caller must check for
// null before reading the row, and must not delete the pointer, since the row belongs to the
// table.
const CommandSpec* find_command(std::string_view name) {
  // The index is made once, by a lambda that is called on the spot, so the map can be filled in a
  // loop and still be const afterwards. Since the lambda calls command_table(), the table is
  // complete before the index is; statics are destroyed in reverse order, so the index goes first
  // and never outlives the rows it points to.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    // Neither the keys nor the values own anything: a key views the name held by a row, and a
    // value points to that row. This works because the table lives as long as the index and
    // doesn't change. It also lets a lookup take the caller's string_view directly, without
    // allocating a string for it.
    std::unordered_map<std::string_view, const CommandSpec*> m;
    // The loop variable has to be a reference: with a plain `auto`, `&c` would be the address of a
    // copy that is gone after each step. On a repeated name, emplace keeps the entry already there
    // and reports nothing, so the first of two rows with the same name would answer each lookup,
    // while the second would still show up to callers that walk command_table(). Give every new
    // row a name of its own.
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    // Handing the map out of the lambda leaves its entries valid, because they refer to the
    // table's rows and not to storage inside the map.
    return m;
  }();
  // A lookup only reads the finished map, so threads can search at the same time without a lock.
  // The caller's `name` is needed just for the length of this call; nothing keeps a view of it.
  auto it = index.find(name);
  // An unknown name is an ordinary result here, reported as null and not as an exception, so the
  // caller decides how to answer it. A pointer to a row can be kept after the call: it stays valid
  // until the statics are destroyed at program exit.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace bv::ipc
