#pragma once
// Binds the approval commands' hooks to the task gate, the applied-edit records and the
// engineering store, which all sit above the approvals' own layer.
#include "exec/approvals.hpp"

namespace bv::ipc {
class AppState;
}

namespace bv::agent {

// The gate, the edit store and the engineering store are looked up in `state` per call.
permissions::ApprovalHooks approval_hooks(ipc::AppState& state);

}  // namespace bv::agent
