/*
 * Lays out desktop entries in temporary data folders, points the XDG variables at them and
 * compares the listing with the entries that should survive. The home folder comes before those in
 * `XDG_DATA_DIRS`, and the first entry with a given id decides for that id. The environment must
 * be set before the listing is asked for, as the folders are derived from it.
 */
#include "platform/app_access.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/test_support.hpp"

namespace bv::app_access {
namespace {

std::string entry(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true\n" + extra;
}

TEST(InstalledApps, ReadsDesktopEntriesByPriorityAndSortsByName) {
  test::TempDir tmp;
  tmp.write("home/applications/zed.desktop", entry("Zed"));
  // A hidden entry still claims its id, so it also hides the visible one of the same id in the
  // system folder.
  tmp.write("home/applications/masked.desktop", entry("Masked", "Hidden=true\n"));
  tmp.write("sys/applications/masked.desktop", entry("Masked below"));
  tmp.write("sys/applications/arc.desktop", entry("Arc"));
  tmp.write("sys/applications/zed.desktop", entry("Zed from the system"));
  tmp.write("sys/applications/vendor/chat.desktop", entry("ChatGPT"));
  tmp.write("sys/applications/lower.desktop", entry("arc"));
  tmp.write("other/applications/claude.desktop", entry("Claude"));
  tmp.write("other/applications/helper.desktop", entry("Helper", "NoDisplay=true\n"));
  tmp.write("other/applications/gone.desktop", entry("Gone", "TryExec=/nonexistent/program\n"));
  tmp.write("other/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://x\n");
  tmp.write("other/applications/readme.txt", "not an entry");

  test::ScopedEnv home("XDG_DATA_HOME", (tmp / "home").string());
  // The relative path is dropped, so three folders remain.
  test::ScopedEnv dirs("XDG_DATA_DIRS", (tmp / "sys").string() + ":relative/ignored:" + (tmp / "other").string());
  auto listed = application_dirs();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], tmp / "home/applications");

  auto apps = installed_apps();
  std::vector<std::string> got;
  for (const auto& a : apps) got.push_back(a.id + "=" + a.name);
  // ChatGPT and Claude lead; the others follow in byte order of their names, which puts "Zed"
  // before "arc". A subfolder becomes part of the id, so vendor/chat.desktop is
  // "vendor-chat.desktop".
  EXPECT_EQ(got, (std::vector<std::string>{"vendor-chat.desktop=ChatGPT", "claude.desktop=Claude",
                                           "arc.desktop=Arc", "zed.desktop=Zed", "lower.desktop=arc"}));
  EXPECT_EQ(apps[0].path, (tmp / "sys/applications/vendor/chat.desktop").string());
  EXPECT_EQ(apps[3].path, (tmp / "home/applications/zed.desktop").string());
  EXPECT_EQ(to_json(apps[1]).dump(),
            R"({"id":"claude.desktop","name":"Claude","installed":true,"path":")" +
                (tmp / "other/applications/claude.desktop").string() + R"(","allowed":false})");

  EXPECT_TRUE(is_installed("arc.desktop"));
  EXPECT_FALSE(is_installed("masked.desktop"));
  // Ids must match exactly, with regard to case and trailing spaces.
  EXPECT_FALSE(is_installed("Arc.desktop"));
  EXPECT_FALSE(is_installed("arc.desktop "));
}

}  // namespace
}  // namespace bv::app_access
