#pragma once
// A local model server on 127.0.0.1 speaking the Ollama wire format. Its standing
// answers model a healthy server; tests override any route with queue() or on().
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace bv::fake {

class FakeOllama : public ScriptedServer {
public:
  explicit FakeOllama(int port = 0);
  // Stops before the data below goes (see ~ScriptedServer).
  ~FakeOllama() override { stop(); }

  // GET /api/tags lists these objects as they are ({"name","size","modified_at","digest"}).
  void set_models(Json models);
  void add_model(const std::string& name, const std::string& digest = {});
  Json models() const;
  // Listing rows in the server's own shape: "model", a nanosecond time with a zone, a
  // bare-hex digest and "details" with "parameter_size". A remote row (a "-cloud" model)
  // also carries "remote_model" and "remote_host".
  static Json listed(const std::string& name, const std::string& parameter_size,
                     std::uint64_t size = 4683087522ULL);
  static Json listed_remote(const std::string& name, const std::string& remote_model,
                            const std::string& parameter_size);
  // POST /api/show answers these capabilities for the name; a name without them is
  // answered 404 {"error":"model '<name>' not found"}.
  void set_capabilities(const std::string& name, std::vector<std::string> capabilities);
  // GET /api/ps lists these objects.
  void set_loaded(Json models);
  // POST /api/chat answers {"message":{"role":"assistant","content":<content>}}.
  void set_chat_content(std::string content);

  // One progress line with its line feed.
  static std::string line(const Json& value);
  // A typical download: manifest, two progress lines, success; the model is then listed.
  Reply pull_success(const std::string& name);

private:
  mutable std::mutex data_mu_;
  Json models_ = Json::array();
  Json loaded_ = Json::array();
  std::string chat_content_ = "OK";
  std::map<std::string, std::vector<std::string>> capabilities_;
};

}  // namespace bv::fake
