/*
 * Joins a change set's applied journal rows into one diff text, and binds the commands that return
 * it and that create, list, restore and discard checkpoints. The handlers hold a reference to the
 * application state and fetch the engine database and session store from it at call time.
 * Creating, listing and restoring pass a workspace folder through the session store's gate before
 * the operation runs. Restoring and discarding demand a confirmed flag first and write a
 * permission log entry last.
 */
#include "changes/review_commands.hpp"

#include "changes/checkpoint.hpp"
#include "changes/diff.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/history.hpp"

namespace bv::diff {

std::string changeset_diff(db::Connection& c, const std::string& changeset_id) {
  // Rolled-back rows keep their status, so the diff still shows what was applied.
  auto st = c.prepare(
      "SELECT relative_path, before_text, after_text FROM change_journal "
      "WHERE changeset_id = ?1 AND status = 'applied' ORDER BY rowid");
  st.bind(1, changeset_id);
  std::string out;
  bool first = true;
  while (st.step()) {
    // The separator goes before each row but the first: two rows give diff, line feed, diff, and
    // no applied rows give an empty string.
    if (!first) out += '\n';
    first = false;
    // A NULL column reaches unified() as no value, which keeps it distinct from a side whose
    // stored text is empty.
    auto before = st.opt_text(1);
    auto after = st.opt_text(2);
    out += unified(st.text(0), before ? std::optional<std::string_view>(*before) : std::nullopt,
                   after ? std::optional<std::string_view>(*after) : std::nullopt);
  }
  return out;
}

}  // namespace bv::diff

namespace bv::changeset {

void register_review_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state) {
  dispatcher.bind("changeset_diff", [&state](const ipc::Args& args) {
    const std::string id = args.text("changesetId");
    return Json(state.get<db::EngineDb>().with([&](db::Connection& c) { return diff::changeset_diff(c, id); }));
  });

  dispatcher.bind("create_checkpoint", [&state](const ipc::Args& args) {
    // Work goes on with the string the gate returns, not with the caller's raw argument.
    std::string workspace = state.get<history::SessionStore>().authorize_workspace(args.text("workspacePath"));
    return create_checkpoint(state.get<db::EngineDb>(), workspace, args.text("label"), std::nullopt, std::nullopt)
        .to_json();
  });

  dispatcher.bind("list_checkpoints", [&state](const ipc::Args& args) {
    std::string workspace = state.get<history::SessionStore>().authorize_workspace(args.text("workspacePath"));
    Json out = Json::array();
    for (const auto& cp : list_checkpoints(state.get<db::EngineDb>(), workspace)) out.push_back(cp.to_json());
    return out;
  });

  dispatcher.bind("restore_checkpoint", [&state](const ipc::Args& args) {
    if (!args.boolean("confirmed")) throw Error("Restoring a checkpoint requires explicit confirmation");
    const std::string id = args.text("checkpointId");
    auto& db = state.get<db::EngineDb>();
    auto& sessions = state.get<history::SessionStore>();
    // The stored folder must still pass the workspace gate before anything is reset.
    sessions.authorize_workspace(checkpoint_by_id(db, id).workspace_path);
    auto result = restore_checkpoint(db, id);
    // Logged only once the restore has returned, because the entry needs the labels of both the
    // restored and the recovery checkpoint; a throw above leaves no entry.
    sessions.log_permission(id, "checkpoint", "restored", result.restored.label, result.recovery.label);
    return result.to_json();
  });

  dispatcher.bind("discard_checkpoint", [&state](const ipc::Args& args) {
    if (!args.boolean("confirmed")) throw Error("Discarding a checkpoint requires explicit confirmation");
    const std::string id = args.text("checkpointId");
    discard_checkpoint(state.get<db::EngineDb>(), id);
    state.get<history::SessionStore>().log_permission(id, "checkpoint", "discarded",
                                                      "metadata and private Git reference", "");
    return Json(nullptr);
  });
}

}  // namespace bv::changeset
