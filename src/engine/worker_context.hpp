#pragma once
// The repository context the worker model is shown for one implementation attempt: the
// task and its evidence first, then file contents with their hashes, related summaries,
// project memory, instruction files and the project brain, fitted to the model's window.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context.hpp"
#include "engine/runtime.hpp"
#include "engineering/store.hpp"
#include "store/settings.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::project_index {
class ProjectIndex;
}

namespace bv::scheduler {

// Focus files and relevant ones fill the list to this many entries; this many are read.
inline constexpr std::size_t kContextListEntries = 8;
inline constexpr std::size_t kContextFilesRead = 10;
// A file that is not a focus file is summarised from this size on.
inline constexpr std::size_t kLargeFileBytes = 24001;

struct WorkerContext {
  std::string text;
  std::vector<std::string> shown;               // paths that got a file section, in order offered
  std::vector<context::ContextItem> sections;   // as offered, before fitting
  std::uint32_t budget = 0;
};

// What the worker's request adds to the sections: this line after them.
inline constexpr std::string_view kReturnJson = "\nReturn the JSON object now.";
// Room kept for what the one repair request adds: its sentences and the first 4,000
// characters of the unusable reply (as bytes of plain text).
inline constexpr std::size_t kRepairRoomBytes = 4600;

// Tokens for the sections: the setting (at least 4,096) within the window, less a reserve
// of a quarter or 1,500 tokens, whichever is larger, at least 512; and never more than
// the request leaves them of the "num_ctx" it asks for (window::context_size) with a
// quarter kept for the reply, `fixed_tokens` being the rest of the request (the system
// prompt, kReturnJson, the framing).
std::uint32_t context_budget(std::uint32_t setting, std::uint32_t window, std::uint64_t fixed_tokens);

// Throws bv::Error with the identity store's or memory search's text ("Engine database
// unavailable" for a broken lock); index failures leave their section out. `index` may be null.
WorkerContext build_context(db::EngineDb& db, project_index::ProjectIndex* index,
                            const engineering::EngineeringObjective& objective,
                            const engineering::EngineeringTask& task, const TaskRuntime& runtime,
                            std::uint32_t context_window, const settings::EngineSettings& settings,
                            std::string_view system_prompt);

}  // namespace bv::scheduler
