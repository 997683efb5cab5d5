/*
 * Turns the model's reply text into a WorkerOutput or refuses it with an Error.
 * parse_worker_output extracts the JSON object and walks its members in a fixed order: texts, file
 * requests, edits, commands, memory notes. An edit goes through normalized_edit, which renames
 * alias keys, settles the operation and hands the result to the changeset reader. A bad edit or
 * command refuses the whole reply, while a bad memory note or a file request that is not a string
 * is dropped.
 */
#include "engine/worker_output.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "models/provider.hpp"

namespace bv::scheduler {
namespace {

// A missing member and one of the wrong type both give an empty string, so neither refuses the
// reply.
std::string trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

// The elements of `key`; anything but an array counts as none.
const Json& elements(const Json& obj, const char* key) {
  // Static because a reference is returned: the empty array has to outlive the call. The other
  // result points into `obj`.
  static const Json empty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return empty;
  return *it;
}

// " ././src/a.cpp " becomes "src/a.cpp"; a leading "../" stays as written.
std::string requested_path(std::string_view raw) {
  std::string_view p = text::trim(raw);
  while (p.substr(0, 2) == "./") p.remove_prefix(2);
  return std::string(p);
}

// The match is exact against lower-case names, so the caller lowers the text first: "Edit" arrives
// as "edit" and becomes "replace".
std::string canonical_operation(const std::string& given) {
  static const std::pair<const char*, const char*> names[] = {
      {"create", "create"},       {"new", "create"},
      {"write", "create"},        {"new_file", "create"},
      {"create_file", "create"},  {"propose_create", "create"},
      {"replace", "replace"},     {"edit", "replace"},
      {"str_replace", "replace"}, {"replace_text", "replace"},
      {"propose_replace", "replace"},
      {"replace_range", "replace_range"},
      {"replace_lines", "replace_range"},
      {"insert_after_symbol", "insert_after_symbol"},
      {"insert_before_symbol", "insert_before_symbol"},
      {"delete", "delete"},       {"remove", "delete"},
      {"remove_file", "delete"},
  };
  for (const auto& [from, to] : names)
    if (given == from) return to;
  if (given == "diff" || given == "patch" || given == "apply_patch")
    throw Error("Unified patches are not accepted; use replace with exact old_text");
  throw Error("Unknown edit operation '" + given + "'");
}

changeset::EditOp normalized_edit(const Json& element) {
  if (!element.is_object()) throw Error("Each edit must be an object");
  Json edit = element;
  static const std::pair<const char*, const char*> aliases[] = {
      {"oldText", "old_text"},         {"newText", "new_text"}, {"startLine", "start_line"},
      {"endLine", "end_line"},         {"expectedHash", "expected_hash"}, {"file", "path"},
      {"filePath", "path"},            {"text", "content"},
  };
  for (const auto& [alias, canonical] : aliases) {
    auto it = edit.find(alias);
    if (it == edit.end()) continue;
    // Moved out before the erase, which invalidates `it`. A canonical key already present wins and
    // the alias value is discarded; with both `file` and `filePath`, the earlier row, `file`,
    // wins.
    Json value = std::move(*it);
    edit.erase(alias);
    if (!edit.contains(canonical)) edit[canonical] = std::move(value);
  }
  std::optional<std::string> given;
  // The first of these keys that is present decides and ends the search, even when its value is
  // not a string; `given` then stays empty and the fields decide.
  for (const char* key : {"operation", "type", "action", "op"}) {
    auto it = edit.find(key);
    if (it == edit.end()) continue;
    if (it->is_string()) given = text::ascii_lower(it->get<std::string>());
    edit.erase(key);
    break;
  }
  std::string operation;
  // Without a stated operation `old_text` is tested first, so an edit with both `old_text` and
  // `content` is a replace. Range, insert and delete edits have to name their operation.
  if (given) {
    operation = canonical_operation(*given);
  } else if (edit.contains("old_text")) {
    operation = "replace";
  } else if (edit.contains("content")) {
    operation = "create";
  } else {
    throw Error("Unknown edit operation ''");
  }
  edit["operation"] = operation;
  try {
    return changeset::read_edit_op(edit);
  } catch (const Error& e) {
    throw Error("Invalid " + operation + " edit: " + e.what());
  }
}

}  // namespace

WorkerOutput parse_worker_output(std::string_view reply) {
  const Json object = provider::extract_json_object(reply);
  WorkerOutput out;
  out.summary = trimmed_text(object, "summary");
  out.hypothesis = trimmed_text(object, "hypothesis");
  // Entries under both spellings are joined, camelCase first, and that order decides which ones
  // survive the cut below.
  for (const char* key : {"requestFiles", "request_files"})
    for (const auto& e : elements(object, key))
      if (e.is_string()) out.requested_files.push_back(requested_path(e.get<std::string>()));
  for (const auto& e : elements(object, "edits")) out.edits.push_back(normalized_edit(e));
  for (const auto& e : elements(object, "commands")) {
    WorkerCommand command;
    try {
      command = WorkerCommand::from_json(e);
    } catch (const Error& err) {
      throw Error(std::string("Invalid command: ") + err.what());
    }
    // A command with a blank program is skipped, not refused, so it neither uses up the limit nor
    // counts as an answer in the last check.
    if (text::trim(command.program).empty()) continue;
    out.commands.push_back(std::move(command));
  }
  for (const char* key : {"memoryUpdates", "memory_updates"})
    for (const auto& e : elements(object, key)) {
      try {
        out.memory_updates.push_back(MemoryUpdate::from_json(e));
      } catch (const std::exception&) {
        // a note that does not decode is left out, the reply stands
      }
    }
  // Bounds apply after every element was read, so a bad element past them still refuses.
  if (out.requested_files.size() > kMaxRequestedFiles) out.requested_files.resize(kMaxRequestedFiles);
  if (out.commands.size() > kMaxWorkerCommands) out.commands.resize(kMaxWorkerCommands);
  if (out.memory_updates.size() > kMaxMemoryUpdates) out.memory_updates.resize(kMaxMemoryUpdates);
  // A summary, hypothesis or memory note alone is not enough: the reply must hold something to act
  // on.
  if (out.edits.empty() && out.requested_files.empty() && out.commands.empty())
    throw Error("The worker returned no edits, file requests or commands.");
  return out;
}

}  // namespace bv::scheduler
