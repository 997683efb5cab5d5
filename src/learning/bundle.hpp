#pragma once
// The learning bundle: the newest learning records, each reduced to what describes the
// outcome, written out on the user's explicit request as one JSON file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "learning/record.hpp"

namespace bv::db {
class Connection;
}

namespace bv::learning {

inline constexpr std::string_view kBundleFormat = "brindlecot-learning/1";
inline constexpr std::string_view kBadBundlePath = "Choose an absolute .json file path";

// {exportedAt, format, records} from the 500 newest records, newest first, each record
// reduced to model, outcome, promptVersion, review, role, summary and validation. Keys
// at every level are in byte order. Throws bv::Error with the database text.
Json export_bundle(db::Connection& conn);

// Among the 500 newest records, newest first, those with outcome exactly "accepted"
// whose validation holds "PASS" (upper case). Throws bv::Error with the database text.
std::vector<LearningRecord> training_candidates(db::Connection& conn);

// An absolute path whose last component has the extension "json", lower case; a name
// that is only the dot and the extension has none.
bool is_bundle_path(const std::filesystem::path& path);

// The bundle as written: two-space indentation, no line feed after the closing brace.
std::string bundle_text(const Json& bundle);

}  // namespace bv::learning
