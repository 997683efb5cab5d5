// The engine kill test's running process: `bv_engine_kill_helper DB K` runs the two-task
// objective of engine_kill_fixture.hpp on the database file DB to its end, approving each
// decision. Every durable write the engine reports is one observer step; each runtime
// store is written out as "w TASK JSON". With K > 0 the process stops at its K-th step:
// it waits until every other thread of the round is held (in the observer, or before its
// next phase), so nothing is stored that was not written out, then writes "k PID" and
// waits to be killed. With K = 0 it writes "d STEPS" and "o OUTCOME" at the end.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "tools/engine_kill_fixture.hpp"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
long g_steps = 0;
long g_stop_at = 0;
bool g_stopping = false;
int g_busy = 0;    // threads between the start of a phase and the step's final store
int g_parked = 0;  // of those, threads held in the observer

thread_local bool t_in_phase = false;
thread_local bool t_busy = false;
thread_local std::string t_task;
thread_local const bv::scheduler::TaskRuntime* t_runtime = nullptr;

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void hold() {
  while (true) ::pause();
}

void enter(const std::string& task, const bv::scheduler::TaskRuntime& runtime) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (g_stopping) {
    // Nothing more may be stored once the stop point is reached.
    lock.unlock();
    hold();
  }
  if (!t_busy) ++g_busy;
  t_busy = true;
  t_in_phase = true;
  t_task = task;
  t_runtime = &runtime;
}

void leave() { t_in_phase = false; }

void observe(std::string_view what) {
  std::unique_lock<std::mutex> lock(g_mu);
  const long n = ++g_steps;
  if (what == "runtime" && t_runtime) say("w " + t_task + " " + bv::dump_compact(t_runtime->to_json()));
  // The store after the phase returned is the step's last write.
  if (what == "runtime" && t_busy && !t_in_phase) {
    t_busy = false;
    --g_busy;
  }
  if (g_stop_at == 0 || n < g_stop_at) return;
  if (n == g_stop_at) g_stopping = true;
  if (t_busy) ++g_parked;
  g_cv.notify_all();
  if (n == g_stop_at) {
    g_cv.wait(lock, [] { return g_busy == g_parked; });
    say("k " + std::to_string(::getpid()));
  }
  lock.unlock();
  hold();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bv_engine_kill_helper DB K\n");
    return 2;
  }
  g_stop_at = std::strtol(argv[2], nullptr, 10);
  try {
    auto db = bv::db::EngineDb::open(argv[1]);
    auto store = bv::engineering::EngineeringStore::open(argv[1]);
    bv::scheduler::set_observer(observe);
    const auto outcome =
        bv::engine_kill_fixture::run_to_end(*db, *store, bv::engine_kill_fixture::phases(enter, leave));
    bv::scheduler::set_observer({});
    say("d " + std::to_string(g_steps));
    say("o " + bv::dump_compact(outcome.to_json()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
