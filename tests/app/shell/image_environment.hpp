#pragma once
// The stand-in image tools for a real program: uv (which installs the stand-in generator)
// in a private HOME, and an xdg-open that writes what it was asked to open.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace bv::test {

inline void install_tool(const std::filesystem::path& from, const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(from, dir / name, std::filesystem::copy_options::overwrite_existing);
  ::chmod((dir / name).c_str(), 0755);
}

// The program's HOME, PATH and the stand-ins' switches are this process's environment
// when the driver starts, so this is made before it.
struct ImageEnvironment {
  ImageEnvironment(const std::filesystem::path& root, const std::filesystem::path& tools) : root(root) {
    std::filesystem::create_directories(root / "home");
    install_tool(tools, root / "home/.local/bin", "uv");
    std::filesystem::create_directories(root / "fakebin");
    std::ofstream(root / "fakebin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root / "opened").string()
                                             << "'\n";
    ::chmod((root / "fakebin/xdg-open").c_str(), 0755);
  }
  std::filesystem::path root;
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv path{"PATH", (root / "fakebin").string() + ":" + std::getenv("PATH")};
  ScopedEnv mode{"FAKE_GEN_MODE_FILE", (root / "mode").string()};
  ScopedEnv pids{"FAKE_GEN_PIDS", (root / "pids").string()};
};

}  // namespace bv::test
