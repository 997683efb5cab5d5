#include "agent/image_view.hpp"

#include "core/error.hpp"

namespace bv::agent {

std::string view_workspace_image(const std::string& workspace, const std::string&, const std::string&) {
  if (workspace.empty()) throw Error("No workspace folder is selected");
  throw Error("No vision model is installed (Settings › Models: download gemma3:4b or gemma3:12b)");
}

}  // namespace bv::agent
