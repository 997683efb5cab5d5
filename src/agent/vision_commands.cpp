/*
 * Answers questions about attached images with a local vision model, or turns the images into a
 * text record for the agent. Both paths prepare the images on the blocking pool, choose a model
 * and then make the chat call through gated_chat, so slow conversion and a failed model choice do
 * not occupy the one-task gate. They differ in prompt, temperature and streaming: vision_chat can
 * forward pieces to a channel, while describe_images returns only the finished text.
 */
#include "agent/vision_commands.hpp"

#include <memory>

#include "agent/blocking.hpp"
#include "agent/job_cancel.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "models/stream.hpp"

namespace bv::agent {

namespace {

constexpr std::size_t kVisionTaskChars = 16000;
constexpr std::size_t kQuotedTaskChars = 4000;
constexpr float kAnswerTemperature = 0.3f;
constexpr float kRecordTemperature = 0.1f;
constexpr std::string_view kDescribeRequest = "Describe the image(s) and transcribe any readable text.";

// Decoding and conversion run on the blocking pool on their own copies, so a quit that
// abandons the wait leaves the job nothing borrowed; its token kills a converter then.
std::vector<std::string> prepare_images(std::vector<vision::ImageInput> images, const vision::ConvertConfig& convert) {
  blocking::JobToken job_token;
  // The images sit behind a shared pointer, so copying the job does not copy the picture data, and
  // the data lives until the last holder of the job lets go.
  auto owned = std::make_shared<std::vector<vision::ImageInput>>(std::move(images));
  std::function<std::vector<std::string>()> job = [owned, convert, token = job_token.token] {
    cancel::Scope scope(token.get());
    return vision::prepare(*owned, convert);
  };
  try {
    // No stop token is passed, because the gate is not yet held and there is no job whose stop
    // could be watched.
    return std::move(*blocking::await(std::move(job), std::chrono::milliseconds(0), nullptr, job_token));
  } catch (const model::StreamCancelled&) {
    // Callers see the same stop sentence here as from the gated model call, not the internal
    // cancellation type.
    throw Error(std::string(kTaskStopped));
  }
}

// The model call under the one-task gate: the stop of the job and the quit of the call
// both end the stream, and pieces go out only while the job is still listening.
std::string gated_chat(ActiveTask& gate, const media::VisionConfig& config, const std::string& model,
                       const std::string& system, const std::string& user, const std::vector<std::string>& images,
                       float temperature, const ipc::ChannelPtr& on_text) {
  return run_gated(gate, kTaskStopped, [&](ActiveTaskGuard& job) {
    return watching_job(job.stop(), [&] {
      vision::PieceFn on_piece;
      // Stays empty when there is no channel, as in describe_images. The lambda set below borrows
      // the guard and the channel, which both outlive the chat call.
      if (on_text) {
        on_piece = [&](std::string_view piece) {
          job.send_unless_stopped([&] { ipc::send_ignoring_failure(on_text, piece); });
        };
      }
      return vision::chat_at(config.base_url, model, system, user, images, temperature, on_piece, config.chat);
    });
  });
}

std::vector<vision::ImageInput> images_arg(const ipc::Args& a) {
  try {
    return vision::image_inputs_from_json(a.record("images"));
  } catch (const Error& e) {
    // Restates a parse failure as an invalid argument, naming the command and the "images" field
    // along with the original reason.
    throw Error(ipc::invalid_args_sentence("images", a.command(), e.what()));
  }
}

}  // namespace

media::VisionResult vision_chat(ActiveTask& gate, const media::VisionConfig& config, const std::string& task,
                                const std::vector<vision::ImageInput>& images,
                                const std::optional<std::string>& preferred_model, const ipc::ChannelPtr& on_text) {
  // Counts characters, not bytes, so accented text is not refused early. It runs before the costly
  // image work.
  if (utf8::char_count(task) > kVisionTaskChars) throw Error(std::string(kVisionTaskTooLong));
  const std::vector<std::string> prepared = prepare_images(images, config.convert);
  const std::string model = media::choose_vision_model(preferred_model, config);
  // A blank task gets the default request, so images can be sent without words. Other text is
  // passed on untrimmed.
  const std::string user = text::trim(task).empty() ? std::string(kDescribeRequest) : task;
  std::string answer =
      gated_chat(gate, config, model, vision::answer_system(), user, prepared, kAnswerTemperature, on_text);
  return {model, std::move(answer)};
}

media::VisionResult describe_images(ActiveTask& gate, const media::VisionConfig& config, const std::string& task,
                                    const std::vector<vision::ImageInput>& images,
                                    const std::optional<std::string>& preferred_model) {
  const std::vector<std::string> prepared = prepare_images(images, config.convert);
  const std::string model = media::choose_vision_model(preferred_model, config);
  // The task is quoted only as context and cut to its first 4000 characters: of a 10000-character
  // task the model sees 4000. The full task still goes into the returned text through
  // task_with_images.
  const std::string user = "User's request to the coding agent (for relevance only; do not answer it):\n" +
                           std::string(utf8::take_chars(task, kQuotedTaskChars)) +
                           "\n\nWrite the record for the attached image(s).";
  const std::string record =
      gated_chat(gate, config, model, vision::extract_system(), user, prepared, kRecordTemperature, nullptr);
  return {model, vision::task_with_images(task, model, record)};
}

void register_vision_commands(ipc::Dispatcher& d, ActiveTask& gate, VisionCommandsConfig config) {
  // The handlers share one constant configuration, which lives as long as they do; the gate is
  // captured by reference only.
  auto cfg = std::make_shared<const VisionCommandsConfig>(std::move(config));
  d.bind("vision_chat", [&gate, cfg](const ipc::Args& a) {
    return vision_chat(gate, cfg->vision, a.text("task"), images_arg(a), a.opt_text("preferredModel"),
                       a.channel("onText"))
        .to_json();
  });
  d.bind("describe_images", [&gate, cfg](const ipc::Args& a) {
    return describe_images(gate, cfg->vision, a.text("task"), images_arg(a), a.opt_text("preferredModel")).to_json();
  });
  d.bind("vision_status", [cfg](const ipc::Args&) { return media::vision_status(cfg->vision).to_json(); });
  d.bind("load_image_file", [](const ipc::Args& a) { return vision::load_image_file(a.text("path")).to_json(); });
  d.bind("capture_screen", [cfg](const ipc::Args&) {
    auto image = media::capture_screen(cfg->capture);
    // A capture that yields no image is reported as null, not as an error.
    return image ? image->to_json() : Json(nullptr);
  });
}

}  // namespace bv::agent
