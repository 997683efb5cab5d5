/*
 * Turns task records into the JSON the interface receives, and sends progress events in that same
 * form. Delivery never decides a task's outcome, because progress returns quietly on an absent
 * channel and catches whatever a send throws.
 */
#include "agent/task.hpp"

#include "core/log.hpp"

namespace bv::agent {

Json ToolEvent::to_json() const {
  Json j = Json::object();
  j["action"] = action;
  j["path"] = path;
  j["result"] = result;
  return j;
}

void progress(const ipc::ChannelPtr& channel, std::string_view action, std::string_view path,
              std::string_view result) {
  // A null channel is accepted, so callers without a listener need no test of their own.
  if (!channel || channel->gone()) return;
  try {
    channel->send(ToolEvent{std::string(action), std::string(path), std::string(result)}.to_json());
  } catch (...) {
    // Progress is a courtesy: the task goes on without it.
    log::ignored_failure("sending a tool progress event");
  }
}

Json UserQuestion::to_json() const {
  Json j = Json::object();
  j["question"] = question;
  j["choices"] = choices;
  return j;
}

Json ImageRequest::to_json() const {
  Json j = Json::object();
  j["prompt"] = prompt;
  j["aspect"] = aspect;
  return j;
}

Json TaskResult::to_json() const {
  Json j = Json::object();
  j["answer"] = answer;
  // Created as an array up front, so a task without events yields an empty list rather than null.
  j["events"] = Json::array();
  for (const auto& e : events) j["events"].push_back(e.to_json());
  j["proposal"] = or_null(proposal);
  j["commandProposal"] = or_null(command_proposal);
  j["deployProposal"] = or_null(deploy_proposal);
  j["report"] = or_null(report);
  j["userQuestion"] = user_question ? user_question->to_json() : Json(nullptr);
  j["imageRequest"] = image_request ? image_request->to_json() : Json(nullptr);
  return j;
}

}  // namespace bv::agent
