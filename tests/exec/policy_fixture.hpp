/*
 * Gives the command policy tests a temporary tree with a workspace, a home folder and a link, and
 * a table check that compares a command's whole rating as JSON. Rows name paths with the
 * placeholders {H} and {T}, filled in at run time because the temporary folder's name is not known
 * before.
 */
#pragma once
// Helpers and fixtures of the command policy tests, which are split over several files
// so that they build in parallel.
#include "exec/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "exec/policy_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::policy::policy_fixture {
namespace fs = std::filesystem;

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, or the
  // loop would never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------
// Paths

class PolicyPaths : public ::testing::Test {
protected:
  void SetUp() override {
    // Resolved first, since the temporary folder may itself lie behind a link and the expected
    // paths would then differ from resolved ones.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "ws/src");
    fs::create_directories(root_ / "home/.ssh");
    fs::create_directories(root_ / "real/dir");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    tmp_.write("notes.txt", "n");
    tmp_.write("home/.ssh/id_rsa", "k");
  }
  std::string sub(const std::string& s) const {
    return replace_all(replace_all(s, "{H}", (root_ / "home").string()), "{T}", root_.string());
  }
  test::TempDir tmp_;
  fs::path root_;
};


// ---------------------------------------------------------------------------
// Commands: one table of program, arguments → the whole record.

struct CommandCase {
  std::string program;
  std::vector<std::string> args;
  std::string level, cls, capability, decision;
  // Compared as a whole list, so the order of the reasons counts too.
  std::vector<std::string> reasons;
  bool outside = false;
  bool network = false;
};

const std::string kUnknown = "Program is not in a known category; review it before running";
const std::string kRead = "Read-only inspection";
const std::string kGitRead = "Read-only Git inspection";
const std::string kLists = "Lists Git references";
const std::string kLocal = "Local Git change that is recoverable";
const std::string kWrites = "Creates, moves or modifies files";
const std::string kStream = "Stream edit to stdout";
const std::string kNpx = "npx may download and execute a package";
const std::string kDownload = "Downloads from the network";
const std::string kSends = "Sends data to a remote service";

class PolicyCommandTable : public PolicyPaths {
protected:
  // The home folder is passed in, so a table can also be run with none known.
  void check(const std::vector<CommandCase>& cases, const std::optional<fs::path>& home) {
    for (const auto& c : cases) {
      std::vector<std::string> args;
      for (const auto& a : c.args) args.push_back(sub(a));
      std::vector<std::string> reasons;
      for (const auto& r : c.reasons) reasons.push_back(sub(r));
      // The objects must be equal in full: a field added to the rating's JSON fails every row
      // until it is added here.
      Json want = {{"level", c.level},       {"class", c.cls},    {"decision", c.decision},
                   {"capability", c.capability}, {"reasons", reasons}, {"outsideWorkspace", c.outside},
                   {"network", c.network}};
      std::string shown = c.program;
      for (const auto& a : args) shown += " " + a;
      EXPECT_EQ(assess_command(c.program, args, root_ / "ws", home).to_json(), want) << shown;
    }
  }
};

}  // namespace bv::policy::policy_fixture
