#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace bv::redact {

// Put where a secret stood.
inline constexpr std::string_view kMarker = "<REDACTED_PRESENT>";

// One rule: a pattern and its replacement, in which `${1}` and `${2}` stand for
// the first and second capture group.
struct Rule {
  regex::Regex pattern;
  std::string replacement;
  // Where the secret begins in a match, for a rule whose replacement keeps what comes
  // before it and puts the marker for the rest; null for a rule replaced by its groups.
  std::size_t (*secret_start)(std::string_view match) = nullptr;
};

// The fixed, ordered rule list, compiled on first use and shared for the life of the process.
const std::vector<Rule>& patterns();

// Replaces secrets with the marker, keeping labels, header names and URL users.
std::string redact(std::string_view text);

// A copy of the value with every string in it, member names included, redacted on its own.
// Records are redacted this way and never as their serialised text: there a line break is
// the two characters `\n` and a quote is escaped, so a rule would run on past the end of
// its line or its field and swallow what follows.
Json redact_strings(const Json& value);

// The redacted text cut at a character boundary to at most `max_bytes`: what a log
// entry written after the fact holds, so a long path or command line never fails it.
std::string redact_to_fit(std::string_view text, std::size_t max_bytes);

// True exactly when redact() would change the text.
bool contains_secret(std::string_view text);

}  // namespace bv::redact
