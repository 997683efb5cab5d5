/*
 * Answers the tags, ps, show, generate, chat and pull routes of a local Ollama server from data
 * that tests set. The constructor registers a handler for each route, and the setters replace the
 * fields those handlers read. Handlers run on server threads while tests call the setters from
 * their own, so data_mu_ guards the fields on both sides. A pull feeds back into the listing: a
 * model pulled over HTTP shows up in the next /api/tags answer.
 */
#include "fakes/fake_ollama.hpp"

namespace bv::fake {

FakeOllama::FakeOllama(int port) : ScriptedServer(port) {
  on("GET", "/api/tags", [this](const Recorded&) {
    Json body = Json::object();
    // models() locks data_mu_ itself; taking the lock here too would deadlock, as std::mutex is
    // not recursive.
    body["models"] = models();
    return Reply::json(body);
  });
  on("GET", "/api/ps", [this](const Recorded&) {
    std::lock_guard<std::mutex> lock(data_mu_);
    Json body = Json::object();
    body["models"] = loaded_;
    return Reply::json(body);
  });
  on("POST", "/api/generate", [](const Recorded& r) {
    Json body = Json::object();
    // A body that is not JSON makes json() throw, which the server reports as a 500; a missing
    // "model" is echoed as an empty string.
    body["model"] = r.json().value("model", "");
    body["done"] = true;
    return Reply::json(body);
  });
  on("POST", "/api/chat", [this](const Recorded& r) {
    std::lock_guard<std::mutex> lock(data_mu_);
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = chat_content_;
    Json body = Json::object();
    body["model"] = r.json().value("model", "");
    body["message"] = message;
    body["done"] = true;
    return Reply::json(body);
  });
  on("POST", "/api/show", [this](const Recorded& r) {
    const std::string name = r.json().value("model", "");
    std::lock_guard<std::mutex> lock(data_mu_);
    auto it = capabilities_.find(name);
    // Only set_capabilities() makes a name known here. A model that is merely listed through
    // add_model() still gets the 404.
    if (it == capabilities_.end()) return Reply::json({{"error", "model '" + name + "' not found"}}, 404);
    Json body = Json::object();
    body["modelfile"] = "FROM " + name;
    body["details"] = Json{{"format", "gguf"}, {"family", "llama"}};
    body["capabilities"] = it->second;
    body["modified_at"] = "2026-12-01T10:00:00.123456789+01:00";
    return Reply::json(body);
  });
  // Reads "name", not "model" as the other routes do. No lock is held, because pull_success()
  // takes it through add_model().
  on("POST", "/api/pull", [this](const Recorded& r) { return pull_success(r.json().value("name", "")); });
}

void FakeOllama::set_models(Json models) {
  std::lock_guard<std::mutex> lock(data_mu_);
  models_ = std::move(models);
}

void FakeOllama::add_model(const std::string& name, const std::string& digest) {
  std::lock_guard<std::mutex> lock(data_mu_);
  for (const auto& m : models_) {
    // The first entry wins: a repeated pull adds no second row, and a different digest for a
    // listed name is ignored.
    if (m.value("name", "") == name) return;
  }
  Json m = Json::object();
  m["name"] = name;
  m["size"] = 1900000000ULL;
  m["modified_at"] = "2026-12-01T10:00:00.000000000Z";
  m["digest"] = digest.empty() ? std::string(64, 'a') : digest;
  models_.push_back(std::move(m));
}

Json FakeOllama::listed(const std::string& name, const std::string& parameter_size, std::uint64_t size) {
  Json details = Json::object();
  details["parent_model"] = "";
  details["format"] = "gguf";
  details["family"] = "llama";
  details["families"] = Json::array({"llama"});
  details["parameter_size"] = parameter_size;
  details["quantization_level"] = "Q4_K_M";
  Json m = Json::object();
  m["name"] = name;
  m["model"] = name;
  m["modified_at"] = "2026-12-01T10:00:00.123456789+01:00";
  m["size"] = size;
  m["digest"] = std::string(64, 'b');
  m["details"] = std::move(details);
  return m;
}

Json FakeOllama::listed_remote(const std::string& name, const std::string& remote_model,
                               const std::string& parameter_size) {
  // Starts from a local row with the size fixed at 384, then adds the two fields that mark it as
  // remote.
  Json m = listed(name, parameter_size, 384);
  m["remote_model"] = remote_model;
  m["remote_host"] = "https://ollama.com:443";
  return m;
}

void FakeOllama::set_capabilities(const std::string& name, std::vector<std::string> capabilities) {
  std::lock_guard<std::mutex> lock(data_mu_);
  capabilities_[name] = std::move(capabilities);
}

Json FakeOllama::models() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return models_;
}

void FakeOllama::set_loaded(Json models) {
  std::lock_guard<std::mutex> lock(data_mu_);
  loaded_ = std::move(models);
}

void FakeOllama::set_chat_content(std::string content) {
  std::lock_guard<std::mutex> lock(data_mu_);
  chat_content_ = std::move(content);
}

std::string FakeOllama::line(const Json& value) { return value.dump() + "\n"; }

Reply FakeOllama::pull_success(const std::string& name) {
  // The model is listed as soon as the reply is built, before any byte is sent, so it stays listed
  // even if the client abandons the stream.
  add_model(name);
  return Reply::stream()
      .chunk(line({{"status", "pulling manifest"}}))
      .chunk(line({{"status", "pulling aaaa"}, {"digest", "sha256:aaaa"}, {"total", 1000}, {"completed", 500}}))
      .chunk(line({{"status", "pulling aaaa"}, {"digest", "sha256:aaaa"}, {"total", 1000}, {"completed", 1000}}))
      .chunk(line({{"status", "success"}}));
}

}  // namespace bv::fake
