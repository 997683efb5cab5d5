// Stands for the program in the tests that kill it: starts its reaper, then a development
// server through the supervisor from a worker thread that then ends, writes "p PID" (the
// server's) and waits to be killed. With --terminal it opens a terminal session instead,
// types LINE into its shell and writes "p PID" (the shell's).
//   bv_dev_server_owner DATA_DIR WORKSPACE SERVER [ARG…]
//   bv_dev_server_owner DATA_DIR WORKSPACE --terminal LINE
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/reaper.hpp"
#include "exec/processes.hpp"
#include "exec/terminal.hpp"
#include "store/db.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bv_dev_server_owner DATA_DIR WORKSPACE SERVER [ARG...]\n");
    return 2;
  }
  try {
    bv::reaper::start(std::filesystem::path(argv[1]) / "reaper", bv::reaper::default_program());
    auto db = bv::db::EngineDb::open_in(argv[1]);
    bv::processes::ProcessSupervisor supervisor;
    bv::terminal::TerminalManager terminals([](std::string_view, const bv::Json&) {});
    std::uint32_t pid = 0;
    if (std::string(argv[3]) == "--terminal" && argc == 5) {
      const std::string id = terminals.open(argv[2], 80, 24);
      terminals.write(id, argv[4]);
      pid = static_cast<std::uint32_t>(terminals.shell_pid(id));
    } else {
      const std::vector<std::string> args(argv + 4, argv + argc);
      // Calls run on worker threads that come and go: the server must outlive this one.
      std::thread([&] { pid = supervisor.start(*db, argv[2], argv[3], args, std::nullopt).pid.value_or(0); }).join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string line = "p " + std::to_string(pid) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    while (true) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
