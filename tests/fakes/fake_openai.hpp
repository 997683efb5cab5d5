#pragma once
// An OpenAI-compatible endpoint on 127.0.0.1: GET /v1/models and POST
// /v1/chat/completions. Standing answers model a healthy server; tests script a
// sequence of answers with queue() and read the exact request bytes afterwards.
#include <mutex>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace bv::fake {

class FakeOpenAi : public ScriptedServer {
public:
  static constexpr const char* kModels = "/v1/models";
  static constexpr const char* kChat = "/v1/chat/completions";

  explicit FakeOpenAi(int port = 0);
  // Stops before the data below goes (see ~ScriptedServer).
  ~FakeOpenAi() override { stop(); }

  // The listing body's "data" array, sent as it is.
  void set_data(Json data);
  void set_model_ids(const std::vector<std::string>& ids);
  // The content of the standing chat answer.
  void set_content(std::string content);

  // {"choices":[{"index":0,"message":{"role":"assistant","content":<content>}}]}
  static Reply chat_reply(const Json& content, int status = 200);
  // {"error": <error>} with the status.
  static Reply error_reply(int status, const Json& error);

  std::vector<Recorded> chat_requests() const { return requests("POST", kChat); }
  std::vector<Recorded> model_requests() const { return requests("GET", kModels); }

private:
  mutable std::mutex data_mu_;
  Json data_ = Json::array();
  std::string content_ = "{\"ok\":true}";
};

}  // namespace bv::fake
