#pragma once
// Binds the change-journal IPC commands (rollback_changeset, list_changesets) and the
// start-up repair of interrupted applies.
namespace bv::ipc {
class Dispatcher;
class AppState;
}  // namespace bv::ipc

namespace bv::changeset {

// The engine database and the session store are looked up in `state` on each call.
// `state` must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state);

}  // namespace bv::changeset
