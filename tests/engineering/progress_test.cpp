// An objective's status and its modules' progress, derived from task statuses.
#include <gtest/gtest.h>

#include "engineering/store.hpp"
#include "support/test_support.hpp"

namespace bv::engineering {
namespace {

// A plain aggregate, so a table row can write a task as a status and a module name in braces.
struct T {
  TaskStatus status;
  std::string module;
};

// Every other field keeps its default, so the expected results can depend only on status, module
// and the order of the list.
std::vector<EngineeringTask> tasks_of(const std::vector<T>& list) {
  std::vector<EngineeringTask> out;
  for (const auto& t : list) {
    EngineeringTask task;
    task.status = t.status;
    task.module = t.module;
    out.push_back(task);
  }
  return out;
}

// "status total/complete/failed/blocked/inFlight; name total/complete status; ..."
std::string summary(const ObjectiveProgress& p) {
  // Putting all the counts in one string lets a single comparison cover the whole result,
  // including the order of the modules.
  std::string out = p.status + " " + std::to_string(p.total) + "/" + std::to_string(p.complete) + "/" +
                    std::to_string(p.failed) + "/" + std::to_string(p.blocked) + "/" + std::to_string(p.in_flight);
  for (const auto& m : p.modules)
    out += "; " + m.name + " " + std::to_string(m.total) + "/" + std::to_string(m.complete) + " " + m.status;
  return out;
}

TEST(ObjectiveProgress, DerivedFromTaskStatuses) {
  using S = TaskStatus;
  // Active, validating and waiting for approval all count as in flight. A failed or blocked task
  // outranks running ones, so one failed and one active task give "blocked". Cancelled tasks stay
  // in the total but do not prevent completion: one complete and one cancelled give "complete
  // 2/1". When all are cancelled the module says so, while the objective reads "planned". Modules
  // appear in order of first use. An empty name joins "General", but "general" and a name of two
  // spaces stay separate.
  struct Case {
    std::vector<T> tasks;
    std::string expected;
  } cases[] = {
      {{}, "planned 0/0/0/0/0"},
      {{{S::Complete, ""}, {S::Complete, "ui"}}, "complete 2/2/0/0/0; General 1/1 complete; ui 1/1 complete"},
      {{{S::Complete, "ui"}, {S::Cancelled, "ui"}}, "complete 2/1/0/0/0; ui 2/1 complete"},
      {{{S::Cancelled, "ui"}, {S::Cancelled, "ui"}}, "planned 2/0/0/0/0; ui 2/0 cancelled"},
      {{{S::Complete, "ui"}, {S::Complete, "ui"}, {S::Pending, "ui"}}, "active 3/2/0/0/0; ui 3/2 partial"},
      {{{S::Failed, "ui"}, {S::Active, "ui"}}, "blocked 2/0/1/0/1; ui 2/0 blocked"},
      {{{S::WaitingApproval, "ui"}, {S::Pending, "ui"}, {S::Pending, "db"}},
       "active 3/0/0/0/1; ui 2/0 active; db 1/0 planned"},
      {{{S::Blocked, "ui"}, {S::Complete, "db"}}, "blocked 2/1/0/1/0; ui 1/0 blocked; db 1/1 complete"},
      {{{S::Validating, ""}, {S::Complete, "db"}, {S::Failed, "db"}},
       "blocked 3/1/1/0/1; General 1/0 active; db 2/1 blocked"},
      {{{S::Pending, "ui"}, {S::Cancelled, "ui"}}, "planned 2/0/0/0/0; ui 2/0 planned"},
      {{{S::Pending, ""}, {S::Pending, "General"}, {S::Pending, "general"}, {S::Pending, "  "}},
       "planned 4/0/0/0/0; General 2/0 planned; general 1/0 planned;    1/0 planned"},
      {{{S::Pending, "b"}, {S::Pending, "a"}, {S::Complete, "b"}}, "active 3/1/0/0/0; b 2/1 partial; a 1/0 planned"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(progress_of(tasks_of(c.tasks))), c.expected);
}

TEST(ObjectiveProgress, FromTheStoreWithKeysInOrder) {
  test::TempDir tmp;
  auto store = EngineeringStore::open(tmp / "sessions.sqlite3");
  // An unknown id gives the same result as an objective without tasks, not an error.
  EXPECT_EQ(summary(store->progress("no-such-objective")), "planned 0/0/0/0/0");
  const auto o = store->create_objective("Build", "/ws", {"c"});
  store->add_task(o.id, "Implement it", {}, {"c"}, "fast");
  // Claiming moves the only task out of pending, which is why one task is in flight below.
  const auto claimed = store->claim_next_task(o.id);
  ASSERT_TRUE(claimed);
  const Json j = to_json(store->progress(o.id));
  // The whole text is compared, so renaming, adding or reordering a key fails here. The task was
  // added without a module and is reported under "General".
  EXPECT_EQ(j.dump(),
            R"({"status":"active","total":1,"complete":0,"failed":0,"blocked":0,"inFlight":1,)"
            R"("modules":[{"name":"General","total":1,"complete":0,"status":"active"}]})");
}

}  // namespace
}  // namespace bv::engineering
