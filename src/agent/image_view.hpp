#pragma once
// Lets the text-only agent look at a workspace image: a local vision model writes a
// text record of it.
#include <filesystem>
#include <functional>
#include <string>

#include "media/vision_chat.hpp"
#include "models/router.hpp"

namespace bv::agent {

// Returns "[model] record" (record redacted, at most 20,000 characters). Throws
// bv::Error with the failure sentence. Cancellation follows cancel::current().
std::string view_workspace_image(const std::string& workspace, const std::string& path,
                                 const std::string& question);

// Where the image reader finds the model server and the memory figure.
struct ImageViewConfig {
  std::string base_url{model::kDefaultBaseUrl};
  std::filesystem::path meminfo{router::kMeminfoPath};
  vision::ListingLimits listing{};
  vision::ChatLimits chat{};
  // Runs after the path is checked and before the file is opened; tests swap the file here.
  std::function<void()> before_read;
};

std::string view_workspace_image(const std::string& workspace, const std::string& path, const std::string& question,
                                 const ImageViewConfig& config);

}  // namespace bv::agent
