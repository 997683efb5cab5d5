#pragma once
// The harness of the shell tests, which are split over two files so that they build in
// parallel.
// The shell in a real GTK loop with a real web view (run under Xvfb).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "app/assets.hpp"
#include "app/mime_types.hpp"
#include "app/shell/shell.hpp"
#include "ipc/startup.hpp"
#include "support/test_support.hpp"

namespace bv::shell::shell_fixture {

// Polls `ready` every 20 ms for up to `limit` (which only catches a hang); the last answer
// decides.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<script type="module" src="/test.js"></script></head><body></body></html>)";

// One shell run with a page of our own and commands served on worker threads.
class Harness {
public:
  using Handler = std::function<void(const std::string& name, const Json& args, const ipc::ChannelOpener& opener,
                                     const ipc::ReplyFn& reply)>;

  std::map<std::string, std::string> files{{"/index.html", kPage}};
  Handler handler;
  ShellOptions options;
  Json report;
  bool timed_out = false;

  Harness() {
    options.unique = false;
    options.csp = std::string(app::assets::kBasePolicy);
    options.assets = [this](std::string_view path) -> std::optional<app::assets::Asset> {
      auto it = files.find(std::string(path == "/" ? "/index.html" : path));
      if (it == files.end()) return std::nullopt;
      return app::assets::Asset{app::mime_for_path(it->first), it->second};
    };
    options.call = [this](std::string name, Json args, ipc::ChannelOpener opener, ipc::ReplyFn reply) {
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, name, args, opener, reply] {
        if (name == "report") {
          report = args;
          reply({true, nullptr, ""});
          quit_soon();
          return;
        }
        if (handler) handler(name, args, opener, reply);
        else reply({false, nullptr, "Command " + name + " not found"});
      });
    };
  }

  void quit_soon() {
    g_idle_add(
        [](gpointer s) -> gboolean {
          static_cast<Shell*>(s)->quit();
          return G_SOURCE_REMOVE;
        },
        shell.get());
  }

  // The limit only catches a hang: a loaded two-core machine is slow to start a web view.
  int run(int seconds = 120) {
    shell = std::make_unique<Shell>(options);
    guint timer = g_timeout_add_seconds(
        seconds,
        [](gpointer h) -> gboolean {
          auto* self = static_cast<Harness*>(h);
          self->timed_out = true;
          self->shell->quit();
          return G_SOURCE_REMOVE;
        },
        this);
    char arg0[] = "bv_shell_tests";
    char* argv[] = {arg0, nullptr};
    int rc = shell->run(1, argv);
    if (!timed_out) g_source_remove(timer);
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    return rc;
  }

  std::unique_ptr<Shell> shell;

private:
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace bv::shell::shell_fixture
