#pragma once
// The vision commands: images attached in the chat view are read by a local vision
// model, which answers in a stream (vision_chat) or writes a record of them for the
// text-only agent (describe_images); plus the image sources (files, screen capture)
// and the model summary of the settings view.
#include <optional>
#include <string>
#include <vector>

#include "agent/active_task.hpp"
#include "ipc/dispatcher.hpp"
#include "media/capture.hpp"
#include "media/image_input.hpp"
#include "media/vision_chat.hpp"
#include "media/vision_choice.hpp"

namespace bv::agent {

inline constexpr std::string_view kVisionTaskTooLong = "Task must contain at most 16,000 characters";

// Both commands check the task, prepare the images and choose the model before they
// take the one-task gate, which they hold only around the model call; a stop answers
// "Task stopped by user" within a second and nothing is sent after it. Each throws
// bv::Error with its sentence.
media::VisionResult vision_chat(ActiveTask& gate, const media::VisionConfig& config, const std::string& task,
                                const std::vector<vision::ImageInput>& images,
                                const std::optional<std::string>& preferred_model, const ipc::ChannelPtr& on_text);
media::VisionResult describe_images(ActiveTask& gate, const media::VisionConfig& config, const std::string& task,
                                    const std::vector<vision::ImageInput>& images,
                                    const std::optional<std::string>& preferred_model);

struct VisionCommandsConfig {
  media::VisionConfig vision{};
  media::CaptureConfig capture{};
};

// Binds vision_chat, describe_images, vision_status, load_image_file and capture_screen.
// `gate` must outlive the dispatcher's calls.
void register_vision_commands(ipc::Dispatcher& d, ActiveTask& gate, VisionCommandsConfig config = {});

}  // namespace bv::agent
