#pragma once
// An in-process panel host: records what the browser state asks of the view and lets a
// test play the view's part (page loads, titles, new-window requests, snapshots).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/panel_host.hpp"

namespace bv::test {

class FakePanelHost : public panel_host::PanelHost {
public:
  bool exists() override {
    std::lock_guard<std::mutex> lock(mu_);
    return exists_;
  }
  void create(const panel_host::PanelSpec& spec, panel_host::PanelEvents events) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_create) throw Error(*fail_create);
    exists_ = true;
    shown_ = true;
    spec_ = spec;
    events_ = std::move(events);
    uri_ = spec.uri;
    rect_ = spec.rect;
    calls_.push_back("create " + spec.uri);
  }
  void place(panel_host::Rect rect) override {
    std::lock_guard<std::mutex> lock(mu_);
    rect_ = rect;
    calls_.push_back("place");
  }
  void show(bool visible) override {
    std::lock_guard<std::mutex> lock(mu_);
    shown_ = visible;
    calls_.push_back(visible ? "show" : "hide");
  }
  void navigate(const std::string& uri) override {
    std::lock_guard<std::mutex> lock(mu_);
    uri_ = uri;
    calls_.push_back("navigate " + uri);
  }
  void reload() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("reload");
  }
  void go_back() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("go_back");
  }
  void go_forward() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("go_forward");
  }
  void stop_loading() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("stop_loading");
  }
  // The page's part in an evaluation is `page_script`: it gets the program and the
  // world and answers; unset, the evaluation never answers.
  void evaluate_value(const std::string& script, const std::string& world, panel_host::EvalDone done) override {
    std::function<panel_host::EvalValue(const std::string&, const std::string&)> page;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back("evaluate_value " + world);
      programs_.push_back(script);
      page = page_script;
      if (!page) held_evaluations_.push_back(done);
    }
    if (page) done(page(script, world));
  }
  std::vector<std::string> programs() {
    std::lock_guard<std::mutex> lock(mu_);
    return programs_;
  }
  void destroy() override {
    std::lock_guard<std::mutex> lock(mu_);
    exists_ = false;
    events_ = {};
    calls_.push_back("destroy");
  }
  std::string uri() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!exists_) throw Error("no view");
    return uri_;
  }
  std::optional<std::pair<double, double>> main_view_size() override {
    std::lock_guard<std::mutex> lock(mu_);
    return view_size;
  }
  // The answer carries the address shown when it arrives, after `while_capturing` ran.
  void snapshot(panel_host::SnapshotDone done) override {
    if (while_capturing) while_capturing();
    std::optional<panel_host::Snapshot> answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answer = snapshot_answer;
      if (answer) answer->uri = uri_;
      else held_snapshots_.push_back(done);
    }
    if (answer) done(*answer);
  }

  // The view's part: what a page does.
  void page_loads(const std::string& uri) {
    auto e = events();
    {
      std::lock_guard<std::mutex> lock(mu_);
      uri_ = uri;
    }
    e.load(uri, false);
    e.load(uri, true);
  }
  // Moves the page without load events, as a script or a redirect the view reports late.
  void page_moves(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mu_);
    uri_ = uri;
  }
  panel_host::PanelEvents events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  panel_host::Rect rect() {
    std::lock_guard<std::mutex> lock(mu_);
    return rect_;
  }
  bool shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  panel_host::PanelSpec spec() {
    std::lock_guard<std::mutex> lock(mu_);
    return spec_;
  }

  // Set before use.
  std::optional<std::string> fail_create;
  std::optional<std::pair<double, double>> view_size;
  // Unset: a snapshot never completes.
  std::optional<panel_host::Snapshot> snapshot_answer;
  // What the page does between a snapshot's start and its image; runs on the caller's thread.
  std::function<void()> while_capturing;
  // Set before use; runs on the evaluating thread.
  std::function<panel_host::EvalValue(const std::string& program, const std::string& world)> page_script;

private:
  std::mutex mu_;
  bool exists_ = false;
  bool shown_ = false;
  std::string uri_;
  panel_host::Rect rect_;
  panel_host::PanelSpec spec_;
  panel_host::PanelEvents events_;
  std::vector<std::string> calls_;
  std::vector<panel_host::SnapshotDone> held_snapshots_;
  std::vector<std::string> programs_;
  std::vector<panel_host::EvalDone> held_evaluations_;
};

}  // namespace bv::test
