/*
 * Copies getenv's result into an owned string, so later environment changes cannot alter it.
 */
#include "core/environment.hpp"

#include <cstdlib>

namespace bv::environment {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace bv::environment
