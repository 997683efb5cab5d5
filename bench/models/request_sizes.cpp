// The size of each kind of request the program sends to the local model server for a real
// project, beside the "num_ctx" it asks for. Sizes are the conservative count every request
// is fitted with (three bytes of UTF-8 a token, the system prompt, the tools and the
// framing included); a request fits when it leaves a quarter of its window for the reply.
//
//   bv_request_sizes [project folder]     (default: this repository)
//
// Agent runs go through the real loop against a loopback stand-in of the server that
// records every request: three reads of the project's files nearest 40 KB, then the answer
// after the step limit; and one read of its largest file under 128 KiB. The implement
// request is the worker context of the real project with the worker's system prompt; the
// chat request carries the longest task a chat takes; the explanation the diff of the
// largest file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/chat.hpp"
#include "agent/loop.hpp"
#include "changes/diff.hpp"
#include "changes/edits.hpp"
#include "core/json.hpp"
#include "engine/explain_finding.hpp"
#include "engine/worker_context.hpp"
#include "engineering/store.hpp"
#include "exec/permissions.hpp"
#include "fakes/fake_ollama.hpp"
#include "models/prompts.hpp"
#include "models/stream.hpp"
#include "models/window.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "support/test_support.hpp"
#include "workspace/project_index.hpp"

namespace {

namespace fs = std::filesystem;
using bv::Json;

constexpr std::uintmax_t kReadLimit = 128 * 1024;

void row(const std::string& kind, std::uint64_t tokens, std::uint32_t num_ctx) {
  const double share = 100.0 * static_cast<double>(tokens) / num_ctx;
  std::printf("%-44s %8llu %8u %6.1f%% %s\n", kind.c_str(), static_cast<unsigned long long>(tokens), num_ctx, share,
              tokens <= bv::window::prompt_limit(num_ctx) ? "fits" : "OVER");
}

std::uint64_t body_tokens(const Json& body) {
  const auto& m = body["messages"];
  const Json* tools = body.contains("tools") ? &body["tools"] : nullptr;
  return bv::window::request_tokens(m[0]["content"].get<std::string>(), m[1]["content"].get<std::string>(), tools);
}

struct Candidate {
  std::string rel;
  std::uintmax_t size;
};

// Regular text files of the project (no hidden folders, none over the read limit).
std::vector<Candidate> project_files(const fs::path& root) {
  std::vector<Candidate> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name == "build" || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    static const std::vector<std::string> kText = {".cpp", ".hpp", ".c", ".h", ".js", ".ts", ".tsx", ".py", ".md", ".rs"};
    if (std::find(kText.begin(), kText.end(), ext) == kText.end()) continue;
    const auto size = it->file_size();
    if (size == 0 || size > kReadLimit) continue;
    out.push_back({fs::relative(it->path(), root).string(), size});
  }
  return out;
}

std::string read_call(const std::string& path) {
  Json call = {{"function", {{"name", "read_file"}, {"arguments", {{"path", path}}}}}};
  return bv::dump_compact(Json{{"message", {{"content", ""}, {"tool_calls", Json::array({call})}}}}) + "\n" +
         "{\"done\":true}\n";
}

void agent_run(const std::string& label, const std::string& ws, const std::vector<std::string>& reads,
               std::size_t max_steps, std::uint32_t window) {
  bv::fake::FakeOllama server;
  for (const auto& path : reads) server.queue("POST", "/api/chat", bv::fake::Reply::stream().chunk(read_call(path)));
  server.on("POST", "/api/chat", [](const bv::fake::Recorded&) {
    return bv::fake::Reply::stream().chunk("{\"message\":{\"content\":\"Done.\"}}\n{\"done\":true}\n");
  });
  bv::agent::AgentServices services;
  services.model.base_url = server.base_url();
  services.limits.max_steps = max_steps;
  bv::edits::EditStore edits;
  bv::permissions::CommandStore commands;
  bv::agent::RunInput input{"qwen3:8b", "Explain how these files fit together", ws, {}, {}};
  input.context_window = window;
  try {
    bv::agent::run(input, nullptr, edits, commands, {}, services);
  } catch (const bv::Error& e) {
    std::printf("  (run ended: %s)\n", e.what());
  }
  std::size_t step = 0;
  for (const auto& r : server.requests("POST", "/api/chat")) {
    const Json body = r.json();
    const bool final_call = !body.contains("tools");
    row(label + (final_call ? " final answer" : " step " + std::to_string(++step)), body_tokens(body),
        body["options"]["num_ctx"].get<std::uint32_t>());
  }
}

void implement_request(const fs::path& project) {
  bv::test::TempDir tmp;
  auto engine = bv::db::EngineDb::open(tmp / "sessions.sqlite3");
  auto store = bv::engineering::EngineeringStore::open(tmp / "sessions.sqlite3");
  auto index = bv::project_index::ProjectIndex::open(tmp / "index.sqlite3");
  index->refresh(project.string());
  auto c = bv::db::Connection::open(tmp / "sessions.sqlite3");
  c.prepare("INSERT INTO engineering_objectives (id, request, workspace_path, acceptance_criteria) "
            "VALUES ('obj', 'Make the request handling faster', ?1, '[\"It works\"]')")
      .bind(1, project.string())
      .run();
  c.exec("INSERT INTO engineering_tasks (id, objective_id, title, dependencies, acceptance_criteria, preferred_role, "
         "status, affected_files) VALUES ('t1', 'obj', 'Make the request handling faster', '[]', '[\"It works\"]', "
         "'fast', 'active', '[]')");
  const auto settings = engine->with([](bv::db::Connection& conn) { return bv::settings::load(conn); });
  const std::string system = bv::prompts::worker_system("");
  for (std::uint32_t window : {16384u, 32768u}) {
    const auto context = bv::scheduler::build_context(*engine, index.get(), store->get_objective("obj"),
                                                      store->get_task("t1"), {}, window, settings, system);
    const std::string user = context.text + std::string(bv::scheduler::kReturnJson);
    row("implement (window " + std::to_string(window) + ", " + std::to_string(context.shown.size()) + " files)",
        bv::window::request_tokens(system, user, nullptr), bv::window::context_size(window));
  }
}

std::string file_text(const fs::path& p) {
  std::string s;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path project = fs::canonical(argc > 1 ? fs::path(argv[1]) : fs::path(BV_SOURCE_DIR));
  auto files = project_files(project);
  if (files.size() < 4) {
    std::fprintf(stderr, "%s has too few source files\n", project.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
  const Candidate biggest = files.front();
  auto near = files;
  std::sort(near.begin(), near.end(), [](const Candidate& a, const Candidate& b) {
    auto d = [](std::uintmax_t s) { return s > 40000 ? s - 40000 : 40000 - s; };
    return d(a.size) < d(b.size);
  });
  std::printf("project %s\n", project.c_str());
  std::printf("ordinary reads: %s (%ju), %s (%ju), %s (%ju); large read: %s (%ju)\n\n", near[0].rel.c_str(),
              near[0].size, near[1].rel.c_str(), near[1].size, near[2].rel.c_str(), near[2].size, biggest.rel.c_str(),
              biggest.size);
  std::printf("%-44s %8s %8s %7s\n", "request", "tokens", "num_ctx", "share");

  const std::string ws = project.string();
  const std::vector<std::string> three = {near[0].rel, near[1].rel, near[2].rel};
  agent_run("agent, 3 reads", ws, three, 3, 0);
  agent_run("agent 32k, 3 reads", ws, three, 3, 32768);
  agent_run("agent, large read", ws, {biggest.rel}, 12, 0);
  implement_request(project);

  const std::string task(16000, 'q');
  const std::string chat_body =
      bv::model::stream_body("qwen3:8b", bv::agent::chat_system_prompt(bv::agent::now_local(), task), task, nullptr);
  row("chat (16,000-byte task)", body_tokens(Json::parse(chat_body)), bv::window::kContextFloor);

  const std::string text = file_text(project / biggest.rel);
  bv::engine_commands::FindingInput finding;
  finding.file = biggest.rel;
  finding.severity = "high";
  finding.description = "The handler ignores its error";
  const std::string explain = bv::model::stream_body(
      "qwen3:8b", bv::engine_commands::explain_system_prompt(std::nullopt),
      bv::engine_commands::explain_user_message(finding, bv::diff::unified(biggest.rel, "", text)), nullptr);
  row("explanation (diff of the large file)", body_tokens(Json::parse(explain)), bv::window::kContextFloor);
  return 0;
}
