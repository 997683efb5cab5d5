// The benchmark commands on a real engine database with scripted case runs: the engine
// flag they share with objective runs, what they store, and the candidate verdict.
#include "engine/benchmark.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/engine_run.hpp"
#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "learning/candidates.hpp"
#include "learning/rules.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/test_support.hpp"

namespace bv::evaluation {
namespace {

using namespace std::chrono_literals;

// A gate a scripted case waits at until the test opens it (bounded, so a fault hangs no run).
class CaseGate {
public:
  // Announces the caller before blocking, so wait_for_waiter can return. Once opened the gate
  // stays open, and the later cases of the same benchmark pass straight through. After 10 seconds
  // the wait ends even if nobody opened it.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  // False means that no case arrived within 10 seconds. The waiting count never goes down, so a
  // case that arrived before this call is seen as well.
  bool wait_for_waiter() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    // Cases and the test wait on the same condition variable with different predicates, so
    // everyone is woken and checks its own condition.
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The database, the settings and the engine flag are real here; just the running of a case is
// scripted. The commands reach the script through `deps`, and the tests steer it with `succeeds`
// and `before_case`, then look at the stored rows, the rule sets and the flag.
struct BenchCommands : ::testing::Test {
  test::TempDir dir;
  // Declared after `dir`, so the fixture's hold on the database goes before the folder is removed.
  // Shared ownership lets the dispatcher test hand the same database to the application state.
  std::shared_ptr<db::EngineDb> db = std::shared_ptr<db::EngineDb>(db::EngineDb::open_in(dir.path()));
  std::shared_ptr<engine_commands::EngineRun> run = std::make_shared<engine_commands::EngineRun>();
  // Atomic because some tests start benchmarks on other threads.
  std::atomic<int> cases_run{0};
  // Which cases succeed, by id; with the candidate rule when `with_candidate`.
  std::function<bool(const std::string& id, bool with_candidate)> succeeds = [](const std::string&, bool) { return true; };
  std::function<void(const BenchmarkCase&)> before_case;
  std::mutex mu;
  // One entry per scripted case, in the order the cases ran.
  std::vector<std::vector<RuleText>> rule_sets;
  BenchmarkDeps deps;

  void SetUp() override {
    // A null provider set is enough, because the scripted run_case ignores its options.
    deps.providers = [](const settings::EngineSettings&) { return nullptr; };
    deps.run_case = [this](const BenchmarkCase& c, const router::ModelProfile& p, const std::vector<RuleText>& rules,
                           const CaseOptions&) {
      // Counted before the hook runs, so a case whose hook throws is still included in the total.
      ++cases_run;
      {
        std::lock_guard<std::mutex> lock(mu);
        rule_sets.push_back(rules);
      }
      // Called with the lock released, so a hook may block at a gate or throw without holding up
      // other users of `mu`.
      if (before_case) before_case(c);
      EvalRun r;
      r.case_id = c.id;
      r.category = c.category;
      r.model = p.model;
      r.role = std::string(router::role_name(p.role));
      // A run counts as "with the candidate" when the last rule has the candidate's name. This
      // relies on the candidate being appended after the owner's rules, which
      // CandidateRunsLeaveProfilesRulesOutAndGoLast checks.
      const bool candidate = !rules.empty() && rules.back().first == "candidate-rule";
      r.success = succeeds(c.id, candidate);
      r.detail = "scripted";
      return r;
    };
  }
  // The role source is set through a free function and not kept in the fixture, so it is cleared
  // here to keep one test's owner role from reaching the next.
  void TearDown() override { settings::set_verified_role_source({}); }

  void add_profile(router::ModelRole role, const std::string& model) {
    router::ModelProfile p;
    p.role = role;
    p.provider_id = "ollama";
    p.base_url = "http://127.0.0.1:11434";
    p.model = model;
    p.context_window = 8192;
    db->with([&](db::Connection& c) { router::save_profile(c, p, false); });
  }
  // Sets the role in both places, the verified source and the stored settings. A test that skips
  // this call is refused by judge().
  void become_owner() {
    settings::set_verified_role_source([](db::Connection&) { return std::string("owner"); });
    db->with([](db::Connection& c) {
      settings::EngineSettings s = settings::load(c);
      s.node_role = "owner";
      settings::save(c, s);
    });
  }
  // Counts the rows in the table itself, so tests can tell what was stored from what a command
  // returned.
  std::int64_t stored_runs() {
    return db->with([](db::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM evaluation_runs");
      st.step();
      return st.integer(0);
    });
  }
  std::vector<EvalRun> benchmark(const std::string& role) { return run_benchmark(*db, *run, role, deps, nullptr); }
  learning::RuleCandidate candidate(const std::string& kind = "rule") {
    return db->with([&](db::Connection& c) {
      return learning::propose_candidate(c, "owner", kind, "candidate-rule", "Prefer small functions", std::nullopt);
    });
  }
  learning::RuleCandidate judge(const std::string& id) { return benchmark_candidate(*db, *run, id, deps, nullptr); }
};

TEST_F(BenchCommands, RefusalsBeforeTheEngineIsTaken) {
  add_profile(router::ModelRole::Fast, "m");
  struct Row {
    std::string role;
    std::string_view refusal;
  };
  // "Fast" shows that role names are case-sensitive, and the empty name is refused the same way.
  // "deep" is a proper role, but only a fast profile was saved, so it gets a different refusal.
  for (const Row& r : {Row{"Fast", kBadBenchmarkRole}, Row{"", kBadBenchmarkRole}, Row{"deep", kNoProfileForRole}}) {
    EXPECT_EQ(test::error_of([&] { benchmark(r.role); }), r.refusal) << r.role;
    EXPECT_FALSE(run->active.load());
  }
  // A benchmark refused while an objective run holds the engine leaves it with the run.
  {
    // The admission holds the engine for the length of this block. The flag must still be set
    // after the refused benchmark, or that refusal would have released an engine it did not own.
    engine_commands::RunAdmission objective_run(*run);
    EXPECT_EQ(test::error_of([&] { benchmark("fast"); }), engine_commands::kEngineBusy);
    EXPECT_TRUE(run->active.load());
  }
  EXPECT_EQ(cases_run.load(), 0);
  EXPECT_EQ(stored_runs(), 0);
}

TEST_F(BenchCommands, FastBenchmarkStoresFourRunsWithOneStamp) {
  // The smart profile is saved first, so a benchmark that took the first profile instead of the
  // one for the requested role would report smart-m.
  add_profile(router::ModelRole::Smart, "smart-m");
  add_profile(router::ModelRole::Fast, "fast-a");
  const std::string version = db->with([](db::Connection& c) { return learning::rules_version(c); });
  const auto runs = benchmark("fast");
  ASSERT_EQ(runs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(runs[i].case_id, builtin_cases()[i].id);
  EXPECT_EQ(runs[0].model, "fast-a");
  db->with([&](db::Connection& c) {
    // The three stamps are joined into one string per row, so DISTINCT leaves a single row only if
    // all the runs carry the same stamps. The second step() returning false proves it.
    auto st = c.prepare("SELECT DISTINCT prompt_version || '|' || rules_version || '|' || model FROM evaluation_runs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), prompts::fingerprint() + "|" + version + "|fast-a");
    EXPECT_FALSE(st.step());
  });
  EXPECT_FALSE(run->active.load());
}

TEST_F(BenchCommands, ObjectiveRunsAndBenchmarksExcludeEachOther) {
  add_profile(router::ModelRole::Fast, "m");
  CaseGate gate;
  before_case = [&](const BenchmarkCase&) { gate.wait(); };
  std::string first_error = "<none>";
  // The benchmark runs on its own thread and stops at the gate inside its first case, keeping the
  // engine taken while this thread tries to start others. first_error is read after join(), so the
  // two threads never use it at once.
  std::thread holder([&] { first_error = test::error_of([&] { benchmark("fast"); }); });
  ASSERT_TRUE(gate.wait_for_waiter());
  // The wording depends on who is refused: an objective run hears that the engine is already
  // running, a benchmark that it is busy.
  EXPECT_EQ(test::error_of([&] { engine_commands::RunAdmission objective_run(*run); }),
            engine_commands::kEngineAlreadyRunning);
  EXPECT_EQ(test::error_of([&] { benchmark("fast"); }), engine_commands::kEngineBusy);
  // A stop request for objective runs does not reach the benchmark.
  run->stop_requested.store(true);
  gate.open();
  holder.join();
  EXPECT_EQ(first_error, "<no error>");
  EXPECT_EQ(stored_runs(), 4);
  EXPECT_FALSE(run->active.load());
  EXPECT_NO_THROW(engine_commands::RunAdmission objective_run(*run));
}

TEST_F(BenchCommands, OfTwoStartersAtOnceOneWins) {
  add_profile(router::ModelRole::Fast, "m");
  std::atomic<int> refused{0};
  // The winner holds the engine until every other starter has been refused.
  before_case = [&](const BenchmarkCase&) {
    // At most 1000 sleeps of 10 ms, about 10 seconds. Without the hold, the scripted cases could
    // finish before a slow starter tried, and that one would win as well. Once three are refused,
    // the remaining cases do not wait.
    for (int i = 0; i < 1000 && refused.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  };
  std::atomic<int> won{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      const std::string e = test::error_of([&] { benchmark("fast"); });
      if (e == "<no error>") ++won;
      if (e == engine_commands::kEngineBusy) ++refused;
    });
  for (auto& t : starters) t.join();
  // Each starter adds to one counter at most, and an unexpected error adds to neither, so 1 and 3
  // together account for all four threads.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(stored_runs(), 4);
}

TEST_F(BenchCommands, AFailedStoreOrCaseReleasesTheEngineAndKeepsEarlierRuns) {
  add_profile(router::ModelRole::Fast, "m");
  db->with([](db::Connection& c) {
    // The trigger refuses the row of the third case, which stands for a failing disk at a known
    // point. Two rows are in place by then and must survive, so the runs cannot share one
    // transaction.
    c.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON evaluation_runs "
           "WHEN NEW.case_id = 'trace-cross-file-bug' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  });
  EXPECT_EQ(test::error_of([&] { benchmark("fast"); }), "disk is full");
  EXPECT_EQ(stored_runs(), 2);
  EXPECT_FALSE(run->active.load());
  // Three and not two: the third case did run, and the failure came when its result was stored.
  EXPECT_EQ(cases_run.load(), 3);
  db->with([](db::Connection& c) { c.exec("DROP TRIGGER refuse_third"); });

  before_case = [](const BenchmarkCase& c) {
    if (c.id == "implement-crud-validation") throw Error("Model name is required");
  };
  EXPECT_EQ(test::error_of([&] { benchmark("fast"); }), "Model name is required");
  // Two rows remain from the first benchmark, and the second adds one before
  // implement-crud-validation, the second case, throws.
  EXPECT_EQ(stored_runs(), 3);
  EXPECT_FALSE(run->active.load());
  EXPECT_NO_THROW(engine_commands::RunAdmission objective_run(*run));
}

TEST_F(BenchCommands, CandidateRefusals) {
  // Only a smart profile at first. The test then clears one obstacle at a time, from ownership to
  // the candidate's existence to the fast profile to a free engine, so each refusal shows the
  // check that comes next.
  add_profile(router::ModelRole::Smart, "m");
  // Not the Owner Node: refused before anything runs.
  EXPECT_EQ(test::error_of([&] { judge("anything"); }), kNotOwnerForBenchmark);
  become_owner();
  EXPECT_EQ(test::error_of([&] { judge("no-such-id"); }), kBenchmarkCandidateMissing);
  const auto c = candidate();
  EXPECT_EQ(test::error_of([&] { judge(c.id); }), kNoFastProfile);
  add_profile(router::ModelRole::Fast, "m");
  {
    engine_commands::RunAdmission objective_run(*run);
    EXPECT_EQ(test::error_of([&] { judge(c.id); }), engine_commands::kEngineBusy);
  }
  EXPECT_EQ(cases_run.load(), 0);
  // Read again from the database, to show that the refusals changed neither the status nor the
  // benchmark record.
  const auto unchanged = db->with([&](db::Connection& conn) { return learning::get_candidate(conn, c.id); });
  EXPECT_EQ(unchanged.status, "candidate");
  EXPECT_FALSE(unchanged.benchmark.has_value());
}

TEST_F(BenchCommands, ARegressionRejectsTheCandidateThoughAnotherCaseImproved) {
  add_profile(router::ModelRole::Fast, "m");
  become_owner();
  const auto c = candidate();
  // The baseline fails add-function-and-test and the candidate fails trace-cross-file-bug. Both
  // sides therefore score 3 of 4, or 0.75, and the rejection must come from the single regression
  // and not from a lower average.
  succeeds = [](const std::string& id, bool with_candidate) {
    if (id == "trace-cross-file-bug") return !with_candidate;
    if (id == "add-function-and-test") return with_candidate;
    return true;
  };
  const auto judged = judge(c.id);
  EXPECT_EQ(judged.status, "rejected");
  ASSERT_TRUE(judged.benchmark.has_value());
  EXPECT_EQ((*judged.benchmark)["regressions"], Json::array({"trace-cross-file-bug"}));
  // The figure is per side: four cases, each run with and without the candidate, make the 8 case
  // runs counted below. None of them goes into evaluation_runs, so a trial does not mix with the
  // stored benchmark history.
  EXPECT_EQ((*judged.benchmark)["runs"], 4);
  EXPECT_DOUBLE_EQ((*judged.benchmark)["baselineSuccess"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ((*judged.benchmark)["candidateSuccess"].get<double>(), 0.75);
  EXPECT_EQ((*judged.benchmark)["passed"], false);
  EXPECT_EQ(cases_run.load(), 8);
  EXPECT_EQ(stored_runs(), 0);
  EXPECT_FALSE(run->active.load());
}

TEST_F(BenchCommands, CandidateRunsLeaveProfilesRulesOutAndGoLast) {
  add_profile(router::ModelRole::Fast, "m");
  become_owner();
  db->with([](db::Connection& c) {
    // Three rules of different kinds. The model_profile one, r2, must be missing from the rule
    // sets, while the rule and the skill stay in this order.
    c.exec("INSERT INTO owner_rules (id, kind, name, body) VALUES ('r1', 'rule', 'style', 'Two spaces'), "
           "('r2', 'model_profile', 'fast', '{}'), ('r3', 'skill', 'tests', 'Write tests')");
  });
  // The candidate is itself of the kind that is left out among the owner's rules, yet its text
  // must still reach the runs being judged.
  const auto c = candidate("model_profile");
  const auto judged = judge(c.id);
  EXPECT_EQ(judged.status, "benchmarked");
  ASSERT_EQ(rule_sets.size(), 8u);
  const std::vector<RuleText> baseline = {{"style", "Two spaces"}, {"tests", "Write tests"}};
  std::vector<RuleText> with_candidate = baseline;
  with_candidate.emplace_back("candidate-rule", "Prefer small functions");
  // Each case runs twice in a row, first with the baseline and then with the candidate added, so
  // even positions hold the baseline and odd ones the longer set.
  for (std::size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(rule_sets[i], baseline);
    EXPECT_EQ(rule_sets[i + 1], with_candidate);
  }
  EXPECT_EQ(stored_runs(), 0);
}

TEST_F(BenchCommands, CommandsThroughTheDispatcher) {
  ipc::AppState state;
  state.manage(db);
  state.manage(run);
  ipc::Dispatcher d;
  // The commands are registered before the dispatcher is opened, and they use the scripted deps,
  // so no model is called.
  register_benchmark_commands(d, state, deps);
  d.open();
  add_profile(router::ModelRole::Fast, "m");
  add_profile(router::ModelRole::Smart, "m");
  add_profile(router::ModelRole::Deep, "big");

  const ipc::Reply cases = d.call_and_wait("list_benchmark_cases", Json::object());
  ASSERT_TRUE(cases.ok) << cases.error;
  EXPECT_EQ(cases.value.size(), 4u);
  EXPECT_EQ(cases.value[2]["id"], "trace-cross-file-bug");

  EXPECT_EQ(d.call_and_wait("benchmark_stats", Json::object()).value, Json::array());
  // The roles run as smart, fast, deep while the statistics are expected as deep, fast, smart, so
  // their order does not come from the order of the runs.
  for (const char* role : {"smart", "fast", "deep"}) {
    const ipc::Reply r = d.call_and_wait("run_benchmark", Json{{"role", role}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.size(), 4u);
    EXPECT_EQ(r.value[0]["role"], role);
  }
  const Json stats = d.call_and_wait("benchmark_stats", Json::object()).value;
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0]["role"], "deep");
  EXPECT_EQ(stats[1]["role"], "fast");
  EXPECT_EQ(stats[2]["role"], "smart");
  EXPECT_EQ(stats[1]["runs"], 4);
  // No such candidate exists, but the answer is about ownership, which is checked first.
  EXPECT_EQ(d.call_and_wait("benchmark_candidate", Json{{"candidateId", "x"}}).error, kNotOwnerForBenchmark);
}

}  // namespace
}  // namespace bv::evaluation
