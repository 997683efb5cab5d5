#pragma once
// A WebKitWebDriver session on the real program (started with --automation), with
// small helpers to run page scripts and wait for the page to reach a state.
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

class AppSession {
public:
  // Starts the driver with `env` added to this process's environment, then the program.
  AppSession(const std::string& binary, const std::vector<std::string>& env)
      : port_(free_loopback_port()), client_("127.0.0.1", port_) {
    client_.set_read_timeout(60, 0);
    std::vector<std::string> args{"WebKitWebDriver", "--port=" + std::to_string(port_)};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const auto& v : env) vars.push_back(v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 100; ++i) {
      if (auto r = client_.Get("/status"); r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
    Json session = request("POST", "/session", caps);
    if (session.contains("value") && session["value"].contains("sessionId")) {
      session_ = "/session/" + session["value"]["sessionId"].get<std::string>();
    } else {
      failure_ = session.dump();
    }
  }

  ~AppSession() {
    if (!session_.empty()) request("DELETE", session_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  bool started() const { return !session_.empty(); }
  const std::string& failure() const { return failure_; }

  // Runs `body` as a function in the page; returns its value.
  Json script(const std::string& body, const Json& args = Json::array()) {
    return request("POST", session_ + "/execute/sync", Json{{"script", body}, {"args", args}})["value"];
  }

  // Calls a backend command from the page: {"ok": value} or {"err": sentence}.
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    Json body = {{"script", "const done = arguments[arguments.length - 1];"
                            "window.__BVZ__.invoke(arguments[0], arguments[1]).then("
                            "(v) => done({ ok: v }), (e) => done({ err: String(e) }));"},
                 {"args", Json::array({name, args})}};
    return request("POST", session_ + "/execute/async", body)["value"];
  }

  // Polls `expression` (a page expression, after the statements of `prelude`) until it is true.
  bool wait_for(const std::string& expression, int seconds = 20, const std::string& prelude = {}) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (script(prelude + "try { return !!(" + expression + "); } catch (e) { return false; }") == Json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

private:
  Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Result r = method == "GET"      ? client_.Get(path)
                        : method == "DELETE" ? client_.Delete(path)
                                             : client_.Post(path, body.dump(), "application/json");
    if (!r) return Json{{"transport", httplib::to_string(r.error())}};
    return Json::parse(r->body, nullptr, false);
  }

  int port_;
  httplib::Client client_;
  pid_t pid_ = -1;
  std::string session_;
  std::string failure_;
};

}  // namespace bv::test
