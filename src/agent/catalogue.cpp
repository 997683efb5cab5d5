/*
 * Describes the agent's actions as rows of name, description and parameter schema, and turns those
 * rows into function-tool definitions. The rows are the single source: both the agent's offering
 * and the full list are made by filtering them, so a changed row shows up in both. Filtering keeps
 * the rows' order. Nothing is cached; each request builds the rows anew.
 */
#include "agent/catalogue.hpp"

#include <algorithm>
#include <array>

#include "models/model.hpp"

namespace bv::model {

namespace {

using json_reader::Value;

// The small helpers from here to props build JSON-Schema fragments, so that the rows below stay
// readable.
Value type_of(const char* type) { return Value{{"type", type}}; }
Value str() { return type_of("string"); }
Value string_array() { return Value{{"type", "array"}, {"items", str()}}; }
Value described(const char* description) { return Value{{"type", "string"}, {"description", description}}; }
// For example, one_of({"up", "down"}) gives {"type": "string", "enum": ["up", "down"]}.
Value one_of(std::initializer_list<const char*> values) {
  Value e = Value::array();
  for (const char* v : values) e.push_back(v);
  return Value{{"type", "string"}, {"enum", std::move(e)}};
}
// Starts from an explicit object, so even an empty list would give {} and not null. A name given
// twice keeps the later schema.
Value props(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value p = Value::object();
  for (const auto& [k, v] : entries) p[k] = v;
  return p;
}

// Actions that need a workspace and are not offered without one.
constexpr std::array<std::string_view, 12> kWorkspaceOnly = {
    "search_repo",     "read_file",      "list_dir",        "git_status", "git_diff",  "git_branch",
    "git_log",         "propose_replace", "propose_create", "propose_command", "view_image", "vercel_preview"};

}  // namespace

// The names and descriptions are views of string literals, so a row stays valid however long it is
// kept. A parameter listed in the properties but not among the required names is optional, as
// "answer" is for the proposals.
std::vector<ActionRow> action_catalogue() {
  std::vector<ActionRow> rows;
  // Matches the number of rows pushed below, which avoids regrowing the vector. A row more would
  // still work.
  rows.reserve(26);
  rows.push_back({"search_repo", "Search workspace text and return bounded file:line snippets; use before guessing paths",
                  props({{"query", str()}}), {"query"}});
  rows.push_back({"read_file", "Read a relative workspace file", props({{"path", str()}}), {"path"}});
  rows.push_back({"list_dir", "List a relative workspace directory", props({{"path", str()}}), {"path"}});
  // An action without parameters still gets an empty object, because tool_definition copies this
  // into "properties" as it is.
  rows.push_back({"git_status", "Read Git status without changing files", Value::object(), {}});
  rows.push_back({"git_diff", "Read unstaged Git diff without changing files", Value::object(), {}});
  rows.push_back({"git_branch", "Read the current Git branch without changing files", Value::object(), {}});
  rows.push_back({"git_log", "Read the five most recent Git commits without changing files", Value::object(), {}});
  rows.push_back({"propose_replace", "Preview an exact text replacement; user approval is required",
                  props({{"path", str()}, {"old_text", str()}, {"new_text", str()}, {"answer", str()}}),
                  {"path", "old_text", "new_text"}});
  rows.push_back({"propose_create", "Preview creation of a new relative workspace file; user approval is required",
                  props({{"path", str()}, {"content", str()}, {"answer", str()}}), {"path", "content"}});
  rows.push_back({"propose_command", "Propose a workspace command; user approval is required before execution",
                  props({{"program", str()}, {"args", string_array()}, {"answer", str()}}), {"program", "args"}});
  rows.push_back(
      {"generate_image",
       "Create an image locally from a description (Z-Image Turbo on this computer). Use when the user asks to "
       "create, draw, design or illustrate an image, logo, icon, wallpaper, illustration or mockup",
       props({{"prompt", described("What to draw, in the user's words with all their details")},
              {"aspect", one_of({"square", "landscape", "portrait", "wide", "tall"})},
              {"answer", str()}}),
       {"prompt"}});
  rows.push_back({"view_image",
                  "Read an image file in the workspace (screenshot, photo of text, UI design, diagram) with a local "
                  "vision model; returns its text and details",
                  props({{"path", str()}, {"question", described("What to look for in the image")}}), {"path"}});
  {
    // Built apart from the row because it needs more than string_array gives. Equal minimum and
    // maximum ask for exactly three choices, and the minimum length rules out empty ones.
    Value choices = string_array();
    choices["minItems"] = 3;
    choices["maxItems"] = 3;
    choices["items"]["minLength"] = 1;
    rows.push_back({"ask_user",
                    "Pause this task and ask the user a blocking question. Offer exactly three concise choices; the "
                    "UI also provides a fourth custom response field. Use this instead of ending the task when the "
                    "user's decision is needed.",
                    props({{"question", str()}, {"choices", std::move(choices)}}), {"question", "choices"}});
  }
  rows.push_back({"vercel_preview",
                  "Prepare a Vercel PREVIEW deployment of the current workspace (never production). Shows the user "
                  "the exact file list; nothing is uploaded until they approve",
                  props({{"answer", str()}}), {}});
  // Freshness is optional; when it is given, the schema allows just the four codes named in the
  // description.
  rows.push_back({"web_search",
                  "Search the web for current information (docs, versions, news, prices); returns titles, URLs and "
                  "snippets. Set freshness to pd for the last 24 hours, pw for the last 7 days, pm for the last 31 "
                  "days or py for the last year when recency matters.",
                  props({{"query", str()}, {"freshness", one_of({"pd", "pw", "pm", "py"})}}), {"query"}});
  rows.push_back({"web_fetch", "Read a public web page (or a local dev server) and return its text and links",
                  props({{"url", str()}}), {"url"}});
  rows.push_back({"site_audit",
                  "Audit a website: performance, SEO, accessibility, security headers and best practices, with "
                  "scores and prioritized fixes",
                  props({{"url", str()}}), {"url"}});
  // Only the body is required, since memory_action makes a title from the body when the title is
  // blank.
  rows.push_back({"memory_save", "Save a fact, decision or preference to persistent memory (kept between sessions)",
                  props({{"title", str()}, {"body", str()}}), {"body"}});
  rows.push_back({"memory_search", "Search persistent memory saved in earlier sessions", props({{"query", str()}}),
                  {"query"}});
  rows.push_back({"browser_open",
                  "Open a web address in the built-in browser panel the user sees (e.g. http://localhost:5173 or "
                  "docs); returns the page text and element refs",
                  props({{"url", str()}}), {"url"}});
  rows.push_back({"browser_read", "Read the current browser page again: visible text and interactive elements with refs",
                  Value::object(), {}});
  rows.push_back({"browser_click", "Click an element in the browser page by ref (e3), CSS selector or visible text",
                  props({{"target", str()}}), {"target"}});
  rows.push_back({"browser_type",
                  "Type text into a field in the browser page (by ref, selector or label); submit=true presses "
                  "Enter. Never passwords or payment data",
                  props({{"target", str()}, {"text", str()}, {"submit", type_of("boolean")}}), {"target", "text"}});
  rows.push_back({"browser_scroll", "Scroll the browser page: up, down, top or bottom",
                  props({{"direction", one_of({"up", "down", "top", "bottom"})}}), {"direction"}});
  rows.push_back({"browser_screenshot", "Save a screenshot of the browser panel and show it to the user", Value::object(), {}});
  // Part of the full list from action_tools, but left out of what agent_tools offers.
  rows.push_back({"finish", "Finish with an answer supported by observed tool results", props({{"answer", str()}}),
                  {"answer"}});
  return rows;
}

// Wraps a row as {"type": "function", "function": {name, description, parameters}}, where
// parameters is an object schema. "required" is written even when the row requires nothing, as an
// empty array.
Json tool_definition(const ActionRow& row) {
  Value required = Value::array();
  // Each view is copied into a string, so the definition does not depend on the row after this
  // call.
  for (auto name : row.required) required.push_back(std::string(name));
  Value parameters = Value::object();
  parameters["type"] = "object";
  parameters["properties"] = row.properties;
  parameters["required"] = std::move(required);
  Value function = Value::object();
  function["name"] = std::string(row.name);
  function["description"] = std::string(row.description);
  function["parameters"] = std::move(parameters);
  Value tool = Value::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return Json(tool);  // the sorted map's order carries over
}

Json action_definitions(const std::function<bool(const ActionRow&)>& keep) {
  Json out = Json::array();
  for (const auto& row : action_catalogue())
    if (keep(row)) out.push_back(tool_definition(row));
  return out;
}

// With a workspace this keeps 25 of the 26 rows, all but "finish". Without one the 12 names in
// kWorkspaceOnly go as well, which leaves 13.
AgentTools agent_tools(bool has_workspace) {
  AgentTools tools;
  tools.definitions = action_definitions([has_workspace](const ActionRow& row) {
    if (row.name == "finish") return false;
    if (has_workspace) return true;
    // The match is on the exact name. A new action that needs a workspace must also be added to
    // kWorkspaceOnly, or it is offered to runs that have none.
    return std::find(kWorkspaceOnly.begin(), kWorkspaceOnly.end(), row.name) == kWorkspaceOnly.end();
  });
  // The names are read back from the finished definitions, so they keep the same order, and only
  // those that action_names also lists are taken.
  const auto& known = action_names();
  for (const auto& def : tools.definitions) {
    // Lookups go through find and type checks, so an entry of another shape is skipped instead of
    // throwing.
    auto it = def.find("function");
    if (it == def.end() || !it->is_object()) continue;
    auto name = it->find("name");
    if (name == it->end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (std::find(known.begin(), known.end(), text) != known.end()) tools.names.push_back(text);
  }
  return tools;
}

Json action_tools() {
  return action_definitions([](const ActionRow&) { return true; });
}

// Registers a function, not a finished list, so the definitions are built when it is called. It
// captures nothing and so has no lifetime to look after.
void install_action_tools() { set_tool_definitions([] { return action_tools(); }); }

}  // namespace bv::model
