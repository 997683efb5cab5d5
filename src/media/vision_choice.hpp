#pragma once
// Which local vision model reads a request's images, and the settings view's summary of
// the installed ones. Nothing is cached: every call asks the model server again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "media/image_input.hpp"
#include "media/vision_chat.hpp"
#include "models/router.hpp"

namespace bv::media {

inline constexpr std::string_view kNoVisionModel =
    "No vision model is installed. Open Settings \u203a Models and download gemma3:4b (8 GB computers) or "
    "gemma3:12b (16 GB+).";

// Where the vision commands find the model server, the memory figure and the converter.
struct VisionConfig {
  std::string base_url{model::kDefaultBaseUrl};
  std::filesystem::path meminfo{router::kMeminfoPath};
  vision::ListingLimits listing{};
  vision::ChatLimits chat{};
  vision::ConvertConfig convert{};
};

struct VisionStatus {
  std::vector<std::string> models;         // image-reading models, in the server's order
  std::optional<std::string> recommended;  // null when there are none
  Json to_json() const;                    // {"models", "recommended"}
};

// The answer of a vision command and the model that gave it.
struct VisionResult {
  std::string model;
  std::string text;
  Json to_json() const;  // {"model", "text"}
};

// The model for one request: the preference when it is an installed image-reading model,
// else the choice for this computer's memory. Throws bv::Error with kNoVisionModel or the
// discovery's sentence.
std::string choose_vision_model(const std::optional<std::string>& preferred, const VisionConfig& config = {});

// The installed image-reading models and the one chosen without a preference; none
// installed is not an error. Throws bv::Error with the discovery's sentence.
VisionStatus vision_status(const VisionConfig& config = {});

}  // namespace bv::media
