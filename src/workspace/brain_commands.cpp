/*
 * Binds the project memory and project identity commands to the dispatcher. The handlers share one
 * read-only set of dependencies, pass a workspace path through the authorize gate before using it,
 * and do their database work inside the engine's with(), which lends them the connection. Analysis
 * also goes through the project index: it refreshes the index, detects an identity from it, then
 * stores that identity along with the commands it found.
 */
#include "workspace/brain_commands.hpp"

#include <memory>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"
#include "workspace/project_memory.hpp"

namespace bv::engine_commands {

namespace {

Json entries_json(const std::vector<brain::MemoryEntry>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

// Refreshes the index, then reads what detection needs from its rows.
brain::IndexSnapshot indexed_snapshot(project_index::ProjectIndex& index, const std::string& ws) {
  index.refresh(ws);
  auto rows = index.files(ws);
  brain::IndexSnapshot snapshot;
  snapshot.languages = project_index::language_counts(rows);
  snapshot.files.reserve(rows.size());
  // Moving the paths out leaves the rows incomplete, so whatever reads them, such as the language
  // counts, has to run before this loop.
  for (auto& row : rows) snapshot.files.push_back(std::move(row.relative_path));
  return snapshot;
}

}  // namespace

void register_brain_commands(ipc::Dispatcher& d, BrainDeps deps) {
  // The handlers outlive this call, so each one holds a share of the dependencies instead of a
  // reference to the parameter.
  auto dp = std::make_shared<const BrainDeps>(std::move(deps));

  d.bind("add_project_memory", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    return dp->engine()
        .with([&](db::Connection& c) {
          return brain::add_memory(c, ws, a.text("kind"), a.text("title"), a.text("body"), "user");
        })
        .to_json();
  });

  d.bind("list_project_memory", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    return entries_json(dp->engine().with([&](db::Connection& c) { return brain::list_memory(c, ws, a.opt_text("kind")); }));
  });

  d.bind("search_project_memory", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    return entries_json(dp->engine().with(
        [&](db::Connection& c) { return brain::search_memory(c, ws, a.text("query"), kSearchLimit); }));
  });

  // With a workspace, only that workspace's notes can be deleted.
  d.bind("delete_project_memory", [dp](const ipc::Args& a) {
    std::string id = a.text("id");
    std::optional<std::string> ws;
    if (auto path = a.opt_text("workspacePath")) ws = dp->authorize(*path);
    dp->engine().with([&](db::Connection& c) {
      if (ws) {
        auto st = c.prepare("SELECT workspace_path FROM project_memory WHERE id = ?1");
        st.bind(1, id);
        // An unknown id and a note of another workspace give the same error. The comparison is
        // exact, so a note stored under the shared "*" is refused here as well.
        if (!st.step() || st.text(0) != *ws) throw Error("Memory entry was not found");
      }
      brain::delete_memory(c, id);
    });
    return Json(nullptr);
  });

  d.bind("clear_project_memory", [dp](const ipc::Args& a) {
    // The phrase must match exactly, case included, and is checked before the workspace is looked
    // at.
    if (a.text("confirmation") != kClearMemoryConfirmation) throw Error("Type CLEAR PROJECT MEMORY to confirm");
    std::string ws = dp->authorize(a.text("workspacePath"));
    return Json(dp->engine().with([&](db::Connection& c) { return brain::clear_memory(c, ws); }));
  });

  d.bind("compact_project_memory", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    // With 25 session summaries and 20 kept, at most 5 are folded; the reply is the number that
    // were.
    return Json(dp->engine().with([&](db::Connection& c) { return brain::compact(c, ws, kKeptSummaries); }));
  });

  d.bind("get_project_brain", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    auto identity = dp->engine().with([&](db::Connection& c) { return brain::load_identity(c, ws); });
    return identity ? identity->to_json() : Json(nullptr);
  });

  // Asynchronous: the dispatcher already runs it on the pool, off the serial worker.
  d.bind("analyze_project", [dp](const ipc::Args& a) {
    std::string ws = dp->authorize(a.text("workspacePath"));
    // Calling an empty std::function would throw std::bad_function_call, so a missing index is
    // turned into an Error with its own sentence first.
    if (!dp->index) throw Error(std::string(project_index::kUnavailable));
    // Refreshing and detecting happen before with() is entered, so the engine connection is not
    // held during the slow file work.
    brain::IndexSnapshot snapshot = indexed_snapshot(dp->index(), ws);
    brain::ProjectIdentity identity = brain::detect_identity(ws, snapshot);
    dp->engine().with([&](db::Connection& c) {
      brain::save_identity(c, ws, identity);
      for (const auto& command : identity.commands)
        brain::add_memory(c, ws, "command", command, "Detected project validation command", "detected");
    });
    return identity.to_json();
  });
}

}  // namespace bv::engine_commands
