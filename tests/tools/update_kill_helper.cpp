// The update crash test's installing process: opens the engine database in the data
// folder named on the command line and installs the package file with the staging
// folder beside it. With STOP > 0 it writes "k PID" on reaching its STOP-th durable
// step and waits to be killed; with STOP = 0 it writes "s PID" first and "d STEPS" when
// the install is done.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "learning/updates.hpp"
#include "store/db.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bv_update_kill_helper DATA_DIR PACKAGE STOP\n");
    return 2;
  }
  try {
    const std::filesystem::path data_dir = argv[1];
    const long stop_at = std::strtol(argv[3], nullptr, 10);
    const std::string text = bv::updates::read_package_file(argv[2]);
    auto db = bv::db::EngineDb::open_in(data_dir);
    long step = 0;
    auto observer = [&](std::string_view) {
      if (++step != stop_at) return;
      say("k " + std::to_string(::getpid()));
      while (true) ::pause();
    };
    if (stop_at == 0) say("s " + std::to_string(::getpid()));
    db->with([&](bv::db::Connection& c) {
      bv::updates::install(c, bv::settings::EngineSettings{}, text, data_dir / std::string(bv::updates::kStagingFolder),
                           bv::updates::Downgrade::Refuse, observer);
    });
    say("d " + std::to_string(step));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
