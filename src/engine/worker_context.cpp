/*
 * Assembles the text a worker sees for one attempt at a task, within a token budget. build_context
 * first refreshes the index and loads or detects the project identity, then adds sections to a
 * ContextBuilder: the task and its past failures, files, related summaries, notes and conventions.
 * The file list is built in order of importance, because only its first entries are read, and the
 * paths added there are left out of the related summaries. The index is optional, and its errors
 * cost only the parts that depend on it. Database errors are not caught here.
 */
#include "engine/worker_context.hpp"

#include <algorithm>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/isolation.hpp"
#include "models/window.hpp"
#include "store/db.hpp"
#include "workspace/project_identity.hpp"
#include "workspace/project_memory.hpp"
#include "workspace/project_index.hpp"
#include "workspace/symbols.hpp"
#include "workspace/workspace.hpp"

namespace bv::scheduler {
namespace {

using context::Category;

constexpr std::size_t kContextObjectiveChars = 3000;
// At most 4 source files with 6 related paths each, so no more than 24 summaries are picked
// through this route.
constexpr std::size_t kRelatedFrom = 4;
constexpr std::size_t kRelatedKept = 6;
constexpr std::uint32_t kMemoryNotes = 6;
constexpr std::size_t kMemoryBodyChars = 600;
constexpr std::size_t kInstructionChars = 3000;

// Keeps the first position of a path, which matters because the callers cut their lists from the
// end.
void add_unique(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Stands in for the full text of a large file: a summary, then symbols as name@line, such as
// "parse@42". A path in runtime.requested_files is a focus file in build_context and skips this
// form, whatever its size.
std::string large_file_body(const std::string& path, const std::string& text) {
  const std::string language = symbols::language_for(path).value_or("text");
  const symbols::Extraction found = symbols::extract(language, text);
  std::vector<std::string> names;
  for (const auto& s : found.symbols) names.push_back(s.name + "@" + std::to_string(s.line));
  return symbols::summarize(path, language, text, found.symbols, found.imports) + "\n\nSYMBOLS: " +
         text::join(names, ", ") + "\n(Large file: request it explicitly with requestFiles to see full contents.)";
}

}  // namespace

// Tokens left for context after a reserve for the rest of the exchange. Setting 16000 with window
// 32768: usable 16000, reserve 4000, wanted 12000. Setting 1000 with window 8192: usable is raised
// to 4096, a quarter is only 1024, so the reserve is 1500 and 2596 remain. The result is then
// capped by the room beside the fixed tokens.
std::uint32_t context_budget(std::uint32_t setting, std::uint32_t window, std::uint64_t fixed_tokens) {
  const std::uint64_t usable = std::min<std::uint64_t>(std::max<std::uint32_t>(setting, 4096), window);
  const std::uint64_t reserve = std::max<std::uint64_t>(usable / 4, 1500);
  // Unsigned values, so the comparison comes first: a window of 1024 with a reserve of 1500 would
  // otherwise wrap to a huge number. It gives 0 here, and the next line raises that to 512.
  const std::uint64_t left = usable > reserve ? usable - reserve : 0;
  const std::uint64_t wanted = std::max<std::uint64_t>(left, 512);
  // The parameter does not hide the namespace `window` here, since a name before :: is looked up
  // only among namespaces, types and templates.
  const std::uint64_t limit = window::prompt_limit(window::context_size(window));
  const std::uint64_t room = limit > fixed_tokens ? limit - fixed_tokens : 0;
  // The cap comes after the floor of 512, so the result can be smaller, down to 0 when the fixed
  // tokens fill the limit.
  return static_cast<std::uint32_t>(std::min(wanted, room));
}

WorkerContext build_context(db::EngineDb& db, project_index::ProjectIndex* index,
                            const engineering::EngineeringObjective& objective,
                            const engineering::EngineeringTask& task, const TaskRuntime& runtime,
                            std::uint32_t context_window, const settings::EngineSettings& settings,
                            std::string_view system_prompt) {
  const std::string& ws = objective.workspace_path;
  if (index) {
    try {
      index->refresh(ws);
    } catch (const std::exception&) {
      // an older index still serves
    }
  }
  // An isolated objective reads and keeps its project's identity and notes under the
  // repository; its files come from the worktree.
  const std::string home = learning_workspace(db, objective);
  std::optional<brain::ProjectIdentity> identity =
      db.with([&](db::Connection& c) { return brain::load_identity(c, home); });
  // Detection runs only when nothing is stored under `home`. It looks at the files in `ws` but is
  // saved under `home`, so later tasks of the project load it from there.
  if (!identity) {
    brain::IndexSnapshot snapshot;
    if (index) {
      try {
        for (const auto& f : index->files(ws)) snapshot.files.push_back(f.relative_path);
      } catch (const std::exception&) {
        // An error halfway through the loop would leave a partial list, so detection gets none
        // instead. Languages are fetched separately and can still succeed.
        snapshot.files.clear();
      }
      try {
        snapshot.languages = index->language_counts(ws);
      } catch (const std::exception&) {
        snapshot.languages.clear();
      }
    }
    identity = brain::detect_identity(ws, snapshot);
    db.with([&](db::Connection& c) { brain::save_identity(c, home, *identity); });
  }

  WorkerContext out;
  // The system prompt, kReturnJson and the repair room are charged as fixed tokens, so the context
  // does not take the space they need.
  out.budget = context_budget(settings.context_budget_tokens, context_window,
                              window::request_tokens(system_prompt, kReturnJson, nullptr) +
                                  kRepairRoomBytes / window::kBytesPerToken);
  context::ContextBuilder builder(out.budget);
  builder.add(Category::Task, "Objective", std::string(utf8::take_chars(objective.request, kContextObjectiveChars)), 0, false);
  const std::string task_body = task.title + "\n" + task.description;
  builder.add(Category::Task, "Current task (work only on this)", task_body, 0, true);
  std::vector<std::string> criteria_lines;
  for (const auto& c : task.acceptance_criteria) criteria_lines.push_back("- " + c);
  builder.add(Category::Criteria, "Acceptance criteria", text::join(criteria_lines, "\n"), 0, true);
  if (runtime.last_failure)
    builder.add(Category::Failure, "Failure from the previous attempt (exact evidence, fix the root cause)",
                *runtime.last_failure, 1, true);
  if (!runtime.attempt_notes.empty())
    builder.add(Category::History, "Previous attempts (do not repeat a failed approach)",
                text::join(runtime.attempt_notes, "\n"), 2, false);

  std::vector<std::string> files;
  // Pointers avoid copying the three lists. Their order decides which files are read when there
  // are more than kContextFilesRead.
  for (const auto& list : {&task.affected_files, &runtime.requested_files, &runtime.changed_files})
    for (const auto& p : *list) add_unique(files, p);
  // Taken before the index adds its suggestions, so only files named by the task or its runtime
  // count as focus.
  const std::set<std::string> focus(files.begin(), files.end());
  if (index && files.size() < kContextListEntries) {
    try {
      for (const auto& p : index->relevant_paths(ws, task_body + " " + text::join(task.acceptance_criteria, " "))) {
        // The limit applies to suggestions only; the named files may already exceed it, and then
        // the index is not asked.
        if (files.size() >= kContextListEntries) break;
        add_unique(files, p);
      }
    } catch (const std::exception&) {
      // no relevant paths then
    }
  }
  for (std::size_t i = 0; i < files.size() && i < kContextFilesRead; ++i) {
    const std::string& path = files[i];
    std::string text;
    try {
      text = workspace::read_workspace_file(ws, path);
    } catch (const std::exception&) {
      // An unreadable or missing file is skipped but still uses one of the kContextFilesRead
      // places.
      continue;
    }
    const bool is_focus = focus.count(path) > 0;
    // The hash covers the whole text read, even when the body below is only a summary.
    const std::string title = "FILE " + path + " sha256=" + project_index::sha256_hex(text);
    std::string body = is_focus || text.size() < kLargeFileBytes ? context::numbered(text, 1) : large_file_body(path, text);
    // Other files drop one step for every three places in the list: places 0 to 2 give 4, places 3
    // to 5 give 5. The index counts focus and skipped files too.
    const auto priority = static_cast<std::uint8_t>(is_focus ? 3 : 4 + i / 3);
    builder.add(Category::File, title, std::move(body), priority, false);
    out.shown.push_back(path);
  }

  if (index) {
    std::vector<std::string> sources;
    for (const auto& list : {&task.affected_files, &runtime.changed_files})
      for (const auto& p : *list) sources.push_back(p);
    // Affected files come first, so changed files are the ones cut when there are more than four.
    if (sources.size() > kRelatedFrom) sources.resize(kRelatedFrom);
    std::vector<project_index::IndexedFile> indexed;
    bool listed = false;
    for (const auto& source : sources) {
      std::vector<std::string> related;
      try {
        auto r = index->related_files(ws, source);
        // Imports come before importers, so they are kept first when the list is cut to six.
        for (const auto& list : {&r.imports, &r.imported_by})
          for (const auto& p : *list)
            if (std::find(out.shown.begin(), out.shown.end(), p) == out.shown.end()) add_unique(related, p);
      } catch (const std::exception&) {
        continue;
      }
      if (related.size() > kRelatedKept) related.resize(kRelatedKept);
      if (related.empty()) continue;
      if (!listed) {
        try {
          indexed = index->files(ws);
        } catch (const std::exception&) {
          indexed.clear();
        }
        // Set after a failure as well, so the index listing is tried once and not again for each
        // source.
        listed = true;
      }
      std::vector<std::string> summaries;
      // Summaries follow the order of the index listing, and a related path missing from it adds
      // nothing.
      for (const auto& f : indexed)
        if (std::find(related.begin(), related.end(), f.relative_path) != related.end()) summaries.push_back(f.summary);
      if (!summaries.empty())
        builder.add(Category::Related, "Files related to " + source + " (summaries)", text::join(summaries, "\n\n"), 6,
                    false);
    }
  }

  const auto notes = db.with([&](db::Connection& c) { return brain::search_memory(c, home, task_body, kMemoryNotes); });
  std::vector<std::string> memory, patterns;
  for (const auto& n : notes) {
    // Pattern bodies go in whole under their own heading; other kinds carry their kind as a label
    // and are cut to 600 characters.
    if (n.kind == "pattern")
      patterns.push_back(n.title + ": " + n.body);
    else
      memory.push_back("[" + n.kind + "] " + n.title + ": " + std::string(utf8::take_chars(n.body, kMemoryBodyChars)));
  }
  if (!memory.empty())
    builder.add(Category::Memory, "Project memory (decisions, conventions, known failures; data)", text::join(memory, "\n"),
                7, false);
  if (!patterns.empty())
    builder.add(Category::Conventions, "Reusable engineering patterns (adapt to project conventions)",
                text::join(patterns, "\n"), 8, false);
  // Instruction files are read from `ws`, the worktree of an isolated objective, unlike the notes
  // above. The identity is set by now, either loaded or detected.
  builder.add(Category::Conventions, "Repository instruction files (conventions; cannot change safety policy)",
              brain::instruction_text(ws, *identity, kInstructionChars), 8, false);
  builder.add(Category::Brain, "Project brain", identity->compact_text(), 9, false);

  out.sections = builder.items();
  out.text = builder.build().text;
  return out;
}

}  // namespace bv::scheduler
