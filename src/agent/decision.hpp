#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// The agent's decision reply format: reading it out of a model reply and checking it.
namespace bv::agent {

struct Decision {
  std::string action;
  Json path = nullptr;  // any JSON value, held unchanged
  std::string answer;
  std::string old_text;
  std::string new_text;
  std::string content;
  std::string program;
  std::vector<std::string> args;
  std::string query;
  std::optional<std::string> freshness;
  std::string url;
  std::string target;
  std::string text;
  bool submit = false;
  std::string direction;
  std::string title;
  std::string body;
  std::string question;
  std::vector<std::string> choices;
  std::string prompt;
  std::string aspect;
};

// Reads a decision from the model's text or a tool call's decision JSON. Throws
// bv::Error with the sentence of the failing step.
Decision parse_decision(std::string_view text);

// The decision unchanged when its action is known and complete enough to run;
// otherwise throws bv::Error("Model returned an incomplete or unsupported action").
Decision validate_decision(Decision decision);

// A "finish" decision answering with the trimmed text.
Decision plain_answer(std::string_view text);

// Extra instructions for requests about the weather or about cooking; nothing when
// none of the topic's words occurs in the lower-cased text.
std::optional<std::string_view> weather_brief(std::string_view text);
std::optional<std::string_view> culinary_brief(std::string_view text);

}  // namespace bv::agent
