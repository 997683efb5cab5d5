#pragma once
// What the approval card shows of an action. A stored payload has each string redacted, so
// a line an edit would write can stand masked in it; the card shows instead the change set
// the waiting task's runtime holds verbatim, which is exactly what approval writes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A command line an approval card shows: the program and its arguments.
using ShownCommand = std::pair<std::string, std::vector<std::string>>;

// The package scripts the commands run, as the card shows them beside the command lines: one
// object per command that runs one, "command" (its line as `lines` gives it), "script" (the
// script's text with npm's pre and post scripts, cut as the chat's card cuts it) and
// "hiddenChars". An empty array when none does.
Json card_scripts(const std::string& workspace, const std::vector<ShownCommand>& commands,
                  const std::vector<std::string>& lines);

// Whether the card shows every script as it stands: a stored payload is redacted, and a mask
// must never stand where code runs.
bool scripts_shown_exactly(const Json& scripts);

// The whole text of every script the commands run, each with its length, for the digest an
// approval is bound to: a script that differs afterwards is not what was approved.
std::string scripts_encoding(const std::string& workspace, const std::vector<ShownCommand>& commands);
// The same for one command. Checked again just before the command runs, since an earlier
// command of the list may have rewritten a script or the project's configuration.
std::string command_scripts(const std::string& workspace, const ShownCommand& command);

// The same with the runtime of the action's task read from the store; an action without a
// task, or whose runtime cannot be read, is shown as stored. Never throws.
Json shown_action(engineering::EngineeringStore& store, const PendingAction& action);

}  // namespace bv::scheduler
