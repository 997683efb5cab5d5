#pragma once
// The process's own environment, read.
#include <optional>
#include <string>

namespace bv::environment {

// The value of the environment variable `name`, or nothing when it is not set (a variable
// set to the empty text gives the empty text).
std::optional<std::string> variable(const char* name);

}  // namespace bv::environment
