// End to end: an objective isolated in a worktree, integrated and discarded through the
// page bridge of the real program, on a real repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixture.hpp"
#include "core/json.hpp"
#include "support/engine_app.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

namespace fs = std::filesystem;

using WorktreeEndToEnd = test::AppFixture;

// One objective goes through isolation twice: the first round ends in a merge, the second in a
// discard, and both must leave no worktree behind.
TEST_F(WorktreeEndToEnd, IsolateIntegrateAndDiscardFromThePage) {
  test::make_repo(tmp / "site");
  const fs::path repo = fs::canonical(tmp / "site");
  // Git needs an identity to commit. Setting it in the repository keeps the test independent of
  // the machine's own git settings.
  test::git_in(repo, {"config", "user.name", "Site Owner"});
  test::git_in(repo, {"config", "user.email", "owner@localhost"});
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", repo.string()}}).contains("ok"));
  // The request has two lines so that the commit subject checked below shows that only the first
  // is used.
  Json created = app.invoke("create_engineering_objective", {{"request", "Add a changelog\nwith details"},
                                                             {"workspacePath", repo.string()},
                                                             {"acceptanceCriteria", {"CHANGELOG exists"}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];

  Json isolated = app.invoke("isolate_objective", {{"objectiveId", id}});
  ASSERT_TRUE(isolated.contains("ok")) << isolated.dump();
  const fs::path worktree = isolated["ok"]["path"].get<std::string>();
  EXPECT_EQ(worktree.parent_path(), fs::canonical(browser.data_home() / "com.brindlecot.code/worktrees"));
  // The branch takes the first eight characters of the id: an id starting with 0b6f3c1e gives
  // brindlecot/0b6f3c1e.
  EXPECT_EQ(isolated["ok"]["branch"], "brindlecot/" + id.substr(0, 8));
  // The test never commits this file, so finding it in the repository after the merge shows that
  // integrating commits pending work.
  test::write_file(worktree / "CHANGELOG.md", "# Changes\n");
  EXPECT_EQ(app.invoke("objective_worktree", {{"objectiveId", id}})["ok"]["changedFiles"], 1);
  // The untouched working tree.
  EXPECT_FALSE(fs::exists(repo / "CHANGELOG.md"));

  Json merged = app.invoke("integrate_objective", {{"objectiveId", id}});
  EXPECT_EQ(merged["ok"], "Merged brindlecot/" + id.substr(0, 8) + " into main") << merged.dump();
  EXPECT_EQ(test::read_file(repo / "CHANGELOG.md"), "# Changes\n");
  // HEAD^2 exists only on a merge commit, so this also rules out a fast-forward; it names the tip
  // of the merged branch.
  EXPECT_EQ(test::git_in(repo, {"log", "-1", "--format=%s", "HEAD^2"}), "Brindlecot: Add a changelog");
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(app.invoke("objective_worktree", {{"objectiveId", id}})["ok"], nullptr);

  ASSERT_TRUE(app.invoke("isolate_objective", {{"objectiveId", id}}).contains("ok"));
  // The path from the first isolation is reused, which relies on the objective getting the same
  // directory again.
  test::write_file(worktree / "scratch.txt", "scratch\n");
  EXPECT_EQ(app.invoke("discard_objective_worktree", {{"objectiveId", id}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(fs::exists(repo / "scratch.txt"));
  Json objectives = app.invoke("list_engineering_objectives");
  // Discarding removes the worktree but keeps the objective, which still points at the repository
  // itself.
  EXPECT_EQ(objectives["ok"][0]["workspacePath"], repo.string());
}

}  // namespace
}  // namespace bv
#endif
