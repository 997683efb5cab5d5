#pragma once
// The program's own log (stderr): for failures a step may survive by design, so that a
// programming error behind one still shows.
#include <string_view>

namespace bv::log {

// Writes "brindlecot-vuzi: <step>: <what>" for the exception being handled. Call it only
// inside a catch block; it never throws.
void ignored_failure(std::string_view step) noexcept;

}  // namespace bv::log
