#pragma once
#include <string>
#include <string_view>

namespace bv::ids {

// A random (version 4) UUID in lower-case text form.
std::string new_uuid();

// A fresh name for a file written beside its target and then renamed over it:
// ".brindlecot-" + a new UUID + ".tmp".
std::string staging_name();
// Whether `name` (one path component) is such a name, so that a listing can pass over
// the program's own files that are about to be renamed away.
bool is_staging_name(std::string_view name);

}  // namespace bv::ids
