/*
 * Builds the callbacks through which the approval code reaches the task gate, the edit store and
 * the engineering store without knowing their types. Each callback keeps a reference to the
 * application state, so the state must outlive the hooks.
 */
#include "agent/approval_hooks.hpp"

#include "agent/active_task.hpp"
#include "changes/edits.hpp"
#include "engineering/store.hpp"
#include "ipc/startup.hpp"

namespace bv::agent {

namespace {

class Claim final : public permissions::GateClaim {
public:
  // begin throws when the gate is held, so in that case no Claim comes into being and the error
  // reaches whoever called claim_gate.
  explicit Claim(ActiveTask& gate) : guard_(gate, gate.begin()) {}
  const CancelToken* stop() const override { return guard_.stop(); }
  bool decide() override { return guard_.decide(); }

private:
  ActiveTaskGuard guard_;
};

}  // namespace

permissions::ApprovalHooks approval_hooks(ipc::AppState& state) {
  permissions::ApprovalHooks h;
  h.claim_gate = [&state] { return std::make_unique<Claim>(state.get<ActiveTask>()); };
  h.applied_edit = [&state](const std::string& edit_id) {
    edits::AppliedEdit e = state.get<edits::EditStore>().applied_edit(edit_id);
    return permissions::AppliedTarget{std::move(e.workspace), std::move(e.file_path)};
  };
  h.bind_verification = [&state](const std::string& edit_id, const std::string& command_id) {
    state.get<edits::EditStore>().bind_verification(edit_id, command_id);
  };
  h.record_verification = [&state](const std::string& command_id, const std::string& text) {
    state.get<edits::EditStore>().record_verification(command_id, text);
  };
  h.engineering_task = [&state](const std::string& task_id) {
    auto& store = state.get<engineering::EngineeringStore>();
    const engineering::EngineeringObjective objective = store.objective_for_task(task_id);
    permissions::EngineeringTaskState out;
    out.workspace_path = objective.workspace_path;
    // Looks for the task among those of its own objective. If it is not there, found and active
    // keep their defaults and only the workspace path is filled in.
    for (const auto& t : store.list_tasks(objective.id))
      if (t.id == task_id) {
        out.found = true;
        out.active = t.status == engineering::TaskStatus::Active;
      }
    return out;
  };
  return h;
}

}  // namespace bv::agent
