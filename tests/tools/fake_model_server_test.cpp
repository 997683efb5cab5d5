// The stand-alone fake model server plays a chat script over HTTP in Ollama's wire format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/http.hpp"
#include "core/json.hpp"
#include "support/test_support.hpp"

namespace bv {
namespace {

// The tool as a child process: its stdin is held open until stop().
class ServerProcess {
public:
  // Starts the tool with one pipe to its stdin and one from its stdout. The parent keeps only its
  // own end of each: once its copy of the write end of the output pipe is closed, reading reaches
  // an end when the child exits.
  explicit ServerProcess(std::vector<std::string> args) {
    // Everything the child needs is built before the fork: it only calls exec.
    std::string program = BV_FAKE_MODEL_SERVER;
    // These pointers lead into program and the by-value args, so both must stay alive and
    // unchanged until the exec. The closing null is what execv needs to find the end.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // dup2 clears the close-on-exec flag on its copies, so the child keeps just 0 and 1. If it
    // inherited in[1] as well, it would hold its own stdin open and stop() would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~ServerProcess() { stop(); }

  // The next line the tool printed, without its line feed; empty at the end.
  std::string line() {
    // A line of more than 511 characters would come back in pieces over several calls.
    char buf[512];
    if (!std::fgets(buf, sizeof buf, stdout_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Closing stdin ends the tool's read loop, so it must come before waitpid. The status is kept,
  // so the destructor can call this again after a test has.
  int stop() {
    if (pid_ <= 0) return status_;
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(stdout_);
    pid_ = -1;
    // An exit code is passed on as it is, 127 meaning that the exec failed; death by a signal
    // gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  int status_ = -1;
};

http::Response chat(const std::string& base, bool stream) {
  http::Request r;
  r.method = "POST";
  r.url = base + "/api/chat";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump_compact(Json{{"model", "qwen3:8b"}, {"messages", Json::array()}, {"stream", stream}});
  r.total_timeout = std::chrono::milliseconds(5000);
  return http::send(r);
}

std::vector<Json> lines_of(const std::string& body) {
  std::vector<Json> out;
  http::LineSplitter split([&](std::string_view l) { out.push_back(Json::parse(l)); });
  split.feed(body);
  split.finish();
  return out;
}

// Three requests meet a script of two turns, so the last one finds the script used up.
TEST(FakeModelServer, PlaysTheChatScriptTurnByTurn) {
  test::TempDir dir;
  const auto script = dir.write("turns.json", R"([
    {"content": ["I will ", "read it."],
     "tool_calls": [{"function": {"name": "read_file", "arguments": {"path": "a.txt"}}}],
     "delay_ms": 10},
    {"content": "It says hello."}
  ])");
  // Port 0 lets the system choose a free port, which the test learns from the first printed line.
  ServerProcess server({"--port", "0", "--model", "qwen3:8b", "--chat-script", script.string()});
  const std::string first = server.line();
  ASSERT_EQ(first.rfind("ollama http://127.0.0.1:", 0), 0u) << first;
  const std::string base = first.substr(7);

  auto res = chat(base, true);
  EXPECT_EQ(res.status, 200);
  auto lines = lines_of(res.body);
  // Two content pieces, one line of tool calls and the closing line with "done" make four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["model"], "qwen3:8b");
  EXPECT_EQ(lines[0]["message"], Json({{"role", "assistant"}, {"content", "I will "}}));
  EXPECT_EQ(lines[0]["done"], false);
  EXPECT_EQ(lines[1]["message"]["content"], "read it.");
  EXPECT_EQ(lines[2]["message"]["tool_calls"][0]["function"]["name"], "read_file");
  EXPECT_EQ(lines[2]["message"]["tool_calls"][0]["function"]["arguments"], Json({{"path", "a.txt"}}));
  EXPECT_EQ(lines[3]["done"], true);
  EXPECT_EQ(lines[3]["done_reason"], "stop");

  // A request that does not stream gets the turn as one object.
  res = chat(base, false);
  EXPECT_EQ(res.status, 200);
  auto whole = Json::parse(res.body);
  EXPECT_EQ(whole["message"]["content"], "It says hello.");
  EXPECT_EQ(whole["done"], true);

  res = chat(base, true);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Json::parse(res.body)["error"], "chat script has no more turns");
  EXPECT_EQ(server.stop(), 0);
}

TEST(FakeModelServer, RefusesABadChatScript) {
  test::TempDir dir;
  struct Case {
    const char* text;
  } cases[] = {{"{}"}, {"[{\"content\": 5}]"}, {"[{\"delay_ms\": -1}]"}, {"not json"}};
  for (const auto& c : cases) {
    ServerProcess server({"--port", "0", "--chat-script", dir.write("bad.json", c.text).string()});
    EXPECT_EQ(server.line(), "") << c.text;
    EXPECT_EQ(server.stop(), 2) << c.text;
  }
}

}  // namespace
}  // namespace bv
