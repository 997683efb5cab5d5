// The application handle's page actions reach the browser panel registered in the
// application's state, and answer that the browser is not available until then.
#include <gtest/gtest.h>

#include "agent/run_task.hpp"
#include "fakes/fake_panel_host.hpp"
#include "ipc/startup.hpp"
#include "support/test_support.hpp"
#include "web/browser/browser.hpp"

using bv::Json;
using bv::test::error_of;

// Checks that page actions taken from the application handle find their browser panel through the
// application state. The same six calls run first with no panel registered, then with one
// registered but not open, and finally read and click run against a fake host whose page script
// supplies the answers.
TEST(AgentBrowserBinding, PageActionsGoToTheRegisteredPanel) {
  bv::ipc::AppState state;
  auto app = bv::agent::app_handle(state);
  // This reference is taken before a panel exists and used unchanged after manage(), so the panel
  // has to be looked up when an action runs, not when the handle is made.
  bv::agent::BrowserTools& b = app->browser;
  const std::vector<std::function<void()>> actions = {
      [&] { b.open("http://localhost:5173/", nullptr); },
      [&] { b.read(nullptr); },
      [&] { b.click("e1", nullptr); },
      [&] { b.type("e1", "hi", false, nullptr); },
      [&] { b.scroll("down", nullptr); },
      [&] { b.screenshot(nullptr); },
  };
  for (const auto& act : actions) EXPECT_EQ(error_of(act), "The built-in browser is not available in this context");

  auto host = std::make_shared<bv::test::FakePanelHost>();
  bv::browser::BrowserDeps deps;
  deps.settle_delay = std::chrono::milliseconds(1);
  auto panel = std::make_shared<bv::browser::BrowserState>(deps);
  panel->attach(host);
  state.manage(panel);
  // Starts at 1 to leave out open, the very action the expected sentence asks for.
  for (std::size_t i = 1; i < actions.size(); ++i)
    EXPECT_EQ(error_of(actions[i]), "The browser panel is not open; use browser_open first") << i;

  panel->open(std::string("http://localhost:5173/"), std::nullopt);
  host->page_loads("http://localhost:5173/");
  host->page_script = [](const std::string& program, const std::string&) {
    // Read and click both arrive here as program text, so the script tells them apart by the click
    // call inside it and returns the JSON shape each one needs.
    const bool click = program.find(";return t.click(") != std::string::npos;
    const Json answer = click ? Json{{"ok", true}, {"element", {{"tag", "button"}, {"name", "Add"}, {"ref", "e1"}}}}
                              : Json{{"url", "http://localhost:5173/"}, {"title", "Shop"}, {"text", "Cart"}};
    return bv::panel_host::EvalValue{answer.dump(), false};
  };
  EXPECT_TRUE(b.read(nullptr).starts_with("Page: Shop — http://localhost:5173/\n"));
  EXPECT_EQ(b.click("e1", nullptr), "Clicked \"Add\". Now at http://localhost:5173/.");
}
