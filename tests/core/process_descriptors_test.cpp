// Children handed descriptors at fixed numbers, children whose output is discarded, and
// writes to a reader that is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcessDescriptors, PassedDescriptorsSitAtThreeAndFourAndNothingElseLeaks) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  int a_copy = ::fcntl(a[1], F_DUPFD_CLOEXEC, 10);
  int b_copy = ::fcntl(b[1], F_DUPFD_CLOEXEC, 10);
  // A descriptor of ours without close-on-exec stays out of the child all the same.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo three >&3; echo four >&4; ls /proc/self/fd > /dev/fd/3; echo hidden"};
  command.pass_fds = {a_copy, b_copy};
  command.discard_output = true;
  Child child(std::move(command));
  ::close(a_copy);
  ::close(b_copy);
  ::close(a[1]);
  ::close(b[1]);
  ::close(stray);
  auto status = child.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(status->out.empty());

  auto drain = [](int fd) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  std::string on_three = drain(a[0]);
  EXPECT_EQ(drain(b[0]), "four\n");
  // "three", then the listing: 0 to 4 and the descriptor ls reads the folder with.
  ASSERT_EQ(on_three.rfind("three\n", 0), 0u);
  std::string listing = on_three.substr(6);
  EXPECT_EQ(listing.rfind("0\n1\n2\n3\n4\n", 0), 0u) << listing;
  EXPECT_LE(std::count(listing.begin(), listing.end(), '\n'), 6) << listing;
}

TEST(ProcessDescriptors, APassedDescriptorBelowTenIsRefused) {
  Command command;
  command.program = "/bin/true";
  command.pass_fds = {1};
  try {
    Child child(std::move(command));
    ADD_FAILURE() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.error_number(), EBADF);
  }
}

TEST(ProcessDescriptors, WaitingForAnExitIsBounded) {
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.own_group = true;
  command.discard_output = true;
  Child child(std::move(command));
  EXPECT_EQ(child.wait_for_exit(100ms), std::nullopt);
  child.kill();
  auto status = child.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->success());
}

TEST(ProcessDescriptors, AWriteToAReaderThatIsGoneIsEpipeNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // SIGPIPE would end this test process with its default action.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  errno = 0;
  EXPECT_EQ(write_without_sigpipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
}  // namespace bv::process
