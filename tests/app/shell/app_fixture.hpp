#pragma once
// The real program with private data and config folders and a fake browser, in a fresh
// WebKitWebDriver session.
#include <gtest/gtest.h>

#include "fake_browser.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv::test {

class AppFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
  }

  TempDir tmp;
  FakeBrowser browser{tmp.path()};
  WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                    "XDG_CONFIG_HOME=" + browser.config_home().string()}};
  AppSession app{driver, BV_APP_BINARY};
};

}  // namespace bv::test
#endif
