#pragma once
// The engine kill helper as a child process with its standard output on a pipe, what it
// reports before it is held, and the task rows as a kill left them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::test::kill_process {

class Helper : public test::LineChild {
public:
  // `bv_engine_kill_helper DB STOP_AT EXTRA...`
  Helper(const std::filesystem::path& db, long stop_at, const std::vector<std::string>& extra = {})
      : LineChild(command(db, stop_at, extra)) {}
  void kill_and_reap() {
    kill();
    wait();
  }

private:
  static std::vector<std::string> command(const std::filesystem::path& db, long stop_at,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> args = {BV_ENGINE_KILL_HELPER, db.string(), std::to_string(stop_at)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// What the helper wrote before it was held: the last runtime stored per task.
struct Report {
  std::map<std::string, Json> last_runtime;
  std::string final;  // "k PID", "d STEPS APPLY_STEPS" or "" when the helper ended early
};

inline Report read_report(Helper& h) {
  Report r;
  for (std::string l = h.line(); !l.empty(); l = h.line()) {
    if (l.rfind("w ", 0) == 0) {
      const std::size_t space = l.find(' ', 2);
      r.last_runtime[l.substr(2, space - 2)] = Json::parse(l.substr(space + 1));
      continue;
    }
    r.final = l;
    return r;
  }
  return r;
}

struct TaskRow {
  std::string status;
  std::string runtime;
  std::string last_error;
};

// The rows as the kill left them, read without the store's start-up repair.
inline std::map<std::string, TaskRow> raw_tasks(const std::filesystem::path& db) {
  std::map<std::string, TaskRow> rows;
  auto c = db::Connection::open(db);
  auto q = c.prepare("SELECT id, status, runtime, COALESCE(last_error, '') FROM engineering_tasks");
  while (q.step()) rows[q.text(0)] = {q.text(1), q.text(2), q.text(3)};
  return rows;
}

// A kill needs no disk durability: a memory file system when there is one.
inline std::filesystem::path scratch_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
             ? std::filesystem::path("/dev/shm")
             : std::filesystem::temp_directory_path();
}

}  // namespace bv::test::kill_process
