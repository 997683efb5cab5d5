#pragma once
// A `git` first on PATH for one scope that writes each command line it gets to a log and
// then runs the real git: the git processes the program starts are counted from the log.
// Git's own children run from its exec path and are not counted.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace bv::test {

class CountedGit {
public:
  CountedGit()
      : real_(first_line(output_of("command -v git"))),
        path_("PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    const auto wrapper = tmp_.write("bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log().string() +
                                                   "'\nexec '" + real_ + "' \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }

  // The command lines started since the last call.
  std::vector<std::string> started() {
    std::vector<std::string> lines;
    if (std::filesystem::exists(log())) lines = read_lines(log());
    std::filesystem::remove(log());
    return lines;
  }
  std::size_t count() { return started().size(); }

  // The real git, for a test's own commands.
  const std::string& real() const { return real_; }

private:
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
  std::filesystem::path log() const { return tmp_.path() / "started.log"; }

  TempDir tmp_;
  std::string real_;
  ScopedEnv path_;
};

}  // namespace bv::test
