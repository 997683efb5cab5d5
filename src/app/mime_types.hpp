#pragma once
#include <string>
#include <string_view>

namespace bv::app {

// Content type of an embedded interface file, chosen by its extension.
// Unknown extensions are served as opaque bytes.
std::string mime_for_path(std::string_view path);

}  // namespace bv::app
