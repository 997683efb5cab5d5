#pragma once
// What the approval card shows of an action. A stored payload has each string redacted, so
// a line an edit would write can stand masked in it; the card shows instead the change set
// the waiting task's runtime holds verbatim, which is exactly what approval writes.
#include <optional>

#include "changes/changeset.hpp"
#include "core/json.hpp"
#include "engine/pending_actions.hpp"
#include "engine/runtime.hpp"

namespace bv::engineering {
class EngineeringStore;
}

namespace bv::scheduler {

// One object per file change, in change-set order: "path", "diff" (unified), "added",
// "removed", "isNew", "isDelete".
Json changeset_files(const changeset::ChangeSet& changes);

// The action as the interface receives it: `to_json()`, and for an undecided "changeset"
// action that `runtime` names, "files" of its payload rebuilt from the runtime's change set.
// Any other action is shown as stored.
Json shown_action(const PendingAction& action, const std::optional<TaskRuntime>& runtime);

// The same with the runtime of the action's task read from the store; an action without a
// task, or whose runtime cannot be read, is shown as stored. Never throws.
Json shown_action(engineering::EngineeringStore& store, const PendingAction& action);

}  // namespace bv::scheduler
