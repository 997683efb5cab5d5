#pragma once
// The agent's decision: the one action a model step chose, with its arguments, read out of
// the model's reply or a tool call and checked before anything runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::agent {

// One action and its arguments. A single record serves every action: each action reads
// the members listed for it below, and the others keep their empty defaults. Nothing here
// is trusted yet; validate_decision checks what the action needs.
struct Decision {
  std::string action;  // the action's name in the catalogue
  // read_file, list_dir, view_image, propose_replace, propose_create: any JSON value, held
  // unchanged so that the check can refuse what is not a path.
  Json path = nullptr;
  std::string answer;    // finish: the reply; propose_replace, propose_create: a note for the user
  std::string old_text;  // propose_replace: the exact text to replace
  std::string new_text;  // propose_replace: its replacement
  std::string content;   // propose_create: the new file's text
  std::string program;   // propose_command: the program, run without a shell
  std::vector<std::string> args;         // propose_command: its arguments
  std::string query;                     // search_repo, web_search, memory_search
  std::optional<std::string> freshness;  // web_search: "pd", "pw", "pm" or "py"; none for any age
  std::string url;                       // web_fetch, site_audit, browser_open
  std::string target;  // browser_click, browser_type: the element, by ref, selector, text or label
  std::string text;    // browser_type: what is typed
  bool submit = false;   // browser_type: whether Enter is pressed after it
  std::string direction;  // browser_scroll: "up", "down", "top" or "bottom"
  std::string title;      // memory_save, optional
  std::string body;       // memory_save: the note
  std::string question;   // ask_user; view_image: what to look for
  std::vector<std::string> choices;  // ask_user: the answers offered
  std::string prompt;                // generate_image: the picture described
  std::string aspect;                // generate_image: "square", "landscape", "portrait", "wide" or "tall"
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
