// What each agent step sends fits the window it asks for (helpers and the fixture in
// loop_fixture.hpp).
#include "agent/loop_fixture.hpp"
#include "models/framing.hpp"
#include "models/profiles.hpp"
#include "models/window.hpp"

namespace bv::agent {
namespace {

using namespace loop_fixture;

// Lines of a source file, to at least `n` bytes.
std::string source_lines(const std::string& stem, std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "const " + stem + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  return s;
}

// The request as the server counts it at worst: every started three bytes of a message a
// token, the tool list as its JSON text, and the chat template's framing.
std::size_t request_tokens(const Json& body) {
  auto tokens = [](std::size_t bytes) { return (bytes + 2) / 3; };
  std::size_t n = 32;
  for (const auto& m : body["messages"]) n += tokens(m["content"].get<std::string>().size());
  if (body.contains("tools")) n += tokens(dump_compact(body["tools"]).size());
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number of bytes a cut mark after `from` says were left out.
std::size_t left_out_after(const std::string& text, std::size_t from) {
  const std::string mark = "[\u2026 ";
  const auto at = text.find(mark, from);
  if (at == std::string::npos) return 0;
  return std::stoul(text.substr(at + mark.size()));
}

constexpr const char* kCut = " bytes of this output left out here to fit the model's context window; call the tool again";

TEST_F(AgentIpc, EveryStepFitsItsWindowWithTheTaskWholeAndEachCutMarked) {
  const std::string big = source_lines("regexec", 129000);
  const std::string files[] = {source_lines("alpha", 40000), source_lines("beta", 40000), source_lines("gamma", 40000)};
  tmp.write("ws/big.c", big);
  tmp.write("ws/a.js", files[0]);
  tmp.write("ws/b.js", files[1]);
  tmp.write("ws/c.js", files[2]);
  const std::string task_text = "Explain how these files fit together";
  auto check = [&](const Json& body, std::uint32_t num_ctx, std::size_t step) {
    EXPECT_EQ(body["options"]["num_ctx"], num_ctx) << step;
    EXPECT_LE(request_tokens(body), num_ctx * 3 / 4) << step;
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>(),
              step < 3 || num_ctx == 16384 ? std::string(agent_instruction()) : std::string(kFinalAfterLimit));
    const std::string user = body["messages"][1]["content"];
    EXPECT_NE(user.find("\nUser task: " + task_text + "\n"), std::string::npos) << step;
    return user;
  };

  services.agent.limits.max_steps = 3;
  // No profile names the model: 16,384. One read of 129 KB cannot fit: it is cut, marked.
  server.queue("POST", "/api/chat", call("read_file", {{"path", "big.c"}}));
  server.queue("POST", "/api/chat", say("It matches."));
  auto r = task(task_text, ws);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["answer"], "It matches.");
  auto bodies = chats();
  ASSERT_EQ(bodies.size(), 2u);
  check(bodies[0], 16384, 0);
  std::string user = check(bodies[1], 16384, 1);
  const std::string opening = "Tool read_file(big.c) returned:\n<<<\n";
  const auto from = user.find(opening);
  ASSERT_NE(from, std::string::npos);
  const auto mark = user.find("\n[\u2026 ", from);
  ASSERT_NE(mark, std::string::npos);
  const std::size_t kept = mark - from - opening.size();
  // As much of it as fits is kept.
  EXPECT_GT(kept, 0u);
  EXPECT_GE(request_tokens(bodies[1]), 16384u * 3 / 4 - 100);
  EXPECT_EQ(user.substr(from + opening.size(), kept), big.substr(0, kept));
  EXPECT_EQ(left_out_after(user, mark), big.size() - kept);
  EXPECT_EQ(occurrences(user, kCut), 1u);

  // A profile gives the model 32,768: three reads of 40 KB, then the answer after the step
  // limit. The newest output stays whole; the older ones are cut, oldest first.
  engine->with([](db::Connection& c) {
    router::ModelProfile p;
    p.role = router::ModelRole::Smart;
    p.provider_id = "ollama";
    p.base_url = "http://127.0.0.1:11434";
    p.model = kModel;
    p.context_window = 32768;
    router::save_profile(c, p, false);
  });
  server.queue("POST", "/api/chat", call("read_file", {{"path", "a.js"}}));
  server.queue("POST", "/api/chat", call("read_file", {{"path", "b.js"}}));
  server.queue("POST", "/api/chat", call("read_file", {{"path", "c.js"}}));
  server.queue("POST", "/api/chat", say("All three build one pipeline."));
  r = task(task_text, ws, "second");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["answer"], "All three build one pipeline.");
  bodies = chats();
  ASSERT_EQ(bodies.size(), 6u);
  for (std::size_t step = 0; step < 4; ++step) {
    user = check(bodies[2 + step], 32768, step);
    if (step == 0) continue;
    // The newest read is whole, each one before it cut once, each with its mark.
    EXPECT_NE(user.find(framing::framed(files[step - 1])), std::string::npos) << step;
    EXPECT_EQ(occurrences(user, kCut), step - 1) << step;
  }
  EXPECT_FALSE(bodies[5].contains("tools"));
}

TEST_F(AgentIpc, AnAnswerStoppedAtTheWindowReadsAsCutOff) {
  server.queue("POST", "/api/chat",
               Reply::stream()
                   .chunk(content("The handlers run in"))
                   .chunk("{\"done\":true,\"done_reason\":\"length\"}\n"));
  auto r = task("How do the handlers run?", ws);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["answer"], "The handlers run in" + std::string(window::kCutOffNotice));
  std::string shown;
  for (const auto& v : progress())
    if (v["action"] == "answer_delta") shown += v["result"].get<std::string>();
  EXPECT_EQ(shown, r.value["answer"]);
}

}  // namespace
}  // namespace bv::agent
