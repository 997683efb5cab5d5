// Task claims and transitions on a real SQLite file: every (status, operation) pair,
// the claim rules, waiting for another connection's write lock, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/utf8.hpp"
#include "engineering/store.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::engineering {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test has its own file and one store, opened before any task exists. That order matters:
// opening blocks active work, so a store opened later would disturb the states the tests set up.
// The helpers make tasks through the store and then overwrite columns by SQL, which puts a task in
// any state without walking it there.
struct Transitions : ::testing::Test {
  test::TempDir tmp;
  fs::path file = tmp / "sessions.sqlite3";
  std::unique_ptr<EngineeringStore> store = EngineeringStore::open(file);

  std::string objective() { return store->create_objective("Build it", "/ws", {"It works"}).id; }
  // A pending task; `columns` is written over it directly ("status = 'active', ...").
  std::string task(const std::string& objective_id, const std::string& columns = "",
                   const std::vector<std::string>& dependencies = {}, const std::string& title = "Implement it") {
    const std::string id = store->add_task(objective_id, title, dependencies, {"done"}, "fast").id;
    // With no columns to write, the UPDATE would have an empty SET list and fail to parse, so the
    // plain pending task is kept.
    if (!columns.empty()) set(id, columns);
    return id;
  }
  // The column text becomes part of the statement, so callers quote their own values, while the id
  // is bound. A plain connection is used because opening a second store would block active tasks.
  void set(const std::string& id, const std::string& columns) {
    auto c = db::Connection::open(file);
    c.prepare("UPDATE engineering_tasks SET " + columns + " WHERE id = ?1").bind(1, id).run();
  }
  EngineeringTask get(const std::string& id) { return store->get_task(id); }
  std::string status(const std::string& id) { return std::string(status_text(get(id).status)); }
  std::vector<std::string> titles(const std::vector<EngineeringTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.title);
    return out;
  }
};

// From each status, each operation leaves the status shown or refuses with its sentence.
TEST_F(Transitions, EveryOperationFromEveryStatus) {
  // The position in this list is the link to the table below: outcome[i] belongs to statuses[i],
  // so the two must keep the same order and length.
  const std::vector<std::string> statuses = {"pending", "active",   "waiting_approval", "validating",
                                             "failed",  "blocked",  "complete",         "cancelled"};
  const std::string busy = "Finish or resolve the active task before starting another";
  const std::string not_in_flight = "Task is not in flight";
  const std::string cannot_complete = "Task was not found or cannot complete from this state";
  const std::string not_running = "Task is not active or validating";
  const std::string not_cancellable = "Task cannot be cancelled from its current state";
  const std::string not_active = "Task is not an active task that can be cancelled";
  const std::string not_reopenable = "Only failed, blocked or cancelled tasks can be reopened";
  const std::string not_resumable = "Task is not a resumable interrupted task";
  using Op = std::function<void(EngineeringStore&, const std::string& objective, const std::string& task)>;
  // An outcome is either a status or a refusal sentence. A claim that finds nothing to take is not
  // a refusal: claim_next_task on a failed task returns without an error and the status stays
  // "failed".
  struct Row {
    std::string name;
    Op op;
    std::vector<std::string> outcome;  // per status above: the status after, or the refusal
  } rows[] = {
      {"claim_next_task", [](EngineeringStore& s, auto& o, auto&) { s.claim_next_task(o); },
       {"active", busy, busy, busy, "failed", "blocked", "complete", "cancelled"}},
      {"claim_ready_tasks", [](EngineeringStore& s, auto& o, auto&) { s.claim_ready_tasks(o, 4); },
       {"active", "active", "waiting_approval", "validating", "failed", "blocked", "complete", "cancelled"}},
      {"set_in_flight_status", [](EngineeringStore& s, auto&, auto& t) { s.set_in_flight_status(t, TaskStatus::Validating); },
       {not_in_flight, "validating", "validating", "validating", not_in_flight, not_in_flight, not_in_flight,
        not_in_flight}},
      {"complete_task", [](EngineeringStore& s, auto&, auto& t) { s.complete_task(t, "tests passed"); },
       {cannot_complete, "complete", cannot_complete, "complete", cannot_complete, cannot_complete, cannot_complete,
        cannot_complete}},
      {"fail_task", [](EngineeringStore& s, auto&, auto& t) { s.fail_task(t, "it broke"); },
       {not_running, "pending", not_running, "pending", not_running, not_running, not_running, not_running}},
      {"fail_task_final", [](EngineeringStore& s, auto&, auto& t) { s.fail_task_final(t, "gave up"); },
       {not_in_flight, "failed", "failed", "failed", not_in_flight, not_in_flight, not_in_flight, not_in_flight}},
      {"cancel_task", [](EngineeringStore& s, auto&, auto& t) { s.cancel_task(t); },
       {"cancelled", "cancelled", "cancelled", "cancelled", "cancelled", "cancelled", not_cancellable,
        not_cancellable}},
      {"cancel_running_task", [](EngineeringStore& s, auto&, auto& t) { s.cancel_running_task(t); },
       {not_active, "pending", not_active, not_active, not_active, not_active, not_active, not_active}},
      {"reopen_task", [](EngineeringStore& s, auto&, auto& t) { s.reopen_task(t); },
       {not_reopenable, not_reopenable, not_reopenable, not_reopenable, "pending", "pending", not_reopenable,
        "pending"}},
      {"resume_interrupted", [](EngineeringStore& s, auto&, auto& t) { s.resume_interrupted(t); },
       {not_resumable, not_resumable, not_resumable, not_resumable, not_resumable, "pending", not_resumable,
        not_resumable}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      // A new objective for each pair keeps tasks left in flight by earlier pairs from making
      // claim_next_task refuse as busy.
      const std::string o = objective();
      // One row suits every operation. With one of two attempts used, a claim is still allowed and
      // fail_task returns the task to pending. The interruption note is what lets
      // resume_interrupted accept the blocked case.
      const std::string t = task(o, "status = '" + statuses[i] + "', attempts = 1, last_error = '" +
                                        std::string(kInterruptedNote) + "', affected_files = '[\"a.txt\"]'");
      std::string error = test::error_of([&] { row.op(*store, o, t); });
      if (error == "<no error>") error.clear();
      // Either the new status or the refusal text ends up here, so one comparison covers both
      // kinds of outcome.
      const std::string got = error.empty() ? status(t) : error;
      EXPECT_EQ(got, row.outcome[i]) << row.name << " from " << statuses[i];
      // A refusal changes nothing.
      if (!error.empty()) {
        EXPECT_EQ(status(t), statuses[i]) << row.name;
      }
    }
  }
  // Unknown ids are refused the same way.
  EXPECT_EQ(test::error_of([&] { store->cancel_task("nope"); }), not_cancellable);
  // complete_task has a separate sentence for an unknown id, unlike cancel_task, which answers as
  // it does for a wrong state.
  EXPECT_EQ(test::error_of([&] { store->complete_task("nope", "ok"); }), "Task was not found");
  // The requested status is judged before the id: Pending is not an in-flight state, so the
  // unknown id is never reported.
  EXPECT_EQ(test::error_of([&] { store->set_in_flight_status("nope", TaskStatus::Pending); }),
            "Only active, waiting_approval and validating are in-flight states");
}

// Walks a single task through its life. The steps build on each other, since each starts from the
// status and attempt count the one before left, unless set() overwrites them.
TEST_F(Transitions, TheOtherColumnsEachTransitionWrites) {
  const std::string o = objective();
  // A claim: active, one more attempt, the note cleared; the record says so too.
  const std::string a = task(o, "last_error = 'Reopened by user', runtime = '{\"phase\":\"x\"}'");
  const auto claimed = store->claim_next_task(o);
  ASSERT_TRUE(claimed);
  // The returned record must equal a fresh read, so a caller can use it without loading the task
  // again.
  EXPECT_EQ(to_json(*claimed), to_json(get(a)));
  EXPECT_EQ(claimed->attempts, 1u);
  EXPECT_EQ(claimed->last_error, std::nullopt);

  // Giving back a claim returns its attempt, never below zero.
  store->cancel_running_task(a);
  // The claim had raised attempts to 1, and giving it back takes that one off again.
  EXPECT_EQ(get(a).attempts, 0u);
  EXPECT_EQ(get(a).last_error, "Stopped by user before any proposal was applied");
  set(a, "status = 'active', attempts = 0");
  // The task is active with no attempts counted, so a plain subtraction would go below zero. The
  // count must stop at 0.
  store->cancel_running_task(a);
  EXPECT_EQ(get(a).attempts, 0u);

  // Two failed attempts of a budget of two: pending, then failed.
  ASSERT_TRUE(store->claim_next_task(o));
  // attempts went from 0 to 1 with the claim, which is under the budget of 2, so the task may be
  // tried again.
  EXPECT_EQ(store->fail_task(a, "first"), TaskStatus::Pending);
  ASSERT_TRUE(store->claim_next_task(o));
  // The second claim made attempts 2, equal to the budget, so the same call now ends in failed.
  EXPECT_EQ(store->fail_task(a, "second"), TaskStatus::Failed);
  EXPECT_EQ(get(a).last_error, "second");
  // The task is already failed here, yet the refusal is about the text. The failure note is
  // therefore checked before the task's state.
  EXPECT_EQ(test::error_of([&] { store->fail_task(a, std::string(8001, 'x')); }),
            "A bounded observed failure is required");
  EXPECT_EQ(test::error_of([&] { store->fail_task(a, "  \n"); }), "A bounded observed failure is required");

  // Reopening gives a fresh budget and empties the runtime; evidence stays.
  set(a, "validation_evidence = 'old evidence'");
  store->reopen_task(a);
  // Down from 2, so the reopened task can be claimed twice more.
  EXPECT_EQ(get(a).attempts, 0u);
  EXPECT_EQ(get(a).last_error, "Reopened by user");
  EXPECT_EQ(get(a).validation_evidence, "old evidence");
  EXPECT_EQ(store->runtime(a), Json::object());

  // A final failure keeps the first 8000 characters, not bytes.
  std::string long_error;
  // The euro sign takes three bytes in UTF-8, so this text is 10000 characters and 30000 bytes.
  for (int i = 0; i < 10000; ++i) long_error += "\u20ac";
  set(a, "status = 'waiting_approval'");
  // An overlong text is cut here, whereas fail_task refuses one. The task waits for approval, a
  // state that fail_task would not accept either.
  store->fail_task_final(a, long_error);
  EXPECT_EQ(utf8::char_count(*get(a).last_error), 8000u);
  // 8000 characters of three bytes each. A cut at 8000 bytes would have kept 2666 whole characters
  // and split the next.
  EXPECT_EQ(get(a).last_error->size(), 24000u);

  // An interrupted task with no attempts left cannot resume, but can be reopened.
  set(a, "status = 'blocked', attempts = 2, last_error = '" + std::string(kInterruptedNote) + "'");
  // Status and note are those of a resumable task, so the used-up budget of 2 is the sole reason
  // for the refusal.
  EXPECT_EQ(test::error_of([&] { store->resume_interrupted(a); }), "Task is not a resumable interrupted task");
  store->reopen_task(a);
  EXPECT_EQ(status(a), "pending");
  EXPECT_EQ(get(a).attempts, 0u);
  // Resuming keeps the note, the attempts and the runtime.
  set(a, "status = 'blocked', attempts = 1, runtime = '{\"k\":1}', last_error = '" + std::string(kInterruptedNote) +
             "'");
  // One attempt of two is used, so resuming is allowed. It does not hand back a fresh budget as
  // reopening does.
  store->resume_interrupted(a);
  EXPECT_EQ(get(a).attempts, 1u);
  EXPECT_EQ(get(a).last_error, std::string(kInterruptedNote));
  EXPECT_EQ(store->runtime(a), (Json{{"k", 1}}));
}

// Covers claim_next_task and complete_task together: completing a task is what frees the ones that
// depend on it, and both calls look at the dependencies.
TEST_F(Transitions, SequentialClaimsFollowDependencies) {
  const std::string o = objective();
  const std::string a = task(o);
  const std::string b = task(o, "", {a});
  EXPECT_EQ(store->claim_next_task(o)->id, a);
  // The first task is still active, and that alone refuses the call, before it matters whether
  // another task could be claimed.
  EXPECT_EQ(test::error_of([&] { store->claim_next_task(o); }),
            "Finish or resolve the active task before starting another");
  // Blank evidence and evidence of 16001 characters get the same sentence. Both refusals leave the
  // task active, or the completion after them would fail.
  EXPECT_EQ(test::error_of([&] { store->complete_task(a, "   "); }), "Validation evidence is required");
  EXPECT_EQ(test::error_of([&] { store->complete_task(a, std::string(16001, 'e')); }),
            "Validation evidence is required");
  // Spaces count for nothing when deciding whether evidence is blank, but the text is stored as
  // given.
  store->complete_task(a, " tests passed ");
  EXPECT_EQ(get(a).validation_evidence, " tests passed ");
  EXPECT_EQ(store->claim_next_task(o)->id, b);

  // Completing a task whose dependency is open is refused.
  const std::string o2 = objective();
  const std::string first = task(o2);
  // Set to active by SQL, because a claim would not hand out a task whose dependency is still
  // pending.
  const std::string second = task(o2, "status = 'active'", {first});
  EXPECT_EQ(test::error_of([&] { store->complete_task(second, "done"); }), "Dependencies are not complete");

  // Nothing claimable: every pending task waits on an open dependency.
  const std::string o3 = objective();
  // A failed dependency counts as open, so the task behind it stays pending until the failed one
  // is dealt with.
  const std::string open = task(o3, "status = 'failed'");
  task(o3, "", {open});
  // Finding nothing to claim gives an empty result, not an error.
  EXPECT_FALSE(store->claim_next_task(o3));
  EXPECT_EQ(store->list_tasks(o3).at(1).status, TaskStatus::Pending);

  // A task without attempts left is ready but never claimed.
  const std::string o4 = objective();
  const std::string spent = task(o4, "attempts = 2");
  EXPECT_FALSE(store->claim_next_task(o4));
  // ready_tasks does not look at the attempt budget, while both kinds of claim do. A task listed
  // as ready may therefore still not be claimable.
  EXPECT_EQ(store->ready_tasks(o4).at(0).id, spent);
  EXPECT_TRUE(store->claim_ready_tasks(o4, 4).empty());
}

// Both tasks are pending and claimable but for their titles: "Review" marks the first as
// inspection only. The planned files differ, so no overlap affects the round.
TEST_F(Transitions, InspectionOnlyTasksStopTheNextClaimAndAreSkippedInRounds) {
  const std::string o = objective();
  const std::string look = task(o, "affected_files = '[\"a.txt\"]'", {}, "Review the settings page");
  const std::string work = task(o, "affected_files = '[\"b.txt\"]'", {}, "Fix the settings page");
  // The inspection task comes first, and claim_next_task throws on it instead of moving on to the
  // second task. Neither task may change.
  EXPECT_EQ(test::error_of([&] { store->claim_next_task(o); }), std::string(kInspectionOnlyClaim));
  EXPECT_EQ(status(look), "pending");
  EXPECT_EQ(status(work), "pending");
  // A round passes over the inspection task and still claims the one after it, though the limit of
  // 4 had room for both.
  const auto round = store->claim_ready_tasks(o, 4);
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round[0].id, work);
}

// A round claims pending tasks in creation order as long as there is capacity and their planned
// files are free. A task without planned files might touch anything, so it runs alone.
TEST_F(Transitions, ParallelRoundsKeepPlannedFilesApart) {
  struct Planned {
    std::string title;
    std::string columns;
  };
  // The expected titles are in claim order. In the first case "two" shares a.txt with "one" and is
  // skipped, but "three" is still taken, so an overlap does not end the round.
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<Planned> tasks;
    std::vector<std::string> claimed;
  } cases[] = {
      {"overlap skipped",
       4,
       {{"one", "affected_files = '[\"a.txt\"]'"},
        {"two", "affected_files = '[\"a.txt\",\"b.txt\"]'"},
        {"three", "affected_files = '[\"c.txt\"]'"}},
       {"one", "three"}},
      {"capacity after a running task",
       2,
       {{"running", "status = 'active', affected_files = '[\"a.txt\"]'"},
        {"b", "affected_files = '[\"b.txt\"]'"},
        {"c", "affected_files = '[\"c.txt\"]'"}},
       {"b"}},
      {"a running file is locked",
       4,
       {{"running", "status = 'validating', affected_files = '[\"a.txt\"]'"}, {"a", "affected_files = '[\"a.txt\"]'"}},
       {}},
      {"waiting for approval stops the round",
       4,
       {{"waiting", "status = 'waiting_approval', affected_files = '[\"a.txt\"]'"},
        {"b", "affected_files = '[\"b.txt\"]'"}},
       {}},
      {"a running task without files runs alone", 4, {{"running", "status = 'active'"}, {"b", "affected_files = '[\"b.txt\"]'"}}, {}},
      {"a task without files first runs alone", 4, {{"free", ""}, {"b", "affected_files = '[\"b.txt\"]'"}}, {"free"}},
      {"a task without files after a claim waits",
       4,
       {{"b", "affected_files = '[\"b.txt\"]'"}, {"free", ""}, {"c", "affected_files = '[\"c.txt\"]'"}},
       {"b", "c"}},
      {"paths are compared as written",
       4,
       {{"one", "affected_files = '[\"src/a.ts\"]'"}, {"two", "affected_files = '[\"./src/a.ts\"]'"}},
       {"one", "two"}},
      {"limit below the running count", 1,
       {{"r1", "status = 'active', affected_files = '[\"x\"]'"}, {"r2", "status = 'active', affected_files = '[\"y\"]'"},
        {"b", "affected_files = '[\"b.txt\"]'"}},
       {}},
  };
  // Every case gets its own objective, so tasks claimed in one case neither use up capacity nor
  // hold files in the next.
  for (const auto& c : cases) {
    const std::string o = objective();
    // Creation order decides which task is considered first, so the order within a case is part of
    // its meaning.
    for (const auto& t : c.tasks) task(o, t.columns, {}, t.title);
    // Running tasks use up the limit: 2 with one running leaves one slot, for b alone. With a
    // limit of 1 and two running there are no slots, and since the limit is unsigned, the shortage
    // must not wrap round to a huge number.
    const auto claimed = store->claim_ready_tasks(o, c.limit);
    EXPECT_EQ(titles(claimed), c.claimed) << c.name;
    for (const auto& t : claimed) {
      EXPECT_EQ(t.status, TaskStatus::Active) << c.name;
      EXPECT_EQ(t.attempts, 1u) << c.name;
      // As with a single claim, the returned records must match what is stored after the claim,
      // not before it.
      EXPECT_EQ(to_json(t), to_json(get(t.id))) << c.name;
    }
  }
}

TEST_F(Transitions, AClaimWaitsForAnotherConnectionsWriteLock) {
  const std::string o = objective();
  const std::string a = task(o);
  auto other = db::Connection::open(file);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so the lock is
  // held before the claim starts.
  other.exec("BEGIN IMMEDIATE");
  // An uncommitted change to another table. Seeing it at the end shows that the claim and this
  // write both took effect.
  other.exec("UPDATE engineering_objectives SET request = 'held' WHERE id = '" + o + "'");
  // From here until release.get() only this task uses `other`, so the connection is never used by
  // two threads at once.
  auto release = std::async(std::launch::async, [&] {
    // Long enough for the claim to meet the lock, and well inside the busy time-out, so the claim
    // has to wait and then succeed.
    std::this_thread::sleep_for(1s);
    other.exec("COMMIT");
  });
  auto claim = std::async(std::launch::async, [&] { return store->claim_next_task(o); });
  // Bounded only to catch a hang: the busy time-out is five seconds.
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready);
  const auto claimed = claim.get();
  // get() passes on an exception from the COMMIT and makes sure the lock was released before the
  // reads below.
  release.get();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, a);
  EXPECT_EQ(status(a), "active");
  EXPECT_EQ(store->get_objective(o).request, "held");
}

// Eight threads claim, complete, fail and cancel on one objective for two seconds; a
// watcher reads the tasks through a second connection to the same file.
TEST_F(Transitions, ManyThreadsNeverClaimTwiceOrShareAPlannedFile) {
  // Guards objective_id, held and problems while the threads run. Store calls for claiming and
  // finishing are made without it, so that the threads really compete inside the store.
  std::mutex mu;
  std::string objective_id;
  std::set<std::string> held;  // tasks some thread has claimed and not yet finished
  std::vector<std::string> problems;
  // Takes mu, which is not recursive, so code that already holds it adds to problems directly
  // instead of calling this. Ten entries are enough to explain a failure without flooding the
  // output.
  auto problem = [&](const std::string& p) {
    std::lock_guard<std::mutex> lock(mu);
    if (problems.size() < 10) problems.push_back(p);
  };
  // Takes no lock itself. The first call happens before any thread exists, and later ones are made
  // by a worker that holds mu.
  auto new_objective = [&] {
    std::vector<PlannedTask> plan;
    for (int i = 0; i < 12; ++i) {
      PlannedTask t;
      t.key = "T" + std::to_string(i);
      t.title = "Implement part " + std::to_string(i);
      t.acceptance_criteria = {"done"};
      t.preferred_role = "fast";
      // The files form a ring of five: T0 plans file0 and file1, T1 file1 and file2, T4 file4 and
      // file0. Neighbours collide, and with two files per task at most two tasks can be in flight
      // together.
      t.affected_files = {"file" + std::to_string(i % 5) + ".txt", "file" + std::to_string((i + 1) % 5) + ".txt"};
      // T6 waits on T0 and so on to T11 on T5, so just the first six can be claimed at the start.
      if (i >= 6) t.dependencies = {"T" + std::to_string(i - 6)};
      plan.push_back(t);
    }
    return store->save_plan("Build it", "/ws", {"It works"}, plan).objective.id;
  };
  objective_id = new_objective();

  std::atomic<bool> stop{false};
  std::atomic<int> claims{0};
  auto worker = [&](unsigned seed) {
    // A fixed seed per thread repeats its sequence of random numbers, though the order in which
    // threads meet still varies from run to run.
    std::mt19937 rng(seed);
    while (!stop) {
      std::string o;
      {
        std::lock_guard<std::mutex> lock(mu);
        // The id is copied and the lock dropped. Another worker may replace the objective
        // meanwhile, and this one then simply finishes its turn on the old one.
        o = objective_id;
      }
      std::vector<EngineeringTask> got;
      try {
        // About a third of the turns ask for a single task and the rest for a round with a limit
        // of 1 to 4, so both kinds of claim run against each other.
        if (rng() % 3 == 0) {
          if (auto t = store->claim_next_task(o)) got.push_back(*t);
        } else {
          got = store->claim_ready_tasks(o, 1 + rng() % 4);
        }
      } catch (const Error& e) {
        // Being refused because another thread has work in flight is normal for claim_next_task
        // here. Any other error is a problem.
        if (std::string(e.what()) != "Finish or resolve the active task before starting another")
          problem(std::string("claim: ") + e.what());
      }
      {
        // insert() reports false if the id is already held, meaning two threads own the task. A
        // claim is recorded before its owner finishes it, so no valid second claim can come first.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& t : got)
          if (!held.insert(t.id).second) problems.push_back("claimed twice: " + t.id);
      }
      claims += static_cast<int>(got.size());
      for (const auto& t : got) {
        {
          // Released before the task can become claimable again (a failed attempt
          // returns it to pending).
          std::lock_guard<std::mutex> lock(mu);
          held.erase(t.id);
        }
        try {
          // The mix leaves tasks complete, cancelled, pending again or failed, so later claims
          // meet blocked dependencies and used budgets as well as plain work.
          switch (rng() % 4) {
            case 0: store->complete_task(t.id, "checked"); break;
            case 1: store->fail_task(t.id, "broke"); break;
            case 2: store->cancel_task(t.id); break;
            default:
              store->set_in_flight_status(t.id, TaskStatus::Validating);
              store->complete_task(t.id, "checked");
          }
        } catch (const Error& e) {
          // This thread alone claimed the task and the store is not opened again meanwhile, so
          // each of these calls must be accepted. Any refusal is therefore a problem.
          problem(std::string("finish: ") + e.what());
        }
      }
      if (got.empty()) {
        // Everything settled or stuck behind a failure: start over on a new objective.
        bool open = false;
        // Open means in flight, or pending with attempts left. Dependencies are not considered, so
        // a task behind a failed one still counts as open.
        for (const auto& t : store->list_tasks(o))
          if (in_flight(t.status) || (t.status == TaskStatus::Pending && t.attempts < t.max_attempts)) open = true;
        std::lock_guard<std::mutex> lock(mu);
        // The id check lets just one worker replace a finished objective, as the others then see a
        // new id. The one-in-eight chance covers pending tasks stuck behind a failed dependency,
        // which look open but can never be claimed.
        if (objective_id == o && (!open || rng() % 8 == 0)) {
          try {
            objective_id = new_objective();
          } catch (const Error& e) {
            problems.push_back(std::string("save: ") + e.what());
          }
        }
      }
    }
  };
  auto watcher = [&] {
    // Not opened through `open`: that is a start-up, which blocks every active task.
    EngineeringStore reader(db::Connection::open(file));
    // The highest attempt count seen for each task, kept for the whole run because a count is
    // compared across listings.
    std::map<std::string, std::uint32_t> attempts;
    while (!stop) {
      std::string o;
      {
        std::lock_guard<std::mutex> lock(mu);
        o = objective_id;
      }
      // Rebuilt for every listing, since a file may rightly pass from one task to another between
      // two reads.
      std::map<std::string, std::string> owner;
      for (const auto& t : reader.list_tasks(o)) {
        auto [it, fresh] = attempts.emplace(t.id, t.attempts);
        // The workers never call cancel_running_task or reopen_task, the calls that lower
        // attempts, so a count that falls means a lost update.
        if (!fresh && t.attempts < it->second) problem("attempts fell: " + t.id);
        it->second = std::max(it->second, t.attempts);
        if (t.attempts > t.max_attempts) problem("attempts over budget: " + t.id);
        if (!in_flight(t.status)) continue;
        // A task's own two files always differ, so a failed emplace means that another in-flight
        // task in this listing plans the same file.
        for (const auto& f : t.affected_files)
          if (!owner.emplace(f, t.id).second) problem("two tasks in flight on " + f);
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 8; ++i) threads.emplace_back(worker, i + 1);
  threads.emplace_back(watcher);
  std::this_thread::sleep_for(2s);
  stop = true;
  // The threads hold references to the locals above, so all must end before the test returns.
  // Joining also makes it safe to read problems without the lock.
  for (auto& t : threads) t.join();
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // One plan has twelve tasks. Asking for more claims than that guards against a run that passes
  // because the threads did almost nothing.
  EXPECT_GT(claims.load(), 12);
}

}  // namespace
}  // namespace bv::engineering
