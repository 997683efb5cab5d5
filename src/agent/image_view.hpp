#pragma once
// Lets the text-only agent look at a workspace image: a local vision model writes a
// text record of it.
#include <string>

namespace bv::agent {

// Returns "[model] record" (record redacted, at most 20,000 characters). Throws
// bv::Error with the failure sentence. Cancellation follows cancel::current().
std::string view_workspace_image(const std::string& workspace, const std::string& path,
                                 const std::string& question);

}  // namespace bv::agent
