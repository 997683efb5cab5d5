#pragma once
// The application icon as PNG files of several sizes, compiled into the program
// (generated from the icon's SVG source at build time).
#include <string_view>
#include <vector>

namespace bv::shell {

std::vector<std::string_view> window_icon_pngs();

}  // namespace bv::shell
