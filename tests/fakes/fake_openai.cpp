/*
 * Serves a model listing and a chat completion from data_ and content_, which tests set and
 * data_mu_ guards. The static reply builders touch neither field, so a test can also queue their
 * results to script errors or other contents.
 */
#include "fakes/fake_openai.hpp"

namespace bv::fake {

FakeOpenAi::FakeOpenAi(int port) : ScriptedServer(port) {
  on("GET", kModels, [this](const Recorded&) {
    std::lock_guard<std::mutex> lock(data_mu_);
    Json body = Json::object();
    body["object"] = "list";
    body["data"] = data_;
    return Reply::json(body);
  });
  on("POST", kChat, [this](const Recorded&) {
    std::lock_guard<std::mutex> lock(data_mu_);
    // The request body is not looked at, so even malformed JSON gets the standing answer.
    return chat_reply(content_);
  });
}

void FakeOpenAi::set_data(Json data) {
  std::lock_guard<std::mutex> lock(data_mu_);
  data_ = std::move(data);
}

void FakeOpenAi::set_model_ids(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
  // set_data() takes the lock, so the array is built without it and swapped in whole, replacing
  // the earlier listing.
  set_data(std::move(data));
}

void FakeOpenAi::set_content(std::string content) {
  std::lock_guard<std::mutex> lock(data_mu_);
  content_ = std::move(content);
}

// Content is Json rather than a string, so a test can also send null or an array of parts.
Reply FakeOpenAi::chat_reply(const Json& content, int status) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = "stop";
  Json body = Json::object();
  body["id"] = "chatcmpl-1";
  body["object"] = "chat.completion";
  body["choices"] = Json::array({choice});
  return Reply::json(body, status);
}

Reply FakeOpenAi::error_reply(int status, const Json& error) {
  Json body = Json::object();
  body["error"] = error;
  return Reply::json(body, status);
}

}  // namespace bv::fake
