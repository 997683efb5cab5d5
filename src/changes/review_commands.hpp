#pragma once
// Binds the review commands: changeset_diff and the checkpoint commands
// (create_checkpoint, list_checkpoints, restore_checkpoint, discard_checkpoint).
#include <string>

namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc
namespace bv::db {
class Connection;
}

namespace bv::diff {

// Every applied journal row of a change set as unified diffs, one line feed between them.
std::string changeset_diff(db::Connection& c, const std::string& changeset_id);

}  // namespace bv::diff

namespace bv::changeset {

// The engine database and the session store are looked up in `state` on each call.
// `state` must outlive the dispatcher.
void register_review_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::changeset
