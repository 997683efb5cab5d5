#include "core/log.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace bv::log {

void ignored_failure(std::string_view step) noexcept {
  std::string what = "unknown exception";
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not a std::exception: there is no text to show beyond the placeholder.
  }
  std::fprintf(stderr, "brindlecot-vuzi: %.*s: %s\n", static_cast<int>(step.size()), step.data(), what.c_str());
}

}  // namespace bv::log
