// The application update crash test's installing process: checks the release endpoint
// for a version newer than the one `current` names in ROOT and installs it. With STOP > 0
// it writes "k PID" on reaching its STOP-th durable step and waits to be killed; with
// STOP = 0 it writes "d STEPS" when the install is done, or "n" when there is no update.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/app_update.hpp"

namespace {

void tell(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bv_app_update_kill_helper ROOT ENDPOINT PUBKEY CA_FILE STOP\n");
    return 2;
  }
  try {
    const std::filesystem::path root = argv[1];
    const long stop_at = std::strtol(argv[5], nullptr, 10);
    bv::app_update::Config config;
    config.endpoint = argv[2];
    config.public_key = argv[3];
    config.ca_file = argv[4];
    config.install_root = root;
    config.target = "x86_64-test1";
    config.current_version = std::filesystem::read_symlink(root / "current").filename().string();
    long step = 0;
    config.observer = [&](std::string_view) {
      if (++step != stop_at) return;
      tell("k " + std::to_string(::getpid()));
      while (true) ::pause();
    };
    const bv::app_update::Updater updater(config);
    const auto release = updater.check();
    if (!release) {
      tell("n");
      return 0;
    }
    updater.install(*release);
    tell("d " + std::to_string(step));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
