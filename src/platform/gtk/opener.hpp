#pragma once
#include <string>

namespace bv::platform::gtk {

// Opens a URL with the desktop's default handler for its scheme (GIO). Throws
// bv::Error with the system's text when it cannot.
void launch_default_for_uri(const std::string& uri);

}  // namespace bv::platform::gtk
