#pragma once
#include <string>

namespace bv::ids {

// A random (version 4) UUID in lower-case text form.
std::string new_uuid();

}  // namespace bv::ids
