#pragma once
// The engine kill test over the real task phases, shared by the test and its helper
// process: two tasks in one parallel round, each replacing the text of its own file. The
// worker and reviewer models are a fake model server the test runs; the project's test
// script runs through a stand-in `npm` the test puts first on PATH. Every decision the
// runs stop on (the edit, the validation) is approved.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "engine/pending_actions.hpp"
#include "engine/phases.hpp"
#include "engine/scheduler.hpp"
#include "engineering/store.hpp"
#include "models/prompts.hpp"
#include "models/provider.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "tools/engine_kill_fixture.hpp"

namespace bv::engine_phases_fixture {

inline constexpr const char* kObjective = "obj";
inline constexpr const char* kTasks[] = {"a", "b"};
inline constexpr const char* kPackage = R"({"name":"kill","version":"1.0.0","scripts":{"test":"node test.js"}})";

inline std::string title_of(const std::string& id) { return "Change " + id + ".txt"; }
inline std::string old_text(const std::string& id) { return "old " + id + "\n"; }
inline std::string new_text(const std::string& id) { return "new " + id + "\n"; }

// The workspace as the objective starts: each task's file holds its old text.
inline void seed_workspace(const std::filesystem::path& workspace) {
  std::filesystem::remove_all(workspace);
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "package.json", std::ios::binary) << kPackage << "\n";
  for (const char* id : kTasks) std::ofstream(workspace / (std::string(id) + ".txt"), std::ios::binary) << old_text(id);
}

// A fresh data folder: the objective, its two pending tasks and two parallel workers.
inline void seed(const std::filesystem::path& db_file, const std::filesystem::path& workspace) {
  auto engine = db::EngineDb::open(db_file);
  engineering::EngineeringStore::open(db_file);
  auto c = db::Connection::open(db_file);
  c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
            "VALUES (?1, 'Change two files', ?2, '[\"It works\"]')")
      .bind(1, std::string(kObjective))
      .bind(2, workspace.string())
      .run();
  for (const char* id : kTasks)
    c.prepare("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, "
              "preferred_role, status, affected_files) VALUES (?1, ?2, ?3, '[]', '[\"It works\"]', 'fast', "
              "'pending', ?4)")
        .bind(1, std::string(id))
        .bind(2, std::string(kObjective))
        .bind(3, title_of(id))
        .bind(4, dump_compact(Json::array({std::string(id) + ".txt"})))
        .run();
  engine->with([](db::Connection& conn) { settings::save_parallel_workers(conn, 2); });
}

// What the fake model server answers: the worker by the task its request names, the
// reviewer a pass. `system` and `user` are the request's two messages.
inline std::string answer(const std::string& system, const std::string& user) {
  if (system == prompts::worker_system("")) {
    // Other sections may name the other task (the memory of a completed one): the title is
    // read from the current task's own section.
    const std::size_t at = user.find("Current task");
    const std::string current = at == std::string::npos ? std::string() : user.substr(at, user.find("\n## ", at) - at);
    for (const char* id : kTasks)
      if (current.find(title_of(id)) != std::string::npos) {
        const Json edit = {{"operation", "replace"},
                           {"path", std::string(id) + ".txt"},
                           {"old_text", old_text(id)},
                           {"new_text", new_text(id)}};
        return "```json\n" + Json{{"summary", "Changed " + std::string(id)}, {"edits", Json::array({edit})}}.dump() +
               "\n```";
      }
    return "{}";
  }
  return Json{{"verdict", "pass"},
              {"summary", "Does what the task says"},
              {"findings", Json::array()},
              {"criteria_coverage",
               Json::array({Json{{"criterion", "It works"}, {"status", "covered"}, {"evidence", "tests passed"}}})}}
      .dump();
}

inline router::ModelProfile profile(router::ModelRole role, const std::string& name) {
  router::ModelProfile p;
  p.role = role;
  p.provider_id = "ollama";
  p.base_url = "http://127.0.0.1:11434";
  p.model = name;
  p.context_window = 32768;
  return p;
}

// The real phases, their models reached at `model_url`.
inline std::shared_ptr<scheduler::PhaseServices> services(const std::string& model_url) {
  auto s = std::make_shared<scheduler::PhaseServices>();
  s->provider = [model_url](const router::ModelSelection& selection) {
    provider::Seams seams;
    seams.local.base_url = model_url;
    return provider::ProviderHandle::from_profile(selection.provider_id, selection.base_url, false, seams);
  };
  s->profiles = {profile(router::ModelRole::Fast, "fast-model"), profile(router::ModelRole::Smart, "smart-model")};
  return s;
}

// Called at the start of every phase, on the thread that steps it, with the phase's name and
// the runtime the step will store; and when the phase returns or throws.
using PhaseHook = std::function<void(const std::string& phase, const std::string& task_id,
                                     const scheduler::TaskRuntime& runtime)>;
using PhaseExit = std::function<void()>;

inline scheduler::PhaseTable phases(const std::string& model_url, PhaseHook enter = {}, PhaseExit leave = {}) {
  scheduler::PhaseTable table = scheduler::phase_table(services(model_url));
  if (!enter && !leave) return table;
  for (auto& [name, body] : table)
    body = [enter, leave, phase = name, inner = body](scheduler::PhaseContext& ctx) -> scheduler::Step {
      if (enter) enter(phase, ctx.task.id, ctx.runtime);
      struct Leave {
        const PhaseExit& f;
        ~Leave() {
          if (f) f();
        }
      } on_exit{leave};
      return inner(ctx);
    };
  return table;
}

// The scripted objective's loop, with room for two tasks' decisions (same objective id).
inline scheduler::RunOutcome run_to_end(db::EngineDb& db, engineering::EngineeringStore& store,
                                        const scheduler::PhaseTable& table) {
  return engine_kill_fixture::run_to_end(db, store, table, 12);
}

// The workspace's files and their bytes.
inline std::map<std::string, std::string> tree(const std::filesystem::path& workspace) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(workspace)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), workspace).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace bv::engine_phases_fixture
