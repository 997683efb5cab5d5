// The engine kill test's running process: `bv_engine_kill_helper DB K` runs the two-task
// objective of engine_kill_fixture.hpp on the database file DB to its end, approving each
// decision. Every durable write the engine reports is one observer step; each runtime
// store is written out as "w TASK JSON". With K > 0 the process stops at its K-th step:
// it waits until every other thread of the round is held (in the observer, or before its
// next phase), so nothing is stored that was not written out, then writes "k PID" and
// waits to be killed. With K = 0 it writes "d STEPS APPLY_STEPS" and "o OUTCOME" at the end.
//
// `bv_engine_kill_helper DB K MODEL_URL [free|apply]` runs the real phases of
// engine_phases_fixture.hpp instead, their models at MODEL_URL. "free" writes "k PID" at
// the K-th step and runs on, and "apply" does so at the K-th durable step of a change-set
// write, so the test's kill lands at a moment of its own choosing. Validators and worker
// commands take turns in the helper too: a thread queued behind one held counts as held.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "changes/journal.hpp"
#include "core/json.hpp"
#include "tools/engine_kill_fixture.hpp"
#include "tools/engine_phases_fixture.hpp"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
long g_steps = 0;
long g_stop_at = 0;
bool g_stopping = false;
bool g_free = false;         // "k" at the stop point, then run on
long g_apply_steps = 0;
long g_stop_at_apply = 0;    // "apply": the change-set step that writes "k"
std::mutex g_gate;           // validators and worker commands, one task at a time
int g_busy = 0;    // threads between the start of a phase and the step's final store
int g_parked = 0;  // of those, threads held in the observer

thread_local bool t_in_phase = false;
thread_local bool t_busy = false;
thread_local std::string t_task;
thread_local const bv::scheduler::TaskRuntime* t_runtime = nullptr;
thread_local std::unique_lock<std::mutex> t_gate;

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

// Serialises the gated phases here, so that a thread queued behind a held one is known
// to wait and counts as held.
void enter_phase(const std::string& phase, const std::string& task, const bv::scheduler::TaskRuntime& runtime) {
  enter(task, runtime);
  if (phase != "validate" && phase != "commands") return;
  std::unique_lock<std::mutex> gate(g_gate, std::try_to_lock);
  if (!gate.owns_lock()) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      ++g_parked;
      g_cv.notify_all();
    }
    gate.lock();
    std::unique_lock<std::mutex> lock(g_mu);
    if (g_stopping) {
      // Let in after the stop point: it stays held, and still counts as held.
      lock.unlock();
      hold();
    }
    --g_parked;
  }
  t_gate = std::move(gate);
}

void leave() {
  t_in_phase = false;
  if (t_gate.owns_lock()) t_gate.unlock();
  t_gate = {};
}

void observe_apply(const bv::changeset::Step&) {
  std::lock_guard<std::mutex> lock(g_mu);
  const long n = ++g_apply_steps;
  if (n == g_stop_at_apply) say("k " + std::to_string(::getpid()));
}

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
  if (g_free) {
    if (n == g_stop_at) say("k " + std::to_string(::getpid()));
    return;
  }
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
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bv_engine_kill_helper DB K [MODEL_URL [free|apply]]\n");
    return 2;
  }
  const long k = std::strtol(argv[2], nullptr, 10);
  const std::string mode = argc == 5 ? argv[4] : "";
  if (mode == "apply") {
    g_stop_at_apply = k;
  } else {
    g_stop_at = k;
    g_free = mode == "free";
  }
  try {
    auto db = bv::db::EngineDb::open(argv[1]);
    auto store = bv::engineering::EngineeringStore::open(argv[1]);
    bv::scheduler::set_observer(observe);
    bv::changeset::set_observer(observe_apply);
    const auto outcome =
        argc >= 4 ? bv::engine_phases_fixture::run_to_end(*db, *store, bv::engine_phases_fixture::phases(argv[3], enter_phase, leave))
                  : bv::engine_kill_fixture::run_to_end(*db, *store, bv::engine_kill_fixture::phases(enter, leave));
    bv::scheduler::set_observer({});
    bv::changeset::set_observer({});
    say("d " + std::to_string(g_steps) + " " + std::to_string(g_apply_steps));
    say("o " + bv::dump_compact(outcome.to_json()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
