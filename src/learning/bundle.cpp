/*
 * Turns the newest learning records into an export document and its text, and picks the accepted,
 * passing ones from the same limited list. Nothing here writes the file: the caller checks the
 * path, builds the bundle and stores the text.
 */
#include "learning/bundle.hpp"

#include "core/local_time.hpp"
#include "store/db.hpp"

namespace bv::learning {

Json export_bundle(db::Connection& conn) {
  Json records = Json::array();
  for (const auto& r : list_records(conn, kMaxListedRecords)) {
    Json reduced = Json::object();
    reduced["model"] = r.model;
    reduced["outcome"] = r.outcome;
    reduced["promptVersion"] = r.prompt_version;
    reduced["review"] = r.review;
    reduced["role"] = r.role;
    reduced["summary"] = r.summary;
    reduced["validation"] = r.validation;
    records.push_back(std::move(reduced));
  }
  Json bundle = Json::object();
  bundle["exportedAt"] = local_time::rfc3339_now();
  bundle["format"] = kBundleFormat;
  bundle["records"] = std::move(records);
  return bundle;
}

std::vector<LearningRecord> training_candidates(db::Connection& conn) {
  std::vector<LearningRecord> out;
  for (auto& r : list_records(conn, kMaxListedRecords))
    if (r.outcome == "accepted" && r.validation.find("PASS") != std::string::npos) out.push_back(std::move(r));
  return out;
}

bool is_bundle_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // Only the last dot counts: "a.tar.json" passes, while ".json" has its dot at 0 and fails.
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

std::string bundle_text(const Json& bundle) {
  // Invalid UTF-8 in a record becomes the replacement character here; the default handler would
  // throw and lose the whole export.
  return bundle.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace bv::learning
