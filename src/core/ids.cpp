/*
 * Builds staging names as a fixed prefix, a fresh random UUID and a fixed suffix, and recognizes
 * them by the same parts. Builder and recognizer share the two constants and the 36-character
 * lower-case UUID form, so they must change together.
 */
#include "core/ids.hpp"

#include <uuid/uuid.h>

namespace bv::ids {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

namespace {
constexpr std::string_view kStagingPrefix = ".brindlecot-", kStagingSuffix = ".tmp";
}

std::string staging_name() {
  std::string name(kStagingPrefix);
  name += new_uuid();
  name += kStagingSuffix;
  return name;
}

bool is_staging_name(std::string_view name) {
  // With the exact length settled first, the substr below always yields 36 characters.
  if (name.size() != kStagingPrefix.size() + 36 + kStagingSuffix.size()) return false;
  if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) return false;
  const std::string_view id = name.substr(kStagingPrefix.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace bv::ids
