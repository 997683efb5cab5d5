#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json.hpp"

// The agent's action catalogue and the function-tool definitions made from it.
namespace bv::model {

struct ActionRow {
  std::string_view name;
  std::string_view description;
  json_reader::Value properties;  // parameter name -> JSON-Schema fragment
  std::vector<std::string_view> required;
};

// Every action's row, in offering order, built anew on each call.
std::vector<ActionRow> action_catalogue();

// One tool definition (keys in byte order) of a row.
Json tool_definition(const ActionRow& row);

// The definitions of the rows the predicate keeps, in catalogue order.
Json action_definitions(const std::function<bool(const ActionRow&)>& keep);

struct AgentTools {
  Json definitions;                 // JSON array
  std::vector<std::string> names;  // the offered action names, same order
};

// The agent's offering: never "finish"; without a workspace only the actions that need
// none.
AgentTools agent_tools(bool has_workspace);

// Every definition, "finish" included.
Json action_tools();

// Makes tool-offering chats send this catalogue.
void install_action_tools();

}  // namespace bv::model
