// The crash test's applying process. It prepares the test's change set once for the
// workspace named on the command line and then serves runs: for each line "K" read from
// stdin it forks a child that opens the engine database and applies the set. With K > 0
// the child writes "k PID" on reaching its K-th durable step and waits to be killed; with
// K = 0 it writes "s PID" first and "d STEPS" when done. After the child has ended the
// server writes "z". The database is only ever opened in the children.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "changes/journal.hpp"
#include "changes/prepare.hpp"
#include "tools/kill_fixture.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

[[noreturn]] void run_child(const char* db_path, const bv::changeset::ChangeSet& cs, long stop_at) {
  try {
    long step = 0;
    bv::changeset::set_observer([&](const bv::changeset::Step&) {
      if (++step != stop_at) return;
      say("k " + std::to_string(::getpid()));
      while (true) ::pause();
    });
    if (stop_at == 0) say("s " + std::to_string(::getpid()));
    auto db = bv::db::EngineDb::open(db_path);
    bv::changeset::apply(*db, cs, std::string("kill-test"));
    say("d " + std::to_string(step));
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bv_apply_helper DB WORKSPACE\n");
    return 2;
  }
  bv::changeset::ChangeSet cs;
  try {
    cs = bv::changeset::prepare(argv[2], bv::kill_fixture::operations());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  say("r");
  std::string line;
  while (std::getline(std::cin, line)) {
    const long stop_at = std::strtol(line.c_str(), nullptr, 10);
    pid_t pid = ::fork();
    if (pid < 0) return 4;
    if (pid == 0) run_child(argv[1], cs, stop_at);
    int status = 0;
    ::waitpid(pid, &status, 0);
    say("z");
  }
  return 0;
}
