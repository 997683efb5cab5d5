#include "core/version.hpp"
namespace bv {
const char* version() { return BV_VERSION; }
}  // namespace bv
