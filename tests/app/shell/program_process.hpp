#pragma once
// Finding the real program's process under the driver that started it.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace bv::test {

// The program's process: the driver's child running the program's binary, or -1.
inline pid_t app_pid(pid_t driver) {
  const auto binary = std::filesystem::canonical(BV_APP_BINARY);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != binary) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == driver)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

}  // namespace bv::test
