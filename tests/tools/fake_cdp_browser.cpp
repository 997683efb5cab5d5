// A stand-in browser for the headless-run tests: speaks the DevTools protocol on
// descriptors 3 (commands in) and 4 (events out), as Chromium does with
// --remote-debugging-pipe, and follows one script named by BV_FAKE_BROWSER_SCRIPT:
//   good         a well-behaved conversation; exits 0 on Browser.close
//   error-null   answers the first command with "error": null
//   no-page      lists no usable page target
//   no-session   attaches without a text session id
//   bad-base64   screenshot data that is not Base64
//   no-exit      ignores Browser.close and SIGTERM
//   exit-3       exits 3 on Browser.close
//   die          exits 7 right after Page.navigate, without a word
//   no-load      never reports the page's load
//   chatter      events and other replies before every awaited reply
//   short-old-layout  a wide page 300 px tall, its size only in the older `contentSize`
//   no-layout    layout metrics without any size
// Every message received goes, as received (NUL included), to the file BV_FAKE_BROWSER_LOG;
// the descriptors it was started with go to that path plus ".fds", its arguments to ".args".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string script;
std::ofstream log_file;

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void send(const Json& message) {
  std::string text = message.dump();
  text.push_back('\0');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(4, p, left);
    if (n <= 0) std::exit(9);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads one message; exits quietly when the other side has gone.
Json receive() {
  std::string bytes;
  char c;
  for (;;) {
    ssize_t n = ::read(3, &c, 1);
    if (n <= 0) std::exit(0);
    log_file.write(&c, 1);
    if (c == '\0') break;
    bytes.push_back(c);
  }
  log_file.flush();
  return Json::parse(bytes);
}

void record_start(const std::string& log, int argc, char** argv) {
  // Listed before any file of its own is opened.
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + "\n";
    }
    ::closedir(dir);
  }
  std::ofstream(log + ".fds") << fds;
  std::ofstream args(log + ".args");
  for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
}

void chatter(std::uint64_t id) {
  send({{"method", "Runtime.consoleAPICalled"},
        {"params", {{"type", "warning"}, {"args", {{{"type", "string"}, {"value", "warned before " + std::to_string(id)}}}}}},
        {"sessionId", "S1"}});
  send({{"method", "Runtime.consoleAPICalled"}, {"params", {{"type", "log"}, {"args", {{{"value", "just a log"}}}}}}});
  send({{"id", 999}, {"result", {}}});
  send({{"id", std::to_string(id)}, {"error", {{"message", "an id in text is no reply"}}}});
}

}  // namespace

int main(int argc, char** argv) {
  const char* s = std::getenv("BV_FAKE_BROWSER_SCRIPT");
  const char* l = std::getenv("BV_FAKE_BROWSER_LOG");
  script = s ? s : "good";
  std::string log = l ? l : "/dev/null";
  record_start(log, argc, argv);
  log_file.open(log, std::ios::binary);
  if (script == "no-exit") ::signal(SIGTERM, SIG_IGN);

  int width = 0;
  for (;;) {
    Json command = receive();
    const std::uint64_t id = command.value("id", std::uint64_t{0});
    const std::string method = command.value("method", "");
    Json reply = {{"id", id}, {"result", Json::object()}};
    if (script == "chatter" && method != "Browser.close") chatter(id);

    if (method == "Browser.close") {
      if (script == "no-exit")
        for (;;) ::pause();
      return script == "exit-3" ? 3 : 0;
    }
    if (script == "error-null") {
      send({{"id", id}, {"error", nullptr}});
      continue;
    }
    if (method == "Browser.getVersion") {
      reply["result"] = {{"product", "FakeChrome/1.0"}};
    } else if (method == "Target.getTargets") {
      Json infos = {{{"type", "browser"}, {"targetId", "B"}}, {{"type", "page"}, {"targetId", 7}}};
      if (script != "no-page") infos.push_back({{"type", "page"}, {"targetId", "T1"}});
      reply["result"] = {{"targetInfos", infos}};
    } else if (method == "Target.attachToTarget") {
      reply["result"] = script == "no-session" ? Json{{"sessionId", 5}} : Json{{"sessionId", "S1"}};
    } else if (method == "Page.navigate") {
      if (script == "die") std::_Exit(7);
      reply["result"] = {{"frameId", "F1"}};
      send(reply);
      if (script == "no-load") continue;
      send({{"method", "Runtime.consoleAPICalled"},
            {"params", {{"type", "error"}, {"args", {{{"type", "string"}, {"value", std::string(500, 'e')}}}}}},
            {"sessionId", "S1"}});
      send({{"method", "Runtime.exceptionThrown"},
            {"params", {{"exceptionDetails", {{"exception", {{"description", "Error: thrown by the page"}}}}}}},
            {"sessionId", "S1"}});
      // A load of another session is not the page's.
      send({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1}}}, {"sessionId", "other"}});
      send({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 2}}}});
      send({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 3}}}, {"sessionId", "S1"}});
      continue;
    } else if (method == "Runtime.evaluate") {
      reply["result"] = {{"result", {{"type", "string"}, {"value", "<html><head><title>Fake page</title></head>"
                                                                   "<body><h1>Rendered by the fake</h1></body></html>"}}}};
    } else if (method == "Emulation.setDeviceMetricsOverride") {
      width = command["params"].value("width", 0);
    } else if (method == "Page.getLayoutMetrics") {
      // A long page, a little wider than the viewport, in fractions as real layouts report.
      Json size = {{"x", 0}, {"y", 0}, {"width", width + 20.5}, {"height", 50000.25}};
      if (script == "short-old-layout") size = {{"x", 0}, {"y", 0}, {"width", width + 100}, {"height", 300}};
      if (script == "short-old-layout") reply["result"] = {{"contentSize", size}};
      else if (script != "no-layout") reply["result"] = {{"cssContentSize", size}};
    } else if (method == "Page.captureScreenshot") {
      const Json& clip = command["params"]["clip"];
      std::string data = script == "bad-base64" ? "not base64!"
                                                : base64("PNG " + std::to_string(clip.value("width", 0)) + "x" +
                                                         std::to_string(clip.value("height", 0)));
      reply["result"] = {{"data", data}};
    }
    send(reply);
  }
}
