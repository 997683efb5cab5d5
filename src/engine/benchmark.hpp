#pragma once
// The benchmark harness: a built-in case run through the real engine in a scratch git
// repository and a scratch engine database, and the commands around it. A case never
// touches the user's database, workspaces or run flags; its scratch files live in one
// private folder that is removed whole however the case ends.
//
// The benchmark commands hold the run-active flag of the objective runs while they work,
// so no objective run and no other benchmark starts meanwhile. A stop request for
// objective runs does not reach a case; quitting does.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "engine/providers.hpp"
#include "learning/candidates.hpp"
#include "learning/evaluation.hpp"
#include "models/profiles.hpp"
#include "store/settings.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::ipc {
class AppState;
class Dispatcher;
}  // namespace bv::ipc
namespace bv::engine_commands {
struct EngineRun;
}

namespace bv::evaluation {

inline constexpr std::string_view kBadBenchmarkRole = "Role must be fast, smart or deep";
inline constexpr std::string_view kNoProfileForRole = "No profile configured for this role";

inline constexpr std::string_view kNotOwnerForBenchmark = "Only the Owner Node benchmarks improvement candidates";
inline constexpr std::string_view kBenchmarkCandidateMissing = "Candidate not found";
inline constexpr std::string_view kNoFastProfile = "Configure a fast profile first";
inline constexpr std::string_view kBenchmarkTaskMissing = "Benchmark task missing";
inline constexpr std::string_view kInvalidFixturePath = "Invalid path";
// Quitting ended the case: nothing of it is measured or stored.
inline constexpr std::string_view kBenchmarkStopped = "Benchmark stopped because the application is quitting";

inline constexpr std::uint32_t kCaseStepLimit = 30;
// The scratch repository's committer, so the fixture commit needs no user configuration.
inline constexpr std::string_view kBenchCommitter = "bench@brindlecot.invalid";

using RuleText = std::pair<std::string, std::string>;  // (name, body)

struct CaseOptions {
  // Where the case engine reaches its models.
  std::shared_ptr<const scheduler::ProviderFactory> providers;
  // The calling command's cancel (quitting); may be null.
  const CancelToken* cancel = nullptr;
  // Called with the scratch workspace once it holds its repository, before the engine
  // runs; tests only.
  std::function<void(const std::string& workspace)> on_scratch;
};

// Runs one case with `profile` stored as the scratch database's fast and smart profile and
// `rules` as its active owner rules. An engine run that fails is measured as unsuccessful
// with its text in `detail`. Throws bv::Error: kInvalidFixturePath, the system's text for a
// fixture or scratch folder, a scratch store's or the set-up's sentence, the plan's refusal,
// kBenchmarkTaskMissing, and kBenchmarkStopped when the call was cancelled.
EvalRun run_case(const BenchmarkCase& benchmark_case, const router::ModelProfile& profile,
                 const std::vector<RuleText>& rules, const CaseOptions& options);

// Fills the attempt, validation and change measures of a finished case run from its task's
// stored runtime; a value that does not read as a runtime gives no attempts, no changed
// files and no report. `run.success` must already be set.
void measure_run(EvalRun& run, const BenchmarkCase& benchmark_case, const Json& stored_runtime);

struct BenchmarkDeps {
  // The providers of the case engines, given the settings read when the benchmark started.
  std::function<std::shared_ptr<const scheduler::ProviderFactory>(const settings::EngineSettings&)> providers;
  // Runs one case; `run_case` when empty (tests replace it).
  std::function<EvalRun(const BenchmarkCase&, const router::ModelProfile&, const std::vector<RuleText>&,
                        const CaseOptions&)>
      run_case;
};

// Every built-in case with the first stored profile of `role`, each run stored as it ends.
// Throws bv::Error: kBadBenchmarkRole, kNoProfileForRole, kEngineBusy, a case's or the
// store's text (runs stored before it stay). The run-active flag is released on every path.
std::vector<EvalRun> run_benchmark(db::EngineDb& db, engine_commands::EngineRun& run, std::string_view role,
                                   const BenchmarkDeps& deps, const CancelToken* cancel);

// Every built-in case twice with the fast profile, with the active owner rules and with the
// candidate added; the verdict is recorded on the candidate, no run is stored. Throws
// bv::Error: kNotOwnerForBenchmark, kBenchmarkCandidateMissing, kNoFastProfile, kEngineBusy,
// a case's or the database's text (the candidate's benchmark stays as it was).
learning::RuleCandidate benchmark_candidate(db::EngineDb& db, engine_commands::EngineRun& run,
                                            const std::string& candidate_id, const BenchmarkDeps& deps,
                                            const CancelToken* cancel);

// Binds run_benchmark, benchmark_candidate, benchmark_stats and list_benchmark_cases. `state`
// must outlive the dispatcher; its engine database and run flags are looked up per call.
void register_benchmark_commands(ipc::Dispatcher& dispatcher, const ipc::AppState& state, BenchmarkDeps deps);

}  // namespace bv::evaluation
