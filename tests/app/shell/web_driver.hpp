#pragma once
// A WebKitWebDriver client for the end-to-end tests: one driver process, and sessions on it,
// each of which starts the real program (with --automation) afresh.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

extern char** environ;

namespace bv::test {

inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A script answering the trimmed text of the first element matching a selector, or null
// while there is none.
inline std::string text_js(const std::string& css) {
  return "const e = document.querySelector(" + Json(css).dump() +
         "); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;";
}

// The driver process, started with `env` added to this process's environment.
class WebDriver {
public:
  explicit WebDriver(const std::vector<std::string>& env)
      : port_(free_loopback_port()), client_("127.0.0.1", port_) {
    // Limits that only catch a hang: a loaded two-core machine takes many seconds to start
    // the driver and the program.
    client_.set_read_timeout(120, 0);
    std::vector<std::string> args{"WebKitWebDriver", "--port=" + std::to_string(port_)};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (auto r = client_.Get("/status"); r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  ~WebDriver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The driver's whole answer; {"transport": ...} when there is none.
  Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Result r = method == "GET"      ? client_.Get(path)
                        : method == "DELETE" ? client_.Delete(path)
                                             : client_.Post(path, body.dump(), "application/json");
    if (!r) return Json{{"transport", httplib::to_string(r.error())}};
    Json answer = Json::parse(r->body, nullptr, false);
    if (answer.is_discarded()) return Json{{"transport", "unreadable answer: " + r->body}};
    return answer;
  }

private:
  int port_;
  httplib::Client client_;
  pid_t pid_ = -1;
};

// One run of the program. The session is deleted when this goes out of scope, also after a
// skip or a failed assertion, so the driver stops the program instead of waiting for it.
class AppSession {
public:
  AppSession(WebDriver& driver, const std::string& binary) : driver_(driver) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
    Json created = driver_.request("POST", "/session", caps);
    if (created.contains("value") && created["value"].is_object() && created["value"].contains("sessionId")) {
      path_ = "/session/" + created["value"]["sessionId"].get<std::string>();
    } else {
      failure_ = created.dump();
    }
  }

  ~AppSession() {
    if (!path_.empty()) driver_.request("DELETE", path_);
  }

  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  bool started() const { return !path_.empty(); }
  const std::string& failure() const { return failure_; }

  // The "value" of a session command, `suffix` being the path after the session's own;
  // {"error": ...} when the driver gave no answer.
  Json request(const std::string& method, const std::string& suffix, const Json& body = Json::object()) {
    Json answer = driver_.request(method, path_ + suffix, body);
    if (!answer.is_object() || answer.contains("transport")) return Json{{"error", answer.dump()}};
    return answer["value"];
  }

  // Runs `body` as a function in the page; returns its value.
  Json script(const std::string& body, const Json& args = Json::array()) {
    return request("POST", "/execute/sync", {{"script", body}, {"args", args}});
  }

  // Runs `body` in the page; it ends by calling done(value).
  Json async_script(const std::string& body, const Json& args = Json::array()) {
    return request("POST", "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", args}});
  }

  // Calls a backend command from the page: {"ok": value} or {"err": sentence}.
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    return async_script("window.__BVZ__.invoke(arguments[0], arguments[1]).then("
                        "(v) => done({ ok: v }), (e) => done({ err: String(e) }));",
                        Json::array({name, args}));
  }

  // Polls the script until it returns something other than null or an error; null when it
  // never does. Every wait here is for an event, and its limit only catches a hang.
  Json wait_for(const std::string& body, int seconds = 60, const Json& args = Json::array()) {
    for (int i = 0; i < seconds * 10; ++i) {
      Json v = script(body, args);
      if (!v.is_null() && !(v.is_object() && v.contains("error"))) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // The element matching a CSS selector, waiting for it to appear and for the page to
  // take input (the first screen arrives as markup before the application is live);
  // empty when it never does.
  std::string element(const std::string& css) {
    for (int i = 0; i < 600; ++i) {
      if (script("return !document.documentElement.hasAttribute('data-starting');") != Json(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      Json v = request("POST", "/element", {{"using", "css selector"}, {"value", css}});
      if (v.is_object() && !v.contains("error") && !v.empty()) return v.begin().value().get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  // Clicks the first element matching `css` once it takes clicks: a button that a previous
  // click enables (a confirming checkbox) is enabled by a render that may not have run yet.
  bool click(const std::string& css) {
    if (element(css).empty()) return false;
    const Json enabled = wait_for("const e = document.querySelector(arguments[0]);"
                                  "return e && !e.disabled ? true : null;",
                                  60, Json::array({css}));
    if (enabled != Json(true)) return false;
    std::string id = element(css);
    return !id.empty() && click_element(id);
  }

  // The first element matching an XPath, waiting up to `seconds` for it; empty when none came.
  std::string find_xpath(const std::string& xpath, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      Json v = request("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
      if (v.is_object() && !v.contains("error") && !v.empty()) return v.begin().value().get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  // Clicks the enabled button labelled `label`, inside the XPath `within` when given.
  bool click_button(const std::string& label, int seconds = 60, const std::string& within = "") {
    std::string id =
        find_xpath(within + "//button[normalize-space()=" + Json(label).dump() + " and not(@disabled)]", seconds);
    return !id.empty() && click_element(id);
  }

  // Polls until the whitespace-collapsed text of the element `css` is `want`; an earlier
  // text (a placeholder, the previous step) may stand there first. Fails with the last seen.
  ::testing::AssertionResult text_is(const std::string& css, const std::string& want, int seconds = 60) {
    Json seen;
    for (int i = 0; i < seconds * 10; ++i) {
      seen = script("const e = document.querySelector(arguments[0]);"
                    "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;",
                    Json::array({css}));
      if (seen == Json(want)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << css << " shows " << seen.dump() << ", not " << Json(want).dump();
  }

  // Waits for the chat's turn to end (the Send button back) and its answers drawn. A card the
  // run proposes comes with its result, before the turn ends, and the answer and saved history
  // still move it; an answer stands as plain text until its parser's worker is up (seconds on a
  // busy machine), then grows. A click sent mid-move lands on whatever took its place.
  bool turn_ended(int seconds = 60) {
    return wait_for(std::string(kAnswersDrawn) +
                        "return drawn && document.querySelector(\"button.send[aria-label='Send']\") ? true : null;",
                    seconds) == Json(true);
  }

  // Waits until what stands above the plan's buttons has its final height: the answer above
  // the plan drawn (plain text until its parser's worker is up, which a busy machine holds for
  // seconds), and the cockpit and the run panel loaded, each in its own time. A click
  // computed before the last of them has laid itself out lands beside its button.
  bool plan_panels_loaded(int seconds = 60) {
    return wait_for(std::string(kAnswersDrawn) +
                        "return drawn && document.querySelector('.conversation .answer-content') &&"
                        " document.querySelector('.run-panel progress') &&"
                        " document.querySelector(\".engineering-os[aria-busy='false']\") ? true : null;",
                    seconds) == Json(true);
  }

  // First start: the legal gate, then `folder` chosen in General and admitted in Access.
  // Settings stays open.
  void admit_workspace(const std::string& folder) {
    ASSERT_TRUE(click(".legal-gate-card input[type=checkbox]"));
    ASSERT_TRUE(click(".legal-gate-card button.primary"));
    ASSERT_EQ(wait_for("return document.querySelector('.legal-gate') ? null : true;"), true);
    ASSERT_TRUE(click(".settings-button"));
    ASSERT_TRUE(type("input[placeholder='Choose or enter a folder']", folder));
    ASSERT_TRUE(click_button("Access"));
    ASSERT_TRUE(click_button("Add active workspace"));
    ASSERT_TRUE(text_is(".folder-list .path", folder));
  }

  bool type(const std::string& css, const std::string& text) {
    std::string id = element(css);
    return !id.empty() && request("POST", "/element/" + id + "/value", {{"text", text}}).is_null();
  }

private:
  // Sets `drawn`: no answer in the conversation is still plain text or being drawn.
  static constexpr const char* kAnswersDrawn =
      "const drawn = [...document.querySelectorAll('.conversation .answer-content')].every((e) =>"
      " !e.classList.contains('answer-plain') && !e.hasAttribute('aria-busy'));";

  // Clicks once the element has kept its place for a moment: panels that load lazily
  // above a button move it, and a click sent mid-move lands on whatever took its place.
  bool click_element(const std::string& id) {
    const Json ref = Json::array({Json{{"element-6066-11e4-a52e-4f735466cecf", id}}});
    const std::string rect_js =
        "const r = arguments[0].getBoundingClientRect(); return [r.x, r.y, r.width, r.height];";
    // Two readings alike in a row: on a busy machine one 100 ms step can fall between moves.
    Json last = script(rect_js, ref);
    for (int i = 0, alike = 0; i < 30 && alike < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Json now = script(rect_js, ref);
      alike = now == last ? alike + 1 : 0;
      last = now;
    }
    return request("POST", "/element/" + id + "/click").is_null();
  }

  WebDriver& driver_;
  std::string path_;
  std::string failure_;
};

}  // namespace bv::test
