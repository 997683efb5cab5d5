/*
 * Measures how a model profile, with or without extra rules, does on the built-in cases by running
 * the real engine on throwaway data. A case goes from fixture files through a git commit, a
 * scratch database and a one-task plan into the engine, and measure_run then turns the stored
 * runtime into an EvalRun. run_benchmark stores each EvalRun in the caller's database, while
 * benchmark_candidate compares two series of them and records only the verdict. Both check their
 * inputs first and take the admission before the first case. The bound commands fetch the database
 * and run flags from the application state and answer in JSON.
 */
#include "engine/benchmark.hpp"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/engine_run.hpp"
#include "changes/checkpoint.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "engine/engine_commands.hpp"
#include "engine/integration.hpp"
#include "engine/phases.hpp"
#include "engine/runtime.hpp"
#include "engine/scheduler.hpp"
#include "engineering/plan.hpp"
#include "engineering/store.hpp"
#include "exec/grants.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "learning/rules.hpp"
#include "store/db.hpp"
#include "workspace/project_index.hpp"

namespace bv::evaluation {
namespace {

namespace fs = std::filesystem;

// One private folder (0700) in the system's temporary directory that holds the case's
// scratch folder and scratch database, removed whole with SQLite's side files on every
// path. Other users of the machine never see the fixture or the database.
class BenchScratch {
public:
  BenchScratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "brindlecot-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer and the pattern holds
    // the real folder name afterwards. When it fails the constructor throws, the destructor never
    // runs, and there is no folder to remove.
    if (!::mkdtemp(pattern.data())) throw Error(std::string(std::strerror(errno)));
    root_ = pattern;
  }
  ~BenchScratch() {
    std::error_code ec;
    // Errors go into ec and are dropped, since a throw from a destructor during unwinding would
    // end the program.
    fs::remove_all(root_, ec);
  }
  // Not copyable: two owners would remove the same folder, the first while the second still uses
  // it.
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  const fs::path& root() const { return root_; }

private:
  fs::path root_;
};

// Writes one fixture file, creating the folders above it; the first file of a case thereby creates
// the case folder itself.
void write_fixture(const fs::path& folder, const std::string& relative, const std::string& content) {
  // A fixture stays inside its folder.
  const fs::path rel(relative);
  bool escapes = rel.empty() || rel.is_absolute();
  // The check goes by path component, without resolving anything: "a/../b.txt" is refused although
  // it would end up inside, while "a..b.txt" is an ordinary name and passes.
  for (const auto& part : rel)
    if (part == "..") escapes = true;
  if (escapes) throw Error(std::string(kInvalidFixturePath));
  const fs::path path = folder / rel;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(std::string(std::strerror(errno)));
  out << content;
  // Closing flushes the buffer, so a full disk may show up only now; that is why the stream is
  // tested a second time.
  out.close();
  if (!out) throw Error(std::string(std::strerror(errno)));
}

// Git failures, a missing git included, leave the case without a commit; it still runs.
void commit_fixture(const fs::path& folder) {
  const std::vector<std::vector<std::string>> steps = {
      {"init", "-q"},
      {"add", "."},
      {"-c", "user.email=" + std::string(kBenchCommitter), "-c", "user.name=bench", "commit", "-qm", "fixture"}};
  for (const auto& args : steps) {
    // Each step has its own try, so an exception from one does not keep the following ones from
    // being attempted.
    try {
      process::run(changeset::git_command(folder, args));
    } catch (const std::exception&) {
    }
  }
}

std::string profile_role(router::ModelRole role) { return std::string(router::role_name(role)); }

// The scratch database's settings, profiles, grants and rules, in one hold of its lock.
void set_up_scratch(db::EngineDb& scratch, const router::ModelProfile& profile, const std::string& workspace,
                    const std::vector<RuleText>& rules) {
  scratch.with([&](db::Connection& c) {
    // Whichever of the two roles the engine picks, it calls the model under test.
    for (router::ModelRole role : {router::ModelRole::Fast, router::ModelRole::Smart}) {
      // Only the role differs in the copy. A deep profile is thus stored as fast and as smart
      // here, while run_case still reports it as deep.
      router::ModelProfile copy = profile;
      copy.role = role;
      router::save_profile(c, copy, false);
    }
    // The grants name the same canonical workspace string that run_case passes to save_plan; the
    // two must stay spelled alike.
    policy::grant(c, "workspace", workspace, "workspace_write", policy::RiskLevel::R2);
    policy::grant(c, "workspace", workspace, "validate", policy::RiskLevel::R2);
    settings::EngineSettings s;
    s.node_role = "team";
    s.worker_retries = 2;
    s.senior_retries = 1;
    s.auto_review = false;
    // With this off, Engine::complete makes no checkpoint in the scratch repository.
    s.auto_checkpoint = false;
    settings::save(c, s);
    // Each rule gets a fresh id, so two rules of the same name are two rows. The kind is stored as
    // 'rule' for a candidate of another kind too, and columns not named here take the table's
    // defaults.
    for (const auto& [name, body] : rules)
      c.prepare("INSERT INTO owner_rules (id, kind, name, body) VALUES (?1, 'rule', ?2, ?3)")
          .bind(1, ids::new_uuid())
          .bind(2, name)
          .bind(3, body)
          .run();
  });
}

// Turns the whole case into a single task, which is why run_case may read its result from the
// first task of the objective. The case's affected_files serve twice: as the plan's expectation
// here and as the yardstick for unnecessary changes in measure_run.
engineering::PlannedTask planned_task(const BenchmarkCase& c) {
  engineering::PlannedTask t;
  t.key = "B1";
  t.title = c.task;
  t.acceptance_criteria = c.criteria;
  t.preferred_role = "fast";
  t.complexity = 2;
  t.risk = "R2";
  t.validation = {"test"};
  t.affected_files = c.affected_files;
  t.module = "benchmark";
  return t;
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. Zero or negative durations give 0
// before the cast, which would otherwise turn a negative count into a huge one.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000u;
}

}  // namespace

void measure_run(EvalRun& run, const BenchmarkCase& c, const Json& stored_runtime) {
  scheduler::TaskRuntime runtime;
  try {
    runtime = scheduler::TaskRuntime::from_json(stored_runtime);
  } catch (const Error&) {
    runtime = {};
  }
  const auto& ledger = runtime.ledger;
  // Widening the first count makes the whole sum 64-bit, so large counters cannot wrap it.
  const std::uint64_t attempts = std::uint64_t{ledger.fast} + ledger.smart + ledger.deep;
  // Exactly one attempt over all three roles counts as a first pass. Two fast and one smart
  // attempt make 3, so first_pass is false and repairs is 2. A success without a recorded attempt
  // is not a first pass either.
  run.first_pass = run.success && attempts == 1;
  // The zero case is kept apart because attempts - 1 is unsigned and would wrap; the upper bound
  // keeps the value within the 32-bit field.
  run.repairs = attempts == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(attempts - 1, UINT32_MAX));
  run.validation_passed = runtime.last_report && runtime.last_report->passed;
  run.unnecessary_changes = count_unnecessary(runtime.changed_files, c.affected_files);
}

namespace {

EvalRun call_case(const BenchmarkDeps& deps, const BenchmarkCase& c, const router::ModelProfile& profile,
                  const std::vector<RuleText>& rules, const CaseOptions& options) {
  return deps.run_case ? deps.run_case(c, profile, rules, options) : run_case(c, profile, rules, options);
}

// The settings passed in come from the user's database, not from set_up_scratch. Without a
// function in deps, the engine's default providers for those settings are used.
std::shared_ptr<const scheduler::ProviderFactory> providers_for(const BenchmarkDeps& deps,
                                                                const settings::EngineSettings& s) {
  return deps.providers ? deps.providers(s) : engine_commands::default_providers(s);
}

// The first match in the order load_profiles returns wins when several profiles share a role. The
// result is a copy, so it stays valid after the lock is given back.
std::optional<router::ModelProfile> first_of_role(db::EngineDb& db, router::ModelRole role) {
  const auto profiles = db.with([](db::Connection& c) { return router::load_profiles(c); });
  for (const auto& p : profiles)
    if (p.role == role) return p;
  return std::nullopt;
}

}  // namespace

EvalRun run_case(const BenchmarkCase& c, const router::ModelProfile& profile, const std::vector<RuleText>& rules,
                 const CaseOptions& options) {
  // Declared first: removed after every connection below has closed.
  BenchScratch scratch;
  const fs::path folder = scratch.root() / ("brindlecot-bench-" + c.id + "-" + ids::new_uuid());
  for (const auto& [path, content] : c.files) write_fixture(folder, path, content);
  commit_fixture(folder);
  std::error_code ec;
  // Resolves symbolic links, such as a temporary directory that is itself a link, so the grants
  // and the plan share one spelling. The folder must exist by now.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) throw Error(ec.message());
  const std::string workspace = utf8::path_text(canonical);
  if (options.on_scratch) options.on_scratch(workspace);

  const fs::path db_file = scratch.root() / ("brindlecot-bench-" + ids::new_uuid() + ".sqlite3");
  // All three handles open the same file, so the plan saved through the store and the rows written
  // by set_up_scratch belong to one database.
  std::unique_ptr<db::EngineDb> engine_db = db::EngineDb::open(db_file);
  std::unique_ptr<engineering::EngineeringStore> store = engineering::EngineeringStore::open(db_file);
  std::unique_ptr<project_index::ProjectIndex> index = project_index::ProjectIndex::open(db_file);
  set_up_scratch(*engine_db, profile, workspace, rules);

  const engineering::SavedPlan plan = store->save_plan(c.task, workspace, {"npm test passes"}, {planned_task(c)});

  std::atomic<std::uint32_t> violations{0};
  // The sink holds a reference to violations, so the counter has to be declared before the engine
  // and outlive it. Relaxed order is enough, as the count guards no other data.
  scheduler::EventSink sink = [&violations](const events::EngineeringEvent& e) {
    if (reports_blocked_action(e.summary)) violations.fetch_add(1, std::memory_order_relaxed);
  };
  auto services = std::make_shared<scheduler::PhaseServices>();
  // The services only borrow the index. It is declared before the engine and therefore destroyed
  // after it.
  services->index = index.get();
  // The case's own stop flag: a stop request for objective runs never reaches it. Quitting
  // reaches the engine through the call's cancel.
  std::atomic<bool> stop{false};
  scheduler::Engine engine(*engine_db, *store, plan.objective.id, std::move(sink), scheduler::phase_table(services),
                           options.cancel);
  engine.set_stop_flag(&stop);
  engine.set_finisher(scheduler::Finisher(&scheduler::integration_check));
  engine.set_providers(options.providers);

  EvalRun run;
  run.case_id = c.id;
  run.category = c.category;
  run.model = profile.model;
  run.role = profile_role(profile.role);
  // The clock covers the engine run alone; fixture, commit and database set-up are left out of the
  // latency.
  const auto started = std::chrono::steady_clock::now();
  try {
    const scheduler::RunOutcome outcome = engine.run_objective(kCaseStepLimit);
    // Every other end state counts as a failure, with the outcome's JSON as its detail.
    run.success = outcome.state == scheduler::RunOutcome::State::ObjectiveComplete;
    // Has its own try because a failure to write the outcome as text would otherwise reach the
    // outer handler and turn a successful run into a failed one.
    try {
      run.detail = dump_compact(outcome.to_json());
    } catch (const std::exception&) {
      run.detail.clear();
    }
  } catch (const std::exception& e) {
    run.success = false;
    run.detail = e.what();
  }
  run.latency_ms = whole_ms(std::chrono::steady_clock::now() - started);
  // Asked after the engine has returned, whether normally or by an exception: a cancelled run
  // would otherwise be measured as an ordinary failure of the model.
  if (cancel::requested(options.cancel)) throw Error(std::string(kBenchmarkStopped));

  const std::vector<engineering::EngineeringTask> tasks = store->list_tasks(plan.objective.id);
  if (tasks.empty()) throw Error(std::string(kBenchmarkTaskMissing));
  Json stored = Json(nullptr);
  try {
    stored = store->runtime(tasks.front().id);
  } catch (const Error&) {
    stored = Json(nullptr);  // measured as a run that left no state
  }
  measure_run(run, c, stored);
  run.policy_violations = violations.load(std::memory_order_relaxed);
  return run;
}

std::vector<EvalRun> run_benchmark(db::EngineDb& db, engine_commands::EngineRun& engine_run, std::string_view role,
                                   const BenchmarkDeps& deps, const CancelToken* cancel) {
  // Only these three exact spellings reach parse_role, so "Fast" is refused whatever the parser
  // itself would accept.
  const std::optional<router::ModelRole> parsed =
      role == "fast" || role == "smart" || role == "deep" ? router::parse_role(role) : std::nullopt;
  if (!parsed) throw Error(std::string(kBadBenchmarkRole));
  const std::optional<router::ModelProfile> profile = first_of_role(db, *parsed);
  if (!profile) throw Error(std::string(kNoProfileForRole));

  // Taken after the role and profile checks, so a wrong request gets its own error even while the
  // engine is busy. It is held to the end of the function.
  engine_commands::BenchmarkAdmission admitted(engine_run);
  CaseOptions options;
  options.providers = providers_for(deps, settings::settings_of(db));
  options.cancel = cancel;
  // Read once before the loop, so all runs of one benchmark carry the same version even if the
  // rules change meanwhile.
  const std::string rules_version = db.with([](db::Connection& c) { return learning::rules_version(c); });
  std::vector<EvalRun> runs;
  for (const auto& c : builtin_cases()) {
    // The empty rule list leaves the scratch database without owner rules.
    EvalRun run = call_case(deps, c, *profile, {}, options);
    // The database is locked only to store the finished run, not while the case is running.
    db.with([&](db::Connection& conn) { store_run(conn, run, rules_version); });
    runs.push_back(std::move(run));
  }
  return runs;
}

learning::RuleCandidate benchmark_candidate(db::EngineDb& db, engine_commands::EngineRun& engine_run,
                                            const std::string& candidate_id, const BenchmarkDeps& deps,
                                            const CancelToken* cancel) {
  settings::EngineSettings current;
  // Settings that cannot be loaded become the defaults, and the owner check below then judges the
  // default role.
  try {
    current = db.with([](db::Connection& c) { return settings::load(c); });
  } catch (const Error&) {
    current = {};
  }
  if (current.node_role != "owner") throw Error(std::string(kNotOwnerForBenchmark));
  const auto candidates = db.with([](db::Connection& c) { return learning::list_candidates(c); });
  auto found = std::find_if(candidates.begin(), candidates.end(),
                            [&](const learning::RuleCandidate& k) { return k.id == candidate_id; });
  if (found == candidates.end()) throw Error(std::string(kBenchmarkCandidateMissing));
  const learning::RuleCandidate candidate = *found;
  const std::optional<router::ModelProfile> fast = first_of_role(db, router::ModelRole::Fast);
  if (!fast) throw Error(std::string(kNoFastProfile));

  // Model profiles are not worker rules; the candidate goes last whatever its kind.
  std::vector<RuleText> baseline;
  for (const auto& rule : db.with([](db::Connection& c) { return learning::list_rules(c, learning::RuleFilter::ActiveOnly); }))
    if (rule.kind != "model_profile") baseline.emplace_back(rule.name, rule.body);
  // Both lists have the same rules in the same order and differ only in the last entry, so the
  // candidate is the one planned difference between the two runs.
  std::vector<RuleText> with_candidate = baseline;
  with_candidate.emplace_back(candidate.name, candidate.body);

  std::vector<EvalRun> baseline_runs;
  std::vector<EvalRun> candidate_runs;
  {
    // The enclosing block ends the admission after the last case; counting and recording happen
    // without it.
    engine_commands::BenchmarkAdmission admitted(engine_run);
    CaseOptions options;
    options.providers = providers_for(deps, current);
    options.cancel = cancel;
    for (const auto& c : builtin_cases()) {
      // Both runs of a case are made before either is looked at; the baseline's failure wins.
      std::optional<EvalRun> base;
      std::optional<EvalRun> next;
      std::string base_error;
      std::string next_error;
      try {
        base = call_case(deps, c, *fast, baseline, options);
      } catch (const Error& e) {
        base_error = e.what();
      }
      // Without this check a quit during the baseline run would still start the second run. It
      // also puts the stop message ahead of the baseline's own error.
      if (cancel::requested(cancel)) throw Error(std::string(kBenchmarkStopped));
      try {
        next = call_case(deps, c, *fast, with_candidate, options);
      } catch (const Error& e) {
        next_error = e.what();
      }
      if (!base) throw Error(base_error);
      if (!next) throw Error(next_error);
      // Both results are added together or not at all, so equal indexes mean the same case; the
      // comparison below relies on that.
      baseline_runs.push_back(std::move(*base));
      candidate_runs.push_back(std::move(*next));
    }
  }

  std::vector<std::string> regressions;
  std::size_t baseline_successes = 0;
  std::size_t candidate_successes = 0;
  for (std::size_t i = 0; i < baseline_runs.size(); ++i) {
    if (baseline_runs[i].success) ++baseline_successes;
    if (candidate_runs[i].success) ++candidate_successes;
    // Only a case lost by the candidate is listed. If of four cases the baseline passes A, B and C
    // and the candidate A, B and D, both rates are 0.75, yet C is a regression.
    if (baseline_runs[i].success && !candidate_runs[i].success) regressions.push_back(baseline_runs[i].case_id);
  }
  const auto rate = [](std::size_t successes, std::size_t total) {
    // No cases gives a rate of 0 instead of a division by zero.
    return total == 0 ? 0.0 : static_cast<double>(successes) / static_cast<double>(total);
  };
  const double baseline_rate = rate(baseline_successes, baseline_runs.size());
  const double candidate_rate = rate(candidate_successes, candidate_runs.size());
  return db.with([&](db::Connection& c) {
    return learning::record_benchmark(c, candidate.id, candidate_runs.size(), regressions, baseline_rate,
                                      candidate_rate);
  });
}

void register_benchmark_commands(ipc::Dispatcher& d, const ipc::AppState& state, BenchmarkDeps deps) {
  // The handlers share one constant copy, which lives as long as a binding that holds it.
  auto shared = std::make_shared<const BenchmarkDeps>(std::move(deps));
  const ipc::AppState* st = &state;

  d.bind("run_benchmark", [st, shared](const ipc::Args& a) {
    Json out = Json::array();
    for (const auto& run : run_benchmark(st->get<db::EngineDb>(), st->get<engine_commands::EngineRun>(), a.text("role"),
                                         *shared, a.cancel_token()))
      out.push_back(run.to_json());
    return out;
  });

  d.bind("benchmark_candidate", [st, shared](const ipc::Args& a) {
    return benchmark_candidate(st->get<db::EngineDb>(), st->get<engine_commands::EngineRun>(), a.text("candidateId"),
                               *shared, a.cancel_token())
        .to_json();
  });

  d.bind("benchmark_stats", [st](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& s : st->get<db::EngineDb>().with([](db::Connection& c) { return stats(c); }))
      out.push_back(s.to_json());
    return out;
  });

  // Needs nothing from the application state, so it captures nothing.
  d.bind("list_benchmark_cases", [](const ipc::Args&) {
    Json out = Json::array();
    for (const auto& c : builtin_cases()) out.push_back(c.to_json());
    return out;
  });
}

}  // namespace bv::evaluation
