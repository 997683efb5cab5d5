#pragma once
namespace bv {
// The application's version, from the build.
const char* version();
}  // namespace bv
