#include "changes/commands.hpp"

#include "changes/journal.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/history.hpp"

namespace bv::changeset {
namespace {

constexpr std::size_t kLogTextBytes = 4096;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// What the permission log stores: redacted and cut to its limit, so a long path list
// never fails a rollback that already happened.
std::string log_text(const std::string& text) {
  return std::string(utf8::truncate_bytes(redact::redact(text), kLogTextBytes));
}

}  // namespace

void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("rollback_changeset", [&state](const ipc::Args& args) {
    auto& db = state.get<db::EngineDb>();
    auto& sessions = state.get<history::SessionStore>();
    const std::string id = args.text("changesetId");
    RollbackReport report =
        rollback(db, id, [&sessions](const std::string& ws) { return sessions.authorize_workspace(ws); });
    try {
      sessions.log_permission(id, "rollback", "executed", log_text(joined(report.restored)),
                              log_text("conflicts: " + joined(report.conflicts)));
    } catch (const Error&) {
      // The files are already restored; a log failure must not report the rollback as failed.
    }
    Json detail = Json::object();
    detail["report"] = report.to_json();
    events::record(db, std::nullopt, std::nullopt, "change.rolled_back",
                   "Rolled back " + std::to_string(report.restored.size()) + " file(s)", detail);
    return report.to_json();
  });

  dispatcher.bind("list_changesets", [&state](const ipc::Args& args) {
    auto& db = state.get<db::EngineDb>();
    const std::string workspace = state.get<history::SessionStore>().authorize_workspace(args.text("workspacePath"));
    Json out = Json::array();
    for (const auto& s : list_changesets(db, workspace, 100)) out.push_back(s.to_json());
    return out;
  });
}

}  // namespace bv::changeset
