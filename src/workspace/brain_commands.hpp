#pragma once
// The project memory and project identity commands of the interface.
#include <functional>
#include <string>

#include "workspace/project_identity.hpp"
#include "workspace/project_index.hpp"

namespace bv::ipc {
class Dispatcher;
}
namespace bv::db {
class EngineDb;
}

namespace bv::engine_commands {

inline constexpr std::string_view kClearMemoryConfirmation = "CLEAR PROJECT MEMORY";
inline constexpr std::size_t kKeptSummaries = 20;
inline constexpr std::uint32_t kSearchLimit = 20;

struct BrainDeps {
  // The workspace gate: the canonical path, or bv::Error with its sentence.
  std::function<std::string(const std::string&)> authorize;
  // The engine store; looked up per call because it opens during setup.
  std::function<db::EngineDb&()> engine;
  // The project index; looked up per call because it opens during setup. Throws bv::Error
  // when it is not open.
  std::function<project_index::ProjectIndex&()> index;
};

void register_brain_commands(ipc::Dispatcher& d, BrainDeps deps);

}  // namespace bv::engine_commands
