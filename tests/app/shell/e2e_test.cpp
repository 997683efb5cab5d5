// End to end: WebKitWebDriver drives the real program (started with --automation).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_ollama.hpp"
#include "fakes/fake_openai.hpp"
#include "support/test_support.hpp"
#include "web_driver.hpp"

#ifdef BV_APP_BINARY
namespace bv {
namespace {

using EndToEnd = test::AppFixture;

// Checks the bridge between page and backend with the simplest commands. Each invoke comes back as
// an object with either "ok" and the value or "err" and the message, the form that the other tests
// here rely on too.
TEST_F(EndToEnd, DriverRunsThePageAgainstTheRealBackend) {
  EXPECT_EQ(app.request("GET", "/title"), "Brindlecot Vuzi");
  EXPECT_EQ(app.request("GET", "/url"), "bvz://localhost/index.html");
  Json rect = app.request("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1200) << rect.dump();
  EXPECT_EQ(rect["height"], 800) << rect.dump();

  EXPECT_EQ(app.script("return typeof window.__BVZ__;"), "object");
  EXPECT_EQ(app.invoke("open_external_url", {{"url", "http://example.com/docs"}}),
            (Json{{"err", "Only HTTPS links without embedded credentials can be opened"}}));
  EXPECT_EQ(app.invoke("open_external_url", {{"url", "  HTTPS://Example.com/docs"}}), (Json{{"ok", nullptr}}));
  // Waits for one recorded line and compares the whole record, so it would also show the http link
  // if that refused call had opened anything.
  EXPECT_EQ(browser.opened(1), "https://example.com/docs\n");
  // A plugin command is turned down by the access list with its own message, unlike the unknown
  // command below, which is reported as not found.
  EXPECT_EQ(app.invoke("plugin:opener|open_url", {{"url", "https://example.com/"}}),
            (Json{{"err", "Command plugin:opener|open_url not allowed by ACL"}}));
  EXPECT_EQ(app.invoke("no_such_command_x", Json::object()), (Json{{"err", "Command no_such_command_x not found"}}));
  // The setup hook opened the engine database in the private data directory.
  Json settings = app.invoke("get_engine_settings", Json::object());
  EXPECT_TRUE(settings.contains("ok") && settings["ok"].is_object()) << settings.dump();
  auto data_dir = browser.data_home() / "com.brindlecot.code";
  // The comparison is exact: owner_all is mode 0700, so a single group or other permission bit
  // fails it.
  EXPECT_EQ(std::filesystem::status(data_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "sessions.sqlite3"));

  // Command risk answers through the session store's workspace gate.
  std::filesystem::create_directories(tmp / "ws");
  // The same arguments are sent before and after the access mode changes, so only the mode can
  // explain the different answers.
  Json args = {{"program", "git"}, {"args", {"status"}}, {"workspacePath", (tmp / "ws").string()}};
  EXPECT_EQ(app.invoke("assess_command_risk", args),
            (Json{{"err", "This workspace is not in Selected folders. Add it in Settings or choose Full Access."}}));
  EXPECT_TRUE(app.invoke("set_access_mode", {{"mode", "full"}}).contains("ok"));
  Json risk = app.invoke("assess_command_risk", args);
  EXPECT_EQ(risk["ok"]["level"], "R0") << risk.dump();
  EXPECT_EQ(risk["ok"]["reasons"], (Json{"Read-only Git inspection"})) << risk.dump();
}

// While the driver controls the window, the page's dialogs stay the session's: it reads
// their text and answers them, and the page gets its answer.
TEST_F(EndToEnd, PageDialogsStayTheDriverSessionsWhileItControlsTheWindow) {
  // One dialog call, the text the driver must read from it, how it is answered and the value the
  // page must then receive.
  struct Case {
    const char* call;
    const char* message;
    const char* typed;  // sent to a prompt before the answer, or null
    const char* answer;  // accept or dismiss
    Json returned;
  };
  // Accept and dismiss give true and false for a confirm. An alert returns undefined, which the
  // script turns into null, and a dismissed prompt is null as well.
  const Case cases[] = {
      {"confirm('Make this machine the Owner Node?')", "Make this machine the Owner Node?", nullptr, "accept", true},
      {"confirm('Make this machine the Owner Node?')", "Make this machine the Owner Node?", nullptr, "dismiss", false},
      {"alert('The key was revoked.')", "The key was revoked.", nullptr, "accept", nullptr},
      {"prompt('Name the checkpoint', 'before refactor')", "Name the checkpoint", "release 2", "accept", "release 2"},
      {"prompt('Name the checkpoint', 'before refactor')", "Name the checkpoint", nullptr, "dismiss", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.answer);
    // Asked after the script returns: the dialog holds the page until it is answered.
    app.script(std::string("delete window.__answered; setTimeout(() => { window.__answered = { value: ") + c.call +
               " ?? null }; }, 0); return null;");
    Json text;
    // Until the dialog is open the request gives no string, so it is repeated up to 600 times with
    // 100 ms pauses, about a minute plus the time of the requests.
    for (int i = 0; i < 600 && !text.is_string(); ++i) {
      text = app.request("GET", "/alert/text");
      if (!text.is_string()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(text, Json(c.message));
    // The text has to go in before the answer; here "release 2" replaces the prompt's default
    // "before refactor".
    if (c.typed) {
      EXPECT_TRUE(app.request("POST", "/alert/text", {{"text", c.typed}}).is_null());
    }
    EXPECT_TRUE(app.request("POST", std::string("/alert/") + c.answer).is_null());
    // The answer is wrapped in an object because false and null are valid answers: bare, they
    // would look the same as no answer yet to the "|| null" in the wait.
    EXPECT_EQ(app.wait_for("return window.__answered || null;"), (Json{{"value", c.returned}}));
  }
}

// The workspace summary and a file read from the page, behind the folder access gate.
TEST_F(EndToEnd, WorkspaceCommandsFromThePage) {
  tmp.write("code/app/Cargo.toml", "[package]\n");
  tmp.write("code/app/src/main.rs", "fn main() {}\n");
  tmp.write("code/app/.env", "TOKEN=1\n");
  const std::string app_dir = (tmp.path() / "code/app").string();
  EXPECT_EQ(app.invoke("inspect_workspace", {{"path", app_dir}}),
            (Json{{"err", "This workspace is not in Selected folders. Add it in Settings or choose Full Access."}}));
  // The parent folder is admitted, not the app folder itself, so the calls below also show that
  // access covers subfolders.
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", (tmp.path() / "code").string()}}).contains("ok"));
  // Key order is the page's own; compare field by field.
  Json map = app.invoke("inspect_workspace", {{"path", app_dir}})["ok"];
  EXPECT_EQ(map["path"], app_dir);
  // Only src is listed as a directory, and Cargo.toml is recognized as a manifest. The folder has
  // no instruction files, which gives an empty array and not null.
  EXPECT_EQ(map["directories"], Json({"src"}));
  EXPECT_EQ(map["manifests"], Json({"Cargo.toml"}));
  EXPECT_EQ(map["instructions"], Json::array());
  EXPECT_EQ(app.invoke("read_workspace_file", {{"root", app_dir}, {"relative", "src/main.rs"}}),
            (Json{{"ok", "fn main() {}\n"}}));
  // Admitting the folder does not open everything in it: the secret file is still refused by name,
  // with a different error from the gate's.
  EXPECT_EQ(app.invoke("read_workspace_file", {{"root", app_dir}, {"relative", ".env"}}),
            (Json{{"err", "reading secret or Git internals is not allowed"}}));
}

// The built-in prompts from the page, and the stamp they give a saved session.
TEST_F(EndToEnd, PromptRecordsAndTheSessionStamp) {
  Json listed = app.invoke("list_prompts");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 9u);
  EXPECT_EQ(listed["ok"][0]["role"], "system");
  EXPECT_EQ(listed["ok"][3]["id"], "Reviewer");
  // The expected stamp is built from the listed records in their order, each as its version, "@"
  // and the first eight characters of its hash, joined by commas. A version "v1" with a hash
  // starting 0a1b2c3d4e would give "v1@0a1b2c3d".
  std::string expected;
  for (const auto& p : listed["ok"]) {
    // The separator is added only once there is text before it, so nine prompts give eight commas
    // and none at either end.
    if (!expected.empty()) expected += ',';
    expected += p["version"].get<std::string>() + "@" + p["sha256"].get<std::string>().substr(0, 8);
  }
  Json saved = app.invoke("save_session", {{"workspacePath", ""}, {"modelName", "m"}, {"task", "t"}, {"answer", "a"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["promptVersion"], expected);
}

// The model commands from the page, against a fake local model server on its fixed port.
TEST_F(EndToEnd, ModelCommandsAgainstAFakeModelServer) {
  // Starts a download whose progress the page collects; `await_pull` waits for its end.
  auto start_pull = [&](const std::string& model) {
    // The script ends at once with done(null) and leaves the promise in window.__pull, so the test
    // can act while the download runs. Success and failure both resolve to an object that carries
    // the messages, so waiting for it does not throw in the page.
    app.async_script("const ch = new window.__BVZ__.Channel(); const msgs = []; ch.onmessage = (m) => msgs.push(m);"
                     "window.__pull = window.__BVZ__.invoke('pull_model', { modelName: arguments[0], onProgress: ch })"
                     ".then((v) => ({ ok: v, msgs }), (e) => ({ err: e, msgs })); done(null);",
                     Json::array({model}));
  };
  auto await_pull = [&] { return app.async_script("window.__pull.then(done);"); };

  // Nothing listens on the model server's port yet (unless something else holds it).
  Json status = app.invoke("provider_status");
  // The checks below need a server that is down first and then up, which cannot be arranged when
  // another one already holds the port.
  if (status["ok"]["available"] == true) GTEST_SKIP() << "a model server already runs on 127.0.0.1:11434";
  EXPECT_EQ(status["ok"]["provider"], "ollama");
  EXPECT_EQ(status["ok"]["detail"], "Ollama is not running on localhost");

  // Declared outside the try block so the server outlives it; only the construction can fail on a
  // taken port.
  std::unique_ptr<fake::FakeOllama> server;
  try {
    server = std::make_unique<fake::FakeOllama>(11434);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 11434 is taken";
  }
  server->add_model("gemma3:4b");
  // The program was started while the server was down, so this answer shows that the status is
  // asked anew and not kept from the start.
  EXPECT_EQ(app.invoke("provider_status")["ok"]["available"], true);
  Json listed = app.invoke("list_models");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["name"], "gemma3:4b");

  start_pull("gpt-oss:20b");
  Json pulled = await_pull();
  EXPECT_EQ(pulled["ok"], nullptr) << pulled.dump();
  // Messages arrive in order: the second reports 500 of 1000 and the fourth and last is the
  // success line.
  ASSERT_EQ(pulled["msgs"].size(), 4u) << pulled.dump();
  EXPECT_EQ(pulled["msgs"][1]["completed"], 500);
  EXPECT_EQ(pulled["msgs"][1]["total"], 1000);
  EXPECT_EQ(pulled["msgs"][3]["status"], "success");

  // The reply sends one progress line and then holds the connection open, so the download is
  // surely unfinished when the cancel comes.
  server->queue("POST", "/api/pull", fake::Reply::stream().chunk(fake::FakeOllama::line({{"status", "pulling manifest"}})).stall());
  start_pull("qwen2.5-coder:3b");
  // The count is 2 because the finished download above was the first pull request. Cancelling
  // before the second one arrived could find nothing to cancel.
  ASSERT_TRUE(server->wait_for("POST", "/api/pull", 2));
  EXPECT_EQ(app.invoke("cancel_model_download"), (Json{{"ok", true}}));
  Json cancelled = await_pull();
  EXPECT_EQ(cancelled["err"], "Model download canceled") << cancelled.dump();

  EXPECT_EQ(app.invoke("warm_model", {{"modelName", "gemma3:4b"}}), (Json{{"ok", nullptr}}));
  Json tested = app.invoke("test_model", {{"modelName", "gemma3:4b"}});
  // The outer "ok" is the wrapper of invoke, the inner one the model test's own verdict.
  EXPECT_EQ(tested["ok"]["ok"], true) << tested.dump();
  EXPECT_EQ(tested["ok"]["response"], "OK");
  EXPECT_EQ(app.invoke("unload_model", {{"model", "gemma3:4b"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(app.invoke("model_catalog")["ok"].size(), 8u);
}

// A chat streamed into its channel from the page, stopped with stop_task, then a new
// chat admitted at once.
TEST_F(EndToEnd, ChatStreamsAndStopsFromThePage) {
  std::string why;
  // Gives null when the server cannot be had, with the reason in why, which becomes the skip
  // message.
  auto server = fixed_port_server(why);
  if (!server) GTEST_SKIP() << why;
  server->add_model("gemma3:4b");
  // Builds one line of the streamed reply: "Once upon" becomes {"message":{"content":"Once upon"}}
  // and a newline.
  auto line = [](const std::string& piece) { return dump_compact(Json{{"message", Json{{"content", piece}}}}) + "\n"; };
  // Stalling after the first piece keeps the chat running until the test stops it.
  server->queue("POST", "/api/chat", fake::Reply::stream().chunk(line("Once upon")).stall());
  // The chat's promise is stored and not awaited, since waiting for a stalled reply here would
  // block the stop_task call below. The pieces go to a window global so that later scripts can
  // read them.
  app.async_script("const ch = new window.__BVZ__.Channel(); window.__pieces = []; ch.onmessage = (m) => window.__pieces.push(m);"
                   "window.__chat = window.__BVZ__.invoke('chat_task', { modelName: 'gemma3:4b', task: 'tell a story', onText: ch })"
                   ".then((v) => ({ ok: v }), (e) => ({ err: e })); done(null);");
  Json pieces;
  // Polls up to 1200 times with 50 ms pauses, at least a minute before giving up. Stopping only
  // after a piece has arrived means a running stream is stopped, not one still being set up.
  for (int i = 0; i < 1200; ++i) {
    pieces = app.async_script("done(window.__pieces);");
    if (!pieces.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pieces, Json::array({"Once upon"}));
  EXPECT_EQ(app.invoke("stop_task"), (Json{{"ok", true}}));
  // The stopped chat rejects with this message; it does not return the partial text "Once upon" as
  // its answer.
  EXPECT_EQ(app.async_script("window.__chat.then(done);"), (Json{{"err", "Task stopped by user"}}));

  // The first reply is still held by the server at this point, so the new chat has to be admitted
  // without waiting for that one to finish.
  server->queue("POST", "/api/chat", fake::Reply::stream().chunk(line("Hello")).chunk(line(" again")));
  Json again = app.async_script(
      "const ch = new window.__BVZ__.Channel(); const got = []; ch.onmessage = (m) => got.push(m);"
      "window.__BVZ__.invoke('chat_task', { modelName: 'gemma3:4b', task: 'hi', onText: ch })"
      ".then((v) => done({ ok: v, got }), (e) => done({ err: e, got }));");
  // The command returns the joined text, while the channel delivered the two pieces separately and
  // in order.
  EXPECT_EQ(again["ok"], "Hello again") << again.dump();
  EXPECT_EQ(again["got"], Json::array({"Hello", " again"}));
  // Lets go of the reply held since the first chat before the server is destroyed.
  server->release_stalls();
}

// Model routing from the page: profiles configured from the fake server's models, and
// an OpenAI-compatible endpoint on loopback listed and checked.
TEST_F(EndToEnd, RoutingCommandsFromThePage) {
  std::string why;
  auto server = fixed_port_server(why);
  if (!server) GTEST_SKIP() << why;
  server->add_model("qwen2.5-coder:7b");
  server->add_model("gpt-oss:20b");
  server->add_model("nomic-embed-text");

  Json configured = app.invoke("auto_configure_profiles");
  // Three models are installed but only two profiles come back: the embedding model is given no
  // role.
  ASSERT_EQ(configured["ok"].size(), 2u) << configured.dump();
  EXPECT_EQ(configured["ok"][0]["role"], "fast");
  EXPECT_EQ(configured["ok"][0]["model"], "qwen2.5-coder:7b");
  EXPECT_EQ(configured["ok"][1]["role"], "smart");
  EXPECT_EQ(configured["ok"][1]["model"], "gpt-oss:20b");
  // Reading the profiles back must give the same list, which shows that the configuration was
  // stored and not just returned.
  EXPECT_EQ(app.invoke("list_model_profiles")["ok"], configured["ok"]);
  Json resources = app.invoke("system_resources");
  EXPECT_GT(resources["ok"]["totalMb"].get<std::uint64_t>(), 0u) << resources.dump();

  fake::FakeOpenAi api;
  api.set_model_ids({"local-a", "local-b"});
  // One endpoint object serves both the model list and the health check, so both calls see the
  // same two models.
  Json endpoint = {{"providerId", "openai-compatible"}, {"baseUrl", api.base_url() + "/v1"}};
  Json listed = app.invoke("list_provider_models", endpoint);
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][1]["id"], "local-b");
  Json health = app.invoke("provider_health", endpoint);
  EXPECT_EQ(health["ok"]["health"]["detail"], "2 models available") << health.dump();
  EXPECT_EQ(health["ok"]["capabilities"]["jsonMode"], true);
  // Loopback was accepted above without any opt-in, whereas a remote host is refused until
  // external providers are enabled in the settings.
  EXPECT_EQ(app.invoke("list_provider_models", {{"providerId", "openai-compatible"}, {"baseUrl", "https://api.example.com"}})["err"],
            "Only local providers are allowed. Enable external AI providers in Settings to use a remote endpoint.");
}


// The project index from the page: a real project folder, admitted in the access
// settings, refreshed and then queried for a symbol, its related files and its source.
TEST_F(EndToEnd, ProjectIndexFromThePage) {
  auto project = tmp.path() / "project";
  tmp.write("project/src/main.ts", "import { parse } from './parser';\nexport function run() {\n  return parse('{');\n}\n");
  tmp.write("project/src/parser.ts", "// Parses the input text of a request.\nexport function parse(text: string) {\n  return text;\n}\n");
  // A dependency file that must not be indexed: three files are written, yet the refresh counts
  // two.
  tmp.write("project/node_modules/dep/index.js", "module.exports = {}");
  std::string canonical = std::filesystem::canonical(project).string();

  EXPECT_EQ(app.invoke("refresh_project_index", {{"workspacePath", canonical}})["err"],
            "This workspace is not in Selected folders. Add it in Settings or choose Full Access.");
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", canonical}}).contains("ok"));
  // Key order does not survive the driver's JSON, so fields are compared one by one.
  Json summary = app.invoke("refresh_project_index", {{"workspacePath", project.string() + "/"}});
  // The refresh was given the path with a trailing slash, and the summary must still name the
  // canonical folder.
  EXPECT_EQ(summary["ok"]["workspacePath"], canonical) << summary.dump();
  EXPECT_EQ(summary["ok"]["totalFiles"], 2);
  EXPECT_EQ(summary["ok"]["changedFiles"], 2);
  EXPECT_EQ(summary["ok"]["removedFiles"], 0);
  // Nothing was written between the two refreshes, so no file counts as changed the second time.
  EXPECT_EQ(app.invoke("refresh_project_index", {{"workspacePath", canonical}})["ok"]["changedFiles"], 0);
  Json hits = app.invoke("find_symbol", {{"workspacePath", canonical}, {"name", " parse "}});
  ASSERT_EQ(hits["ok"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["ok"][0]["path"], "src/parser.ts");
  EXPECT_EQ(hits["ok"][0]["kind"], "function");
  EXPECT_EQ(hits["ok"][0]["line"], 2);
  // The answer is a pair of lists: the files this one imports, empty here, and the files that
  // import it, which is main.ts.
  EXPECT_EQ(app.invoke("related_files", {{"workspacePath", canonical}, {"path", "src/parser.ts"}}),
            (Json{{"ok", Json::array({Json::array(), Json::array({"src/main.ts"})})}}));
  Json source = app.invoke("symbol_source", {{"workspacePath", canonical}, {"path", "src/main.ts"}, {"name", "run"}});
  EXPECT_EQ(source["ok"]["startLine"], 2) << source.dump();
  EXPECT_EQ(source["ok"]["endLine"], 4);

  // Analyze project refreshes the index it reads: a file written since the last refresh
  // is in the identity, and its symbol is found right after.
  tmp.write("project/src/orders.ts", "export function placeOrder() {}\n");
  Json identity = app.invoke("analyze_project", {{"workspacePath", canonical}});
  // The count of 3 is main.ts, parser.ts and the new orders.ts; without the refresh it would still
  // be 2.
  EXPECT_EQ(identity["ok"]["languages"], Json::array({Json::array({"typescript", 3})})) << identity.dump();
  Json placed = app.invoke("find_symbol", {{"workspacePath", canonical}, {"name", "placeOrder"}});
  ASSERT_EQ(placed["ok"].size(), 1u) << placed.dump();
  EXPECT_EQ(placed["ok"][0]["path"], "src/orders.ts");
}

// Checkpoints from the page on a real repository: created with local changes, listed,
// restored after the work moved on, and discarded.
TEST_F(EndToEnd, CheckpointsFromThePage) {
  auto repo = tmp.path() / "repo";
  tmp.write("repo/a.txt", "one\n");
  auto git = [&](std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = "git";
    // Identity and signing are set on each command, so the commits work whatever the machine's own
    // Git configuration says, and -C makes them run in the test repository.
    cmd.args = {"-c", "user.name=T", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false",
                "-C", repo.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto r = process::run(std::move(cmd));
    EXPECT_TRUE(r.success()) << r.err;
  };
  git({"init", "-q"});
  git({"add", "."});
  // Git needs a first commit before it can stash, so the local change is made only after this one.
  git({"commit", "-q", "-m", "first"});
  tmp.write("repo/a.txt", "work in progress\n");
  std::string canonical = std::filesystem::canonical(repo).string();
  ASSERT_TRUE(app.invoke("add_access_folder", {{"path", canonical}}).contains("ok"));

  Json cp = app.invoke("create_checkpoint", {{"workspacePath", canonical}, {"label", "wip"}});
  ASSERT_TRUE(cp.contains("ok")) << cp.dump();
  // A stash is recorded because a.txt has an uncommitted change at this moment.
  EXPECT_TRUE(cp["ok"]["gitStash"].is_string());
  const std::string id = cp["ok"]["id"];
  // Commits the change, so the branch has moved past the commit the checkpoint was made on and the
  // working tree is clean before the restore.
  git({"commit", "-q", "-am", "second"});

  // Without confirmation the restore is refused, and the checkpoint stays available for the
  // confirmed call that follows.
  EXPECT_EQ(app.invoke("restore_checkpoint", {{"checkpointId", id}, {"confirmed", false}})["err"],
            "Restoring a checkpoint requires explicit confirmation");
  Json restored = app.invoke("restore_checkpoint", {{"checkpointId", id}, {"confirmed", true}});
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  // Restoring first saves the current state as a checkpoint of its own, labelled after the one
  // being restored, so the restore can itself be undone.
  EXPECT_EQ(restored["ok"]["recovery"]["label"], "before restoring wip");
  EXPECT_EQ(test::read_file(repo / "a.txt"), "work in progress\n");

  Json listed = app.invoke("list_checkpoints", {{"workspacePath", canonical}});
  // The list holds the recovery checkpoint and the original. The newer one comes first, which puts
  // the original at index 1.
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][1]["id"], id);
  EXPECT_EQ(app.invoke("discard_checkpoint", {{"checkpointId", id}, {"confirmed", true}}), (Json{{"ok", nullptr}}));
  // Discarding removes only the named checkpoint; the recovery one remains.
  EXPECT_EQ(app.invoke("list_checkpoints", {{"workspacePath", canonical}})["ok"].size(), 1u);
}

}  // namespace
}  // namespace bv
#endif
