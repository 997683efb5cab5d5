#pragma once
// The records a task hands to the interface: progress events while it works and its
// final result. Built on the backend only and only serialised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

namespace bv::agent {

struct ToolEvent {
  std::string action;  // a phase word or the name of the tool that ran
  std::string path;    // the step's argument; may be empty
  std::string result;  // a label, a streamed piece or a short outcome; may be empty
  Json to_json() const;
};

// Sends one event on a progress channel; a failed delivery is ignored.
void progress(const ipc::ChannelPtr& channel, std::string_view action, std::string_view path,
              std::string_view result);

struct UserQuestion {
  std::string question;
  std::vector<std::string> choices;
  Json to_json() const;
};

struct ImageRequest {
  std::string prompt;
  std::string aspect;
  Json to_json() const;
};

// Every key is written; an absent optional value is null. The proposals are the
// records of their own modules, carried here as their JSON form.
struct TaskResult {
  std::string answer;
  std::vector<ToolEvent> events;
  std::optional<Json> proposal;
  std::optional<Json> command_proposal;
  std::optional<Json> deploy_proposal;
  std::optional<std::string> report;
  std::optional<UserQuestion> user_question;
  std::optional<ImageRequest> image_request;
  Json to_json() const;
};

}  // namespace bv::agent
