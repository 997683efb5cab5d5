/*
 * Joins model discovery to this computer's memory: both entry points list the installed
 * image-reading models and let vision::pick choose by the total from a resource snapshot.
 */
#include "media/vision_choice.hpp"

#include "core/error.hpp"

namespace bv::media {

namespace {

std::uint64_t total_mb(const VisionConfig& config) { return router::resource_snapshot({}, config.meminfo).total_mb; }

}  // namespace

Json VisionStatus::to_json() const {
  Json j = Json::object();
  j["models"] = models;
  j["recommended"] = or_null(recommended);
  return j;
}

Json VisionResult::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  j["text"] = text;
  return j;
}

std::string choose_vision_model(const std::optional<std::string>& preferred, const VisionConfig& config) {
  const auto installed = vision::installed_vision_models_at(config.base_url, config.listing);
  auto chosen = vision::pick(preferred, installed, total_mb(config));
  // pick returns nothing only for an empty list, so a missing preference never leads here.
  if (!chosen) throw Error(std::string(kNoVisionModel));
  return *chosen;
}

VisionStatus vision_status(const VisionConfig& config) {
  VisionStatus status;
  status.models = vision::installed_vision_models_at(config.base_url, config.listing);
  // An empty list leaves this unset, and to_json then writes null.
  status.recommended = vision::pick(std::nullopt, status.models, total_mb(config));
  return status;
}

}  // namespace bv::media
