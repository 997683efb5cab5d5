#pragma once
// review_edit: a fresh model reviews an applied edit against its real diff and the
// verification output, decides whether the task may complete and, when the check
// failed or the review asks for changes, may propose one corrective replacement in
// the same file for the user to approve. Nothing here writes a workspace file.
#include <optional>
#include <string>
#include <string_view>

#include "agent/active_task.hpp"
#include "agent/review_verdict.hpp"
#include "changes/edits.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "models/model.hpp"

namespace bv::ipc {
class AppState;
}

namespace bv::agent {

inline constexpr std::string_view kReviewStopped = "Review stopped by user";
inline constexpr std::string_view kNoEvidence = "No approved verification command was executed; tests were not run.";
inline constexpr std::size_t kRepairFileLimit = 32000;

struct ReviewServices {
  model::Config model{};  // the local model server
};

// The exit code on the first evidence line that begins with "Exit code: ", when the
// rest of that line is a signed 32-bit decimal number and nothing else.
std::optional<int> evidence_exit_code(std::string_view evidence);

struct ReviewDecision {
  bool completion_ready = false;
  bool repair_needed = false;
};
// `assessment` is null when the reply did not parse.
ReviewDecision decide_review(std::optional<int> exit_code, const review_verdict::ReviewAssessment* assessment,
                             bool command_bound);

// Reads the repair model's reply. A proposed replacement is previewed in `target`
// (relative to `workspace`) whatever file the decision names; nothing means the model
// declined. Throws bv::Error with the attempt's failure.
std::optional<edits::EditPreview> preview_repair_decision(edits::EditStore& store, const std::string& workspace,
                                                          const std::string& target, std::string_view reply);

struct EditReviewResult {
  std::string review;
  std::optional<edits::EditPreview> repair_proposal;
  std::optional<std::string> repair_note;
  bool completion_ready = false;
  Json to_json() const;  // every key written, absent values as null
};

// The command; throws bv::Error with its sentence.
EditReviewResult review_edit(ActiveTask& gate, const ipc::AppState& state, const ReviewServices& services,
                             const std::string& id, const std::string& model_name, const std::string& task,
                             bool allow_repair, const ipc::ChannelPtr& on_progress);

// Binds review_edit. `state` and `gate` must outlive the dispatcher.
void register_review_commands(ipc::Dispatcher& d, const ipc::AppState& state, ActiveTask& gate,
                              ReviewServices services = {});

}  // namespace bv::agent
