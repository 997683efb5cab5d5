// A stand-alone fake local model server (and optionally a fake registry) for the
// end-to-end harness: bv_fake_model_server [--port N] [--registry-port N]
//   [--model NAME[=DIGEST]]... [--stall-pull NAME]... [--update NAME=DIGEST]...
// Prints "ollama <url>" and "registry <url>" lines, then serves until stdin closes.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_ollama.hpp"
#include "fakes/fake_registry.hpp"
#include "models/download.hpp"

int main(int argc, char** argv) {
  using bv::fake::FakeOllama;
  using bv::fake::FakeRegistry;
  using bv::fake::Reply;
  int port = 11434;
  int registry_port = -1;
  std::vector<std::pair<std::string, std::string>> models;
  std::vector<std::pair<std::string, std::string>> updates;
  std::set<std::string> stalled;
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
    else {
      std::cerr << "unknown option " << key << "\n";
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
