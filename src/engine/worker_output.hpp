#pragma once
// The worker model's reply: one JSON object proposing edits, asking for files or
// commands, and noting project facts. Lenient about key names, strict about content:
// anything that does not decode refuses the whole reply with one sentence.
#include <string>
#include <string_view>
#include <vector>

#include "changes/changeset.hpp"
#include "engine/runtime.hpp"

namespace bv::scheduler {

inline constexpr std::size_t kMaxRequestedFiles = 8;
inline constexpr std::size_t kMaxWorkerCommands = 5;
inline constexpr std::size_t kMaxMemoryUpdates = 8;

struct WorkerOutput {
  std::string summary;
  std::string hypothesis;
  std::vector<std::string> requested_files;
  std::vector<changeset::EditOp> edits;
  std::vector<WorkerCommand> commands;
  std::vector<MemoryUpdate> memory_updates;
};

// Pure. Throws bv::Error with the refusal sentence.
WorkerOutput parse_worker_output(std::string_view reply);

}  // namespace bv::scheduler
