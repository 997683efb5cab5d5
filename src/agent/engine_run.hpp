#pragma once
#include <atomic>

namespace bv::engine_commands {

// The engine's run flags, read by its run loop without a lock. A run sets `active`
// when it starts (clearing `stop_requested`) and stops at its next safe point once
// `stop_requested` is raised.
struct EngineRun {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> active{false};
};

}  // namespace bv::engine_commands
