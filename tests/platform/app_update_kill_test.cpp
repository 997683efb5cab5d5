// Crash safety of the application's own install: a helper process installs a release
// from the HTTPS fake and is killed with SIGKILL at each durable step. Afterwards
// `current` names the old version or the complete new one, and the next install clears
// what the killed one left.
#include <gtest/gtest.h>

#include "platform/release_world.hpp"

namespace bv::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::map<std::string, std::string> under(const std::map<std::string, std::string>& tree, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : tree)
    if (k.rfind(prefix, 0) == 0) out[k.substr(prefix.size())] = v;
  return out;
}

TEST(AppUpdateKill, EveryDurableStepLeavesOldOrWholeNew) {
  test::ReleaseWorld world;
  world.publish_version("2.0.0");
  auto args = [&](long stop) {
    return std::vector<std::string>{BV_APP_UPDATE_KILL_HELPER, world.root.string(), world.endpoint(), world.key.public_key(), world.tls.cert,
                                    std::to_string(stop)};
  };
  const auto old_tree = under(test::tree_fingerprint(world.root), "versions/1.0.0");

  // A whole install first: the steps it counts and the new version as it must look.
  long steps = 0;
  {
    test::LineChild run(args(0));
    const std::string done = run.line();
    ASSERT_EQ(done.rfind("d ", 0), 0u) << done;
    steps = std::stol(done.substr(2));
    EXPECT_EQ(run.wait(), 0);
  }
  ASSERT_EQ(steps, 6);
  const auto new_tree = under(test::tree_fingerprint(world.root), "versions/2.0.0");
  ASSERT_FALSE(new_tree.empty());

  for (long stop = 1; stop <= steps; ++stop) {
    fs::remove_all(world.root);
    test::make_install_tree(world.root, "1.0.0");
    world.publish_version("2.0.0");
    {
      test::LineChild run(args(stop));
      ASSERT_EQ(run.line().rfind("k ", 0), 0u) << "step " << stop;
      run.kill();
      run.wait();
    }
    const auto tree = test::tree_fingerprint(world.root);
    const std::string current = fs::read_symlink(world.root / "current").string();
    ASSERT_TRUE(current == "versions/1.0.0" || current == "versions/2.0.0") << current;
    if (current == "versions/1.0.0") {
      EXPECT_EQ(under(tree, "versions/1.0.0"), old_tree) << "step " << stop;
    } else {
      EXPECT_EQ(under(tree, "versions/2.0.0"), new_tree) << "step " << stop;
    }
    // Swapped from the fifth step on, not before.
    EXPECT_EQ(current == "versions/2.0.0", stop >= 5) << "step " << stop;

    // The next install finishes the work (or, once swapped, installs the release after
    // it) and leaves nothing of the killed one behind.
    const bool swapped = current == "versions/2.0.0";
    if (swapped) world.publish_version("3.0.0");
    {
      test::LineChild run(args(0));
      EXPECT_EQ(run.line(), "d 6") << "step " << stop;
      EXPECT_EQ(run.wait(), 0);
    }
    const std::string now = swapped ? "3.0.0" : "2.0.0";
    EXPECT_EQ(fs::read_symlink(world.root / "current"), "versions/" + now) << "step " << stop;
    std::vector<std::string> top, kept;
    for (const auto& e : fs::directory_iterator(world.root)) top.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(world.root / "versions")) kept.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(top, (std::vector<std::string>{"current", "versions"})) << "step " << stop;
    EXPECT_EQ(kept, swapped ? (std::vector<std::string>{"2.0.0", "3.0.0"}) : (std::vector<std::string>{"1.0.0", "2.0.0"}))
        << "step " << stop;
    if (!swapped) {
      EXPECT_EQ(under(test::tree_fingerprint(world.root), "versions/2.0.0"), new_tree) << "step " << stop;
    }
  }
}

}  // namespace
}  // namespace bv::app_update
