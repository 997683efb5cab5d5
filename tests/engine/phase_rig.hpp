/*
 * Wires an engine to a temporary application, a workspace folder and a fake chat server, so a test
 * can drive a task one step at a time. A test seeds a task, sets the answer callback and calls
 * step, which builds a new engine each time; progress therefore passes between steps through the
 * database alone. Requests and events are recorded under one mutex, because they may arrive from
 * other threads while the test reads them. Settings changed through the rig are handed to the
 * engines it builds and are not written to the store.
 */
#pragma once
// The engine's phases on real stores, a real workspace folder and a fake model server. The
// model's answer is picked per request from its system text and user text (tasks of one
// round interleave, so a queue in arrival order would not do).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/phases.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/profiles.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/engine_app.hpp"
#include "workspace/project_index.hpp"

namespace bv::test {

struct ModelCall {
  std::string model;
  std::string system;
  std::string user;
  Json options;
};

// The chat handler, the provider callback and the engines hold pointers or references into the
// rig, so it must stay in place and outlive every engine it hands out.
class PhaseRig {
public:
  EngineApp app;
  fake::FakeOllama model;
  std::filesystem::path ws;
  std::unique_ptr<project_index::ProjectIndex> index;
  std::shared_ptr<scheduler::PhaseServices> services = std::make_shared<scheduler::PhaseServices>();
  std::atomic<bool> stop{false};
  CancelToken quit;
  // Answers one chat request; the default answers "{}".
  std::function<std::string(const ModelCall&)> answer;

  PhaseRig() {
    std::filesystem::create_directories(app.tmp / "ws");
    // canonical fails on a path that doesn't exist, so the folder is created first.
    ws = std::filesystem::canonical(app.tmp / "ws");
    app.sessions->set_access_mode("full");
    app.objective("obj", ws.string());
    model.on("POST", "/api/chat", [this](const fake::Recorded& r) {
      const Json body = r.json();
      ModelCall call;
      call.model = body.value("model", "");
      for (const auto& m : body["messages"]) {
        // A later message of the same role overwrites an earlier one, so the call keeps the last
        // system and the last user text.
        if (m["role"] == "system") call.system = m["content"];
        if (m["role"] == "user") call.user = m["content"];
      }
      call.options = body.value("options", Json::object());
      std::string content = "{}";
      std::function<std::string(const ModelCall&)> pick;
      {
        // The lock covers recording the call and copying the callback, but not running it.
        // Parallel requests are thus not held up by each other's answers, and a callback may use
        // calls() without deadlock. Tests assign `answer` without this lock, so set it before a
        // step starts.
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
        pick = answer;
      }
      if (pick) content = pick(call);
      Json message = Json::object();
      message["role"] = "assistant";
      message["content"] = content;
      Json out = Json::object();
      out["model"] = call.model;
      out["message"] = message;
      out["done"] = true;
      return fake::Reply::json(out);
    });
    services->provider = [this](const router::ModelSelection& selection) {
      provider::Seams seams;
      // Sends local model traffic to the fake server in place of the address named in the profile.
      seams.local.base_url = model.base_url();
      return provider::ProviderHandle::from_profile(selection.provider_id, selection.base_url, false, seams);
    };
    services->profiles = {profile(router::ModelRole::Fast, "fast-model"), profile(router::ModelRole::Smart, "smart-model")};
    index = project_index::ProjectIndex::open(app.tmp / "index.sqlite3");
    // The services get a bare pointer; the rig keeps ownership of the index.
    services->index = index.get();
  }

  static router::ModelProfile profile(router::ModelRole role, const std::string& name) {
    router::ModelProfile p;
    p.role = role;
    p.provider_id = "ollama";
    p.base_url = "http://127.0.0.1:11434";
    p.model = name;
    p.context_window = 32768;
    return p;
  }

  std::vector<ModelCall> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<events::EngineeringEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }

  void write(const std::string& rel, const std::string& content) { write_file(ws / rel, content); }
  std::string read(const std::string& rel) {
    // Binary mode keeps line endings as they are on disk. A missing file reads as an empty string,
    // so a test that cares must check existence separately.
    std::ifstream in(ws / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A task of the objective in status 'active' with the given columns set (JSON texts for lists).
  void task(const std::string& id, const std::string& title, const std::vector<std::string>& affected = {},
            const std::string& status = "active") {
    // The row is inserted first and its file list is then set as JSON text, for example ["a.ts"],
    // or [] when no file is given.
    seed_task(app.db_file, id, "obj", status, title);
    Json files = Json::array();
    for (const auto& f : affected) files.push_back(f);
    set(id, "affected_files", dump_compact(files));
  }
  void set(const std::string& id, const std::string& column, const std::string& value) {
    db::Connection c = db::Connection::open(app.db_file);
    // The value and id are bound, but a column name can't be a bound parameter and is pasted into
    // the SQL, so pass a literal column name.
    c.prepare("UPDATE engineering_tasks SET " + column + " = ?1 WHERE id = ?2").bind(1, value).bind(2, id).run();
  }
  void settings(const std::function<void(settings::EngineSettings&)>& change) {
    // Every call starts again from the stored settings, so a second call drops the changes of the
    // first; make all changes in one callback. They reach engines built afterwards.
    settings_ = app.engine->with([](db::Connection& c) { return settings::load(c); });
    change(settings_);
    has_settings_ = true;
  }

  // The returned engine points to the rig's stop flag and quit token, so setting either acts on a
  // step already running, as well as on engines built later.
  std::unique_ptr<scheduler::Engine> engine() {
    auto e = std::make_unique<scheduler::Engine>(
        *app.engine, *app.store, "obj",
        [this](const events::EngineeringEvent& ev) {
          // The sink may be called from an engine thread while a test copies the events, hence the
          // lock.
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(ev);
        },
        scheduler::phase_table(services), &quit);
    e->set_stop_flag(&stop);
    // As a run of the application does: the folder access is looked up again at each step.
    e->set_access([this](const std::string& path) { return app.sessions->authorize_workspace(path); });
    // Without an override the settings are loaded afresh for each engine, so values a test saved
    // in the store take effect at the next step.
    if (has_settings_) {
      e->set_settings(settings_);
    } else {
      e->set_settings(app.engine->with([](db::Connection& c) { return settings::load(c); }));
    }
    return e;
  }

  scheduler::TaskRuntime runtime(const std::string& id) { return engine()->load_runtime(id); }
  void put(const std::string& id, const scheduler::TaskRuntime& rt) { engine()->save_runtime(id, rt); }
  engineering::EngineeringTask get(const std::string& id) { return app.store->get_task(id); }

  // One step of the task; the step's error sentence as `error`.
  struct Stepped {
    std::optional<scheduler::Step> step;
    std::string error;
  };
  // The task is read from the store at each call, so the step sees the status the last one left.
  // An Error thrown by the step becomes `error` with `step` empty; other exceptions, and a failed
  // lookup of the objective, go through to the test.
  Stepped step(const std::string& id) {
    auto e = engine();
    const auto objective = app.store->get_objective("obj");
    try {
      return {e->step(objective, get(id)), {}};
    } catch (const Error& err) {
      return {std::nullopt, err.what()};
    }
  }

private:
  // Guards calls_ and events_. The settings below are outside it and belong to the test's own
  // thread.
  std::mutex mu_;
  std::vector<ModelCall> calls_;
  std::vector<events::EngineeringEvent> events_;
  settings::EngineSettings settings_;
  bool has_settings_ = false;
};

// A worker reply as the model would write it.
inline std::string worker_reply(const Json& object) { return "```json\n" + object.dump() + "\n```"; }

}  // namespace bv::test
