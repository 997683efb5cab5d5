// The review phase: a fresh reviewer (and a security reviewer for sensitive work) judges
// the task's final diff against its criteria and the validation that actually ran.
#include <algorithm>
#include <cctype>

#include "agent/review_verdict.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engine/isolation.hpp"
#include "engine/phases.hpp"
#include "models/framing.hpp"
#include "models/prompts.hpp"
#include "store/db.hpp"
#include "workspace/project_identity.hpp"

namespace bv::scheduler {
namespace {

// Limits only the objective's request; the task's title, description and criteria go into the
// prompt at full length.
constexpr std::size_t kObjectiveChars = 3000;
// Fills all three budget fields of the routing call. An empty ledger goes with it, so the attempts
// recorded in the task's own ledger do not weigh on the choice of reviewer.
constexpr std::uint32_t kReviewBudget = 99;

// Makes criteria comparable when a model repeats them with other capitals or outer spaces. The
// unsigned char parameter matters: std::tolower is undefined for negative values, which the bytes
// of non-ASCII text can have where char is signed.
std::string folded(std::string_view s) {
  std::string out(text::trim(s));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Each criterion needs an entry with the same folded text and the status Covered; a paraphrase
// does not match. For "Tests pass" and "No leaks", an assessment that covers only "tests pass"
// gives false. Entries that match no criterion are ignored.
bool covers_criteria(const review_verdict::ReviewAssessment& a, const std::vector<std::string>& criteria) {
  if (criteria.empty()) return true;
  if (a.criteria_coverage.empty()) return false;
  for (const auto& criterion : criteria) {
    const std::string want = folded(criterion);
    const bool covered = std::any_of(a.criteria_coverage.begin(), a.criteria_coverage.end(), [&](const auto& c) {
      return c.status == review_verdict::CriterionStatus::Covered && folded(c.criterion) == want;
    });
    if (!covered) return false;
  }
  return true;
}

// One reviewer's result. `verdict` stays empty only when both replies failed to parse, and `error`
// then holds the message from the second one.
struct Outcome {
  std::string label;
  std::optional<review_verdict::ReviewAssessment> verdict;
  std::string error;
};

}  // namespace

// Puts one request to each reviewer, merges the verdicts into two flags, and from these sends the
// task back for a fix, asks the user, or completes it. Only the parsing of replies is guarded, so
// an error from a model call leaves the function before any review result is recorded.
Step review(PhaseContext& ctx, const PhaseServices& services) {
  Engine& engine = ctx.engine;
  TaskRuntime& rt = ctx.runtime;
  const auto& task = ctx.task;
  const auto& objective = ctx.objective;
  const settings::EngineSettings& settings = engine.settings();

  // Not const because the text is moved into the approval payload at the end, after the prompt has
  // been built from it.
  std::string diff = engine.changed_diffs(rt);
  std::vector<std::string> issues;
  // Each issue is forced onto one line, such as "src/a.cpp:12 message", because the prompt lists
  // them one per line and without a frame.
  for (const auto& issue : engine.diff_issues(rt))
    issues.push_back(framing::single_line(issue.path + ":" + std::to_string(issue.line) + " " + issue.message));
  // The diff, the repository's own description and the commands' output are a stranger's
  // text: each sits in a frame it cannot close.
  const std::string verification =
      rt.last_report ? framing::framed(rt.last_report->display()) : std::string("No validation report");
  const std::string home = learning_workspace(engine.db(), objective);
  const std::string architecture = engine.db().with([&](db::Connection& c) {
    auto identity = brain::load_identity(c, home);
    return identity ? identity->compact_text() : std::string();
  });
  std::vector<std::string> criteria;
  for (const auto& c : task.acceptance_criteria) criteria.push_back("- " + c);
  const std::string request =
      "Original objective: " + std::string(utf8::take_chars(objective.request, kObjectiveChars)) + "\nTask: " +
      task.title + "\n" + task.description + "\nAcceptance criteria:\n" + text::join(criteria, "\n") +
      "\n\nArchitecture context:\n" + framing::framed(architecture) +
      "\n\nFinal diff:\n" + (diff.empty() ? std::string("(no diff recorded)") : framing::framed(diff)) +
      "\n\nDeterministic diff checks:\n" + (issues.empty() ? std::string("none") : text::join(issues, "\n")) +
      "\n\nVerification (actually executed):\n" + verification;

  router::Complexity complexity;
  // Raises a score of 0 or 1 to 2 and leaves higher ones alone. The template argument is spelled
  // out because the uint8_t field and the int literal would otherwise deduce different types.
  complexity.score = std::max<std::uint8_t>(task.complexity, 2);
  const router::ModelSelection sel =
      router::select(router::RoutePurpose::Review, complexity, std::nullopt, router::AttemptLedger{},
                     {kReviewBudget, kReviewBudget, kReviewBudget}, route_profiles(engine, services),
                     route_resources(engine, services), std::nullopt);
  const provider::ProviderHandle handle = provider_for(engine, services, sel);
  engine.emit(task.id, "task.progress", "Fresh review with " + sel.model_id, Json::object());

  // The general reviewer must stay first: the criteria check below applies to index 0 only.
  std::vector<std::pair<prompts::PromptRole, std::string>> roles = {{prompts::PromptRole::Reviewer, "Review"}};
  if (router::is_security_sensitive(objective.request + " " + task.title + " " + task.description, rt.changed_files))
    roles.emplace_back(prompts::PromptRole::Security, "Security review");

  std::vector<Outcome> outcomes;
  // Every role gets the same request text in a new request object, so the security reviewer does
  // not see the first reviewer's reply.
  for (const auto& [role, label] : roles) {
    provider::ModelRequest req;
    req.system = std::string(prompts::text(role));
    req.user = request;
    req.options.temperature = 0.1f;
    req.options.context_window = sel.context_window;
    req.options.json_output = true;
    Outcome o{label, std::nullopt, {}};
    const std::string reply = generate(engine, handle, sel.model_id, req);
    try {
      o.verdict = review_verdict::ReviewAssessment::parse(reply);
    } catch (const Error&) {
      // One more try, built from the original request without the unreadable reply. With two
      // roles, a review therefore makes at most four model calls.
      req.user = request + "\n\nReturn ONLY the JSON verdict object.";
      const std::string again = generate(engine, handle, sel.model_id, req);
      try {
        o.verdict = review_verdict::ReviewAssessment::parse(again);
      } catch (const Error& e) {
        o.error = e.what();
      }
    }
    outcomes.push_back(std::move(o));
  }

  bool changes = false, inconclusive = false;
  std::vector<std::string> entries;
  Json findings = Json::array();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    // A reviewer without a readable verdict counts as inconclusive, never as a pass; the rest of
    // the loop body needs the verdict and is skipped.
    if (!o.verdict) {
      inconclusive = true;
      entries.push_back(o.label + ": inconclusive (" + o.error + ")");
      continue;
    }
    const auto& v = *o.verdict;
    entries.push_back(o.label + ": " + v.display());
    for (const auto& f : review_verdict::findings_json(v.findings)) findings.push_back(f);
    if (v.verdict == review_verdict::Verdict::ChangesRequired) changes = true;
    // Findings can overrule the verdict: a single one above Low asks for changes even if the
    // reviewer approved, while Low findings alone do not.
    for (const auto& f : v.findings)
      if (f.severity != review_verdict::Severity::Low) changes = true;
    if (v.verdict == review_verdict::Verdict::Inconclusive) inconclusive = true;
    // Approval by the general reviewer is not enough when a criterion lacks a matching Covered
    // entry. The security review is not held to this.
    if (i == 0 && !covers_criteria(v, task.acceptance_criteria)) {
      inconclusive = true;
      entries.emplace_back("Review: inconclusive (acceptance criteria lack explicit diff-and-validation evidence)");
    }
  }
  const std::string review_text = text::join(entries, "\n\n");
  // Stored before the branches, so the review text is kept whether the task is retried, waits or
  // completes.
  rt.last_review = review_text;
  Json detail = Json::object();
  detail["findings"] = std::move(findings);
  engine.emit(task.id, "review.completed", review_text, detail);

  // At most two automatic rounds: the counter goes 0 to 1 to 2, and a third request for changes
  // goes to the user. A review that is only inconclusive skips this branch, as it names nothing to
  // fix.
  if (changes && settings.auto_fix_findings && rt.review_rounds < 2) {
    ++rt.review_rounds;
    engine.record_failure(
        task, rt, "Independent review found issues to fix (keep the change minimal and re-verify):\n" + review_text,
        "review requested changes");
    return Step::advanced();
  }
  // Reached with changes when automatic fixing is off or used up, and with any inconclusive
  // result. The payload carries the review, diff and validation text, so the decision can be made
  // from the action itself.
  if (changes || inconclusive) {
    Json payload = Json::object();
    payload["reason"] = "The independent review did not pass.";
    payload["review"] = review_text;
    payload["diff"] = std::move(diff);
    payload["validation"] = verification;
    const auto risk = policy::RiskAssessment::make(policy::RiskLevel::R2, policy::CommandClass::ProjectWrite,
                                                   "manual_acceptance", "Review did not pass");
    return engine.wait(objective, task, rt, "await_acceptance", "manual_acceptance", payload, risk,
                       "Review did not pass: accept anyway, or reject to keep the task open");
  }
  // Reached only if every verdict was readable and conclusive, no changes were called for, and the
  // general review covered all criteria.
  rt.phase = "complete";
  return Step::advanced();
}

}  // namespace bv::scheduler
