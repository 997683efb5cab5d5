#pragma once
// A fake default web browser for the desktop: an XDG .desktop handler for
// https links whose program records each URL it is given.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace bv::test {

struct FakeBrowser {
  std::filesystem::path root;
  std::filesystem::path data_home() const { return root / "data"; }
  std::filesystem::path config_home() const { return root / "config"; }
  std::filesystem::path record() const { return root / "opened.txt"; }

  explicit FakeBrowser(const std::filesystem::path& dir) : root(dir) {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(data_home() / "applications");
    std::filesystem::create_directories(config_home());
    auto script = root / "bin" / "fake-browser";
    {
      std::ofstream s(script);
      s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
    }
    ::chmod(script.c_str(), 0755);
    std::ofstream(data_home() / "applications" / "bv-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(config_home() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=bv-fake-browser.desktop\n";
  }

  // "VAR=value ..." for a child's environment.
  std::string env() const {
    return "XDG_DATA_HOME='" + data_home().string() + "' XDG_CONFIG_HOME='" + config_home().string() + "'";
  }

  // The URLs opened so far, waiting a little for the launched program to run.
  std::string opened(std::size_t lines, int seconds = 10) const {
    std::string text;
    for (int i = 0; i < seconds * 20; ++i) {
      text = std::filesystem::exists(record()) ? read_file(record()) : "";
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }
};

}  // namespace bv::test
