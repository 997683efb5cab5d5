// The decisions that end an agent run. Proposals are only prepared here;
// the stores are written only on the successful paths, and never after a stop.
#include <algorithm>

#include "agent/blocking.hpp"
#include "agent/loop_internal.hpp"
#include "changes/edits.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/permissions.hpp"
#include "store/db.hpp"
#include "store/events.hpp"

namespace bv::agent::detail {

namespace {

// A read that failed (missing, refused, too large) showed the model nothing of the file.
bool read_before(const Run& run, const std::string& path) {
  return std::find(run.files_read.begin(), run.files_read.end(), path) != run.files_read.end();
}

TaskResult ask_user(Run& run, const Decision& d) {
  const std::string question(text::trim(d.question));
  std::vector<std::string> choices;
  for (const auto& c : d.choices) {
    std::string t(text::trim(c));
    if (!t.empty() && choices.size() < 3) choices.push_back(std::move(t));
  }
  if (question.empty() || choices.size() != 3)
    throw Error("The model returned an invalid question; it must include a question and exactly three choices");
  run.progress("waiting_for_user", "", question);
  TaskResult r = run.result(d.answer);
  r.user_question = UserQuestion{question, std::move(choices)};
  return r;
}

TaskResult vercel_preview(Run& run, const Decision& d) {
  if (!run.app) throw Error(std::string(kNoDeploy));
  run.progress("vercel_preview", run.in.workspace, "Preparing a Vercel preview plan");
  auto prepare = run.app->deploy.prepare;
  std::optional<DeployPlan> plan;
  blocking::JobToken token;
  try {
    // The walk watches the job's token as its cancel::current(): a stop ends it too.
    plan = blocking::await<DeployPlan>(
        [prepare, ws = run.in.workspace, t = token.token] {
          cancel::Scope scope(t.get());
          return prepare(ws);
        },
        Millis{0}, run.stop, token);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  run.check_stop();
  // Records "deploy.prepared" and stores the plan for its approval.
  if (run.app->deploy.insert) run.app->deploy.insert(*plan);
  TaskResult r = run.result(text::trim(d.answer).empty() ? plan->summary : d.answer);
  r.deploy_proposal = plan->plan;
  return r;
}

}  // namespace

std::optional<TaskResult> finish_with(Run& run, const Decision& d) {
  const std::string& a = d.action;
  if (a == "finish") return run.result(d.answer);
  if (a == "ask_user") return ask_user(run, d);
  if (a == "generate_image") {
    ImageRequest req{std::string(utf8::take_chars(text::trim(d.prompt), 2000)), d.aspect};
    run.progress("generate_image", "", "Image ready to generate");
    TaskResult r = run.result(d.answer);
    r.image_request = std::move(req);
    return r;
  }
  if (a == "propose_replace") {
    const std::string path = text_path(d);
    if (!read_before(run, path)) throw Error("The model must read the target file before proposing an edit");
    run.check_stop();
    edits::EditPreview p = run.edits.preview(run.in.workspace, path, d.old_text, d.new_text);
    run.progress("propose_replace", path, "Edit ready for approval");
    TaskResult r = run.result(d.answer);
    r.proposal = p.to_json();
    return r;
  }
  if (a == "propose_create") {
    const std::string path = text_path(d);
    run.check_stop();
    edits::EditPreview p = run.edits.preview_create(run.in.workspace, path, d.content);
    run.progress("propose_create", path, "New file ready for approval");
    TaskResult r = run.result(d.answer);
    r.proposal = p.to_json();
    return r;
  }
  if (a == "propose_command") {
    run.check_stop();
    permissions::CommandPreview p = run.commands.preview_internal(run.in.workspace, d.program, d.args, std::nullopt);
    // Written as the card writes it, so the activity shows the argument boundaries that run.
    run.progress("propose_command", shell_words::line(d.program, d.args), "Command ready for approval");
    TaskResult r = run.result(d.answer);
    r.command_proposal = p.to_json();
    return r;
  }
  if (a == "vercel_preview") return vercel_preview(run, d);
  return std::nullopt;
}

}  // namespace bv::agent::detail
