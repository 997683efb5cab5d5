/*
 * Runs small tasks through a serial executor and a worker pool and checks their order, the threads
 * they use, the cap on workers, the retirement of idle ones and what destruction does with queued
 * work. Tests hold workers in place with a Gate and learn through latches and promises that tasks
 * have begun or ended. Results are read after drain(), after destruction or through a future.
 */
#include "core/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bv {
namespace {

using namespace std::chrono_literals;

// A gate that tasks block on until the test opens it.
struct Gate {
  std::promise<void> p;
  // Shared, so that many tasks can wait on one gate. It is built from p and so must be declared
  // after it.
  std::shared_future<void> f = p.get_future().share();
  // Call it once per gate: a second set_value() on the same promise throws.
  void open() { p.set_value(); }
  void wait() const { f.wait(); }
};

TEST(SerialExecutor, RunsOneAtATimeInSubmissionOrderOnItsOwnThread) {
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, max_running{0};
  {
    SerialExecutor ex;
    for (int i = 0; i < 500; ++i) {
      ex.submit([&, i] {
        int now = ++running;
        max_running = std::max(max_running.load(), now);
        seen.push_back(i);
        threads.insert(std::this_thread::get_id());
        --running;
        // Thrown after --running, so the count is back at 0 and the next task still sees now == 1.
        if (i == 7) throw std::runtime_error("a failing task does not stop the worker");
      });
    }
    ex.drain();
    EXPECT_EQ(seen.size(), 500u);
    // No drain() follows, so it is left to the destructor to finish this task, which makes 500 + 1
    // = 501 entries.
    ex.submit([&] { seen.push_back(-1); });
  }  // destruction runs what is still queued
  ASSERT_EQ(seen.size(), 501u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(seen.back(), -1);
  EXPECT_EQ(max_running.load(), 1);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(SerialExecutor, KnowsItsWorkerThread) {
  SerialExecutor ex;
  EXPECT_FALSE(ex.on_worker_thread());
  std::promise<bool> inside;
  ex.submit([&] { inside.set_value(ex.on_worker_thread()); });
  EXPECT_TRUE(inside.get_future().get());
}

TEST(WorkerPool, BlockedLongTasksDoNotStarveAShortOne) {
  WorkerPool pool(64);
  Gate gate;
  constexpr int kLong = 20;
  std::latch started(kLong);
  for (int i = 0; i < kLong; ++i)
    pool.submit([&] {
      started.count_down();
      gate.wait();
    });
  started.wait();  // all long tasks hold a worker at once
  std::promise<void> short_done;
  pool.submit([&] { short_done.set_value(); });
  EXPECT_EQ(short_done.get_future().wait_for(30s), std::future_status::ready);
  // Must come before drain(), which would otherwise wait for tasks that themselves wait for the
  // gate.
  gate.open();
  pool.drain();
}

TEST(WorkerPool, NeverExceedsItsCapAndStillRunsEverything) {
  WorkerPool pool(2);
  Gate gate;
  std::latch two_started(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&] {
      two_started.count_down();
      gate.wait();
      ++done;
    });
  two_started.wait();
  EXPECT_EQ(pool.worker_count(), 2u);
  gate.open();
  pool.drain();
  EXPECT_EQ(done.load(), 5);
}

TEST(WorkerPool, IdleWorkersRetireAndNewOnesStartLater) {
  WorkerPool pool(8, 5ms);
  std::latch started(4);
  Gate gate;
  for (int i = 0; i < 4; ++i)
    pool.submit([&] {
      started.count_down();
      gate.wait();
    });
  started.wait();
  gate.open();
  pool.drain();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Workers retire in their own time after drain(), so the count is polled, for 30 s at most.
  while (pool.worker_count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.worker_count(), 0u);
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
}

TEST(WorkerPool, DestructionRunsQueuedTasksIncludingOnesSubmittedByTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 100; ++i)
      pool.submit([&ran, &pool, i] {
        ++ran;
        // Ten values of i (0, 10, up to 90) submit one more task, so 100 + 10 = 110. The task that
        // throws has counted itself first.
        if (i % 10 == 0) pool.submit([&ran] { ++ran; });
        if (i == 3) throw std::runtime_error("ignored");
      });
  }
  EXPECT_EQ(ran.load(), 110);
}

}  // namespace
}  // namespace bv
