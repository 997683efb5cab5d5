// The GIO opener with a fake default browser. GIO reads the desktop's handler
// configuration once per process, so the checks run in a child of this test
// binary started with the fake browser's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/external_links.hpp"
#include "core/error.hpp"
#include "fake_browser.hpp"
#include "platform/gtk/opener.hpp"

namespace bv {
namespace {

TEST(Opener, HandsCheckedLinksToTheDefaultBrowser) {
  const char* child_root = std::getenv("BV_OPENER_ROOT");
  if (!child_root) {
    test::TempDir tmp;
    test::FakeBrowser browser(tmp.path());
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string cmd = browser.env() + " BV_OPENER_ROOT='" + tmp.path().string() + "' '" + self +
                      "' --gtest_filter=Opener.HandsCheckedLinksToTheDefaultBrowser";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  test::FakeBrowser browser(child_root);
  app::UrlOpener opener = platform::gtk::launch_default_for_uri;
  EXPECT_THROW(app::open_external_url("http://example.com/", opener), Error);
  EXPECT_THROW(app::open_external_url("https://user:pw@example.com/", opener), Error);
  app::open_external_url("  HTTPS://Example.COM/a b?q=1", opener);
  EXPECT_EQ(browser.opened(1), "https://example.com/a%20b?q=1\n");
  // No handler for the scheme: the system's own sentence.
  try {
    platform::gtk::launch_default_for_uri("bvz-no-handler://x");
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
}  // namespace bv
