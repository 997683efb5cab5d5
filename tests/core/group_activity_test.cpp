#include "core/group_activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/process.hpp"

namespace bv::group_activity {
namespace {

using Clock = std::chrono::steady_clock;

process::Child group_of(const std::string& script) {
  return process::Child(process::Command{
      .program = "sh", .args = {"-c", script}, .own_group = true, .discard_output = true});
}

// A group whose processes only wait (a child of the first one among them) makes no
// progress however often it is looked at; one that keeps writing does; each member is
// listed with its command line.
TEST(GroupActivity, WaitingIsNoProgressAndWritingIs) {
  process::Child waiting = group_of("sleep 30 & wait");
  Progress idle(waiting.pid());
  // The child is listed once it is forked, still as the shell until it has started sleep.
  const std::vector<std::string> sleeping{"sleep", "30"};
  auto child_argv = [&](const std::vector<Member>& found) {
    return found.size() != 2 ? std::vector<std::string>{} : found[0].pid == waiting.pid() ? found[1].argv : found[0].argv;
  };
  std::vector<Member> found;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       child_argv(found) != sleeping && Clock::now() < deadline;) {
    found = members(waiting.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(child_argv(found), sleeping);
  idle.advanced();  // what the processes did when they started
  for (int look = 0; look < 5; ++look) EXPECT_FALSE(idle.advanced()) << look;

  process::Child writing = group_of("while :; do echo some output; done");
  Progress busy(writing.pid());
  busy.advanced();
  bool advanced = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); !advanced && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    advanced = busy.advanced();
  }
  EXPECT_TRUE(advanced);
  EXPECT_TRUE(members(0x7ffffff0).empty());
}

}  // namespace
}  // namespace bv::group_activity
