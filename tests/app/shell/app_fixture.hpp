#pragma once
// The real program with private data and config folders and a fake browser, in a fresh
// WebKitWebDriver session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "fake_browser.hpp"
#include "fakes/fake_ollama.hpp"
#include "program_process.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv::test {

// One line of the model server's streamed chat answer, and one that asks for a tool call.
inline std::string stream_line(const Json& message, bool done = false, const std::string& model = "qwen3:8b") {
  return dump_compact(Json{{"model", model}, {"message", message}, {"done", done}}) + "\n";
}
// A whole answer that says `text`, then the closing line.
inline std::string say_line(const std::string& text) {
  return dump_compact(Json{{"message", {{"content", text}}}}) + "\n" + "{\"done\":true}\n";
}

// The closing line of a streamed answer.
inline std::string done_line() { return stream_line({{"role", "assistant"}, {"content", ""}}, true); }

inline std::string tool_line(const std::string& name, const Json& args) {
  Json call = {{"function", {{"name", name}, {"arguments", args}}}};
  return stream_line({{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}});
}

// A driver whose programs keep their data and config in `root`/data and `root`/config.
inline std::unique_ptr<WebDriver> driver_with_homes_in(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "config");
  return std::make_unique<WebDriver>(std::vector<std::string>{"XDG_DATA_HOME=" + (root / "data").string(),
                                                              "XDG_CONFIG_HOME=" + (root / "config").string()});
}

// Makes `folder` a git repository holding everything in it in one commit, on `branch` when
// given; its canonical path, or empty when git failed.
inline std::string committed_repo(const std::filesystem::path& folder, const std::string& branch = "") {
  const std::string dir = std::filesystem::canonical(folder).string();
  const std::string git = "git -C '" + dir + "' ";
  const std::string cmd = git + "init -q" + (branch.empty() ? "" : " -b " + branch) + " && " + git + "add -A && " +
                          git + "-c user.name=t -c user.email=t@example.invalid commit -qm init";
  return std::system(cmd.c_str()) == 0 ? dir : std::string();
}

// Asks the program `pid` to stop the agent task whose outcome is in window.__task, timed in
// the page from the call to the task's end, less the time the program waited for a core (so
// a loaded machine cannot make a prompt stop look slow, nor the driver's round trips count).
struct TimedStop {
  Json answer;   // stop_task's own
  Json outcome;  // the task's: {"ok": ...} or {"err": ...}
  std::chrono::milliseconds own{};
  std::string detail;
};
inline TimedStop stop_task_timed(AppSession& app, pid_t pid) {
  SampledCoreWaits waits(pid);
  const Json r = app.async_script("const t0 = performance.now();"
                                  "window.__BVZ__.invoke('stop_task').then((v) => ({ ok: v }), (e) => ({ err: String(e) }))"
                                  ".then((answer) => window.__task.then((outcome) =>"
                                  "  done({ answer, outcome, ms: performance.now() - t0 })));");
  const CoreWaits& w = waits.stop();
  TimedStop t{r.value("answer", Json()), r.value("outcome", Json()), {}, r.dump()};
  if (!r.is_object() || !r.contains("ms") || !r["ms"].is_number()) return t;
  const auto wall = std::chrono::duration_cast<CoreWaits::Clock::duration>(
      std::chrono::duration<double, std::milli>(r["ms"].get<double>()));
  t.own = std::chrono::duration_cast<std::chrono::milliseconds>(w.own(wall));
  t.detail = w.describe(wall);
  return t;
}

class AppFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(app.started()) << app.failure();
  }

  // A fake model server on the fixed local port the program uses, or null with `why` set
  // when something else already serves or holds that port (the test then skips).
  std::unique_ptr<fake::FakeOllama> fixed_port_server(std::string& why) {
    if (app.invoke("provider_status")["ok"]["available"] == true) {
      why = "a model server already runs on 127.0.0.1:11434";
      return nullptr;
    }
    try {
      return std::make_unique<fake::FakeOllama>(11434);
    } catch (const std::exception&) {
      why = "port 11434 is taken";
      return nullptr;
    }
  }

  TempDir tmp;
  FakeBrowser browser{tmp.path()};
  WebDriver driver{{"XDG_DATA_HOME=" + browser.data_home().string(),
                    "XDG_CONFIG_HOME=" + browser.config_home().string()}};
  AppSession app{driver, BV_APP_BINARY};
};

}  // namespace bv::test
#endif
