/*
 * Builds the JSON an approval card displays and the script text an approval is bound to. For
 * edits, the store overload of shown_action loads the task's runtime and hands it to the other
 * overload, which places the output of changeset_files in the payload. For commands, card_scripts
 * collects script text for display, while scripts_encoding joins the uncut text that
 * command_scripts returns for each command.
 */
#include "engine/approval_view.hpp"

#include "changes/diff.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "engineering/store.hpp"
#include "exec/permissions.hpp"

namespace bv::scheduler {

Json changeset_files(const changeset::ChangeSet& changes) {
  // Keeps a missing file (nullopt) distinct from an empty one (""), as the isNew and isDelete
  // flags below also do.
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  Json files = Json::array();
  for (const auto& c : changes.changes) {
    Json f = Json::object();
    f["path"] = c.path;
    f["diff"] = diff::unified(c.path, view(c.before), view(c.after));
    f["added"] = c.added_lines;
    f["removed"] = c.removed_lines;
    f["isNew"] = !c.before.has_value();
    f["isDelete"] = !c.after.has_value();
    files.push_back(std::move(f));
  }
  return files;
}

Json card_scripts(const std::string& workspace, const std::vector<ShownCommand>& commands,
                  const std::vector<std::string>& lines) {
  Json out = Json::array();
  // Commands and lines pair up by index, so entries beyond the shorter list are left out.
  for (std::size_t i = 0; i < commands.size() && i < lines.size(); ++i) {
    const auto& [program, args] = commands[i];
    const auto detail = permissions::script_detail(workspace, program, args);
    if (!detail) continue;
    Json item = Json::object();
    item["command"] = lines[i];
    item["script"] = detail->text;
    item["hiddenChars"] = detail->hidden_chars;
    out.push_back(std::move(item));
  }
  return out;
}

bool scripts_shown_exactly(const Json& scripts) {
  for (const auto& item : scripts) {
    const std::string text = item.value("script", std::string());
    // Text that redaction would alter cannot be shown verbatim, so one such script fails the whole
    // list.
    if (redact::redact(text) != text) return false;
  }
  return true;
}

std::string command_scripts(const std::string& workspace, const ShownCommand& command) {
  const auto whole = permissions::script_detail(workspace, command.first, command.second, std::string::npos);
  // The length prefix keeps joined entries unambiguous: a script "ab" gives "2:ab", and "-;"
  // cannot be taken for a length, so a command without a script still holds its place.
  if (!whole) return "-;";
  return std::to_string(whole->text.size()) + ":" + whole->text;
}

std::string scripts_encoding(const std::string& workspace, const std::vector<ShownCommand>& commands) {
  std::string encoded;
  for (const auto& command : commands) encoded += command_scripts(workspace, command);
  return encoded;
}

Json shown_action(const PendingAction& action, const std::optional<TaskRuntime>& runtime) {
  Json shown = action.to_json();
  // Only the runtime that names the action applies it on approval, so only its change
  // set is what the card stands for.
  if (action.kind != "changeset" || action.status != "pending" || !runtime ||
      runtime->pending_action_id != action.id || !runtime->pending_changeset)
    return shown;
  // Setting "files" by key needs an object; a payload of another type is replaced in this copy.
  if (!shown["payload"].is_object()) shown["payload"] = Json::object();
  shown["payload"]["files"] = changeset_files(*runtime->pending_changeset);
  return shown;
}

Json shown_action(engineering::EngineeringStore& store, const PendingAction& action) {
  std::optional<TaskRuntime> runtime;
  if (action.kind == "changeset" && action.task_id) {
    try {
      runtime = TaskRuntime::from_json(store.runtime(*action.task_id));
    } catch (const std::exception&) {
      // A damaged runtime applies nothing on approval either.
    }
  }
  return shown_action(action, runtime);
}

}  // namespace bv::scheduler
