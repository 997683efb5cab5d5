// A stand-alone fake local model server (and optionally a fake registry) for the
// end-to-end harness: bv_fake_model_server [--port N] [--registry-port N]
//   [--model NAME[=DIGEST]]... [--stall-pull NAME]... [--update NAME=DIGEST]...
//   [--chat-script FILE]
// Prints "ollama <url>" and "registry <url>" lines, then serves until stdin closes.
//
// --chat-script FILE scripts the answers of POST /api/chat, so that an end-to-end test
// can drive an agent task turn by turn. FILE holds a JSON array of turns; each request
// takes the next turn, in order:
//   [
//     {"content": ["I will read ", "the file."],
//      "tool_calls": [{"function": {"name": "read_file", "arguments": {"path": "a.txt"}}}],
//      "delay_ms": 50},
//     {"content": "It says hello."}
//   ]
// - "content": a text or a list of texts; each text is one streamed line (one piece).
// - "tool_calls": optional; sent as they are in one line after the pieces.
// - "delay_ms": optional pause before each line.
// A streamed request gets Ollama's NDJSON lines (message pieces, then a line with
// "done": true); a request with "stream": false gets one object with the joined content.
// Once the turns are used up, /api/chat answers 500 {"error": "chat script has no more turns"}.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_ollama.hpp"
#include "fakes/fake_registry.hpp"
#include "models/download.hpp"

namespace {

using bv::Json;
using bv::fake::FakeOllama;
using bv::fake::Recorded;
using bv::fake::Reply;

struct Turn {
  std::vector<std::string> pieces;
  Json tool_calls;  // null when the turn has none
  std::chrono::milliseconds delay{0};
};

// Reads and checks the script; a fault is reported with its reason and ends the program.
std::vector<Turn> read_chat_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str());
  if (!script.is_array()) throw std::runtime_error("the chat script must be a JSON array of turns");
  std::vector<Turn> turns;
  for (const auto& t : script) {
    if (!t.is_object()) throw std::runtime_error("each turn must be an object");
    Turn turn;
    if (auto c = t.find("content"); c != t.end()) {
      if (c->is_string()) turn.pieces.push_back(c->get<std::string>());
      else if (c->is_array()) {
        for (const auto& p : *c) {
          if (!p.is_string()) throw std::runtime_error("\"content\" pieces must be texts");
          turn.pieces.push_back(p.get<std::string>());
        }
      } else {
        throw std::runtime_error("\"content\" must be a text or a list of texts");
      }
    }
    if (auto c = t.find("tool_calls"); c != t.end()) {
      if (!c->is_array()) throw std::runtime_error("\"tool_calls\" must be a list");
      turn.tool_calls = *c;
    }
    if (auto d = t.find("delay_ms"); d != t.end()) {
      if (!d->is_number_unsigned()) throw std::runtime_error("\"delay_ms\" must be a whole number");
      turn.delay = std::chrono::milliseconds(d->get<std::uint64_t>());
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

Json chat_line(const std::string& model, Json message, bool done) {
  Json line = Json::object();
  line["model"] = model;
  line["created_at"] = "2026-12-01T10:00:00.000000000Z";
  line["message"] = std::move(message);
  if (done) line["done_reason"] = "stop";
  line["done"] = done;
  if (done) {
    line["total_duration"] = 1000000;
    line["load_duration"] = 100000;
    line["prompt_eval_count"] = 10;
    line["prompt_eval_duration"] = 100000;
    line["eval_count"] = 10;
    line["eval_duration"] = 100000;
  }
  return line;
}

Json assistant(const std::string& content, const Json& tool_calls = nullptr) {
  Json m = Json::object();
  m["role"] = "assistant";
  m["content"] = content;
  if (!tool_calls.is_null()) m["tool_calls"] = tool_calls;
  return m;
}

Reply play(const Turn& turn, const Recorded& request) {
  Json body = Json::parse(request.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  const bool stream = !body.is_object() || body.value("stream", true);
  if (!stream) {
    std::string content;
    for (const auto& p : turn.pieces) content += p;
    return Reply::json(chat_line(model, assistant(content, turn.tool_calls), true));
  }
  Reply reply = Reply::stream();
  auto send = [&](const Json& line) {
    if (turn.delay.count() > 0) reply.pause(turn.delay);
    reply.chunk(FakeOllama::line(line));
  };
  for (const auto& p : turn.pieces) send(chat_line(model, assistant(p), false));
  if (!turn.tool_calls.is_null()) send(chat_line(model, assistant("", turn.tool_calls), false));
  send(chat_line(model, assistant(""), true));
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  using bv::fake::FakeRegistry;
  int port = 11434;
  int registry_port = -1;
  std::vector<std::pair<std::string, std::string>> models;
  std::vector<std::pair<std::string, std::string>> updates;
  std::set<std::string> stalled;
  std::string chat_script;
  auto split = [](const std::string& s) {
    auto eq = s.find('=');
    return eq == std::string::npos ? std::make_pair(s, std::string()) : std::make_pair(s.substr(0, eq), s.substr(eq + 1));
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") port = std::atoi(value.c_str());
    else if (key == "--registry-port") registry_port = std::atoi(value.c_str());
    else if (key == "--model") models.push_back(split(value));
    else if (key == "--update") updates.push_back(split(value));
    else if (key == "--stall-pull") stalled.insert(value);
    else if (key == "--chat-script") chat_script = value;
    else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }
  std::vector<Turn> turns;
  if (!chat_script.empty()) {
    try {
      turns = read_chat_script(chat_script);
    } catch (const std::exception& e) {
      std::cerr << "bad chat script: " << e.what() << "\n";
      return 2;
    }
  }
  FakeOllama ollama(port);
  for (const auto& [name, digest] : models) ollama.add_model(name, digest);
  ollama.on("POST", "/api/pull", [&](const bv::fake::Recorded& r) {
    std::string name = r.json().value("name", "");
    if (stalled.count(name)) {
      return Reply::stream().chunk(FakeOllama::line({{"status", "pulling manifest"}})).stall();
    }
    return ollama.pull_success(name);
  });
  if (!chat_script.empty()) {
    auto next = std::make_shared<std::size_t>(0);
    auto mu = std::make_shared<std::mutex>();
    ollama.on("POST", "/api/chat", [&turns, next, mu](const Recorded& r) {
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(*mu);
        index = (*next)++;
      }
      if (index >= turns.size()) return Reply::json({{"error", "chat script has no more turns"}}, 500);
      return play(turns[index], r);
    });
  }
  std::cout << "ollama " << ollama.base_url() << std::endl;

  std::unique_ptr<FakeRegistry> registry;
  if (registry_port >= 0) {
    registry = std::make_unique<FakeRegistry>(registry_port);
    for (const auto& [name, digest] : updates) {
      if (auto ref = bv::model::registry_reference(name)) registry->set_digest(ref->repository, ref->tag, digest);
    }
    std::cout << "registry " << registry->base_url() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
