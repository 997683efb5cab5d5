#include "models/update_check.hpp"

#include <cctype>

namespace bv::model {

Json ModelUpdate::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["currentDigest"] = current_digest;
  j["latestDigest"] = latest_digest ? Json(*latest_digest) : Json(nullptr);
  j["status"] = status;
  j["detail"] = detail;
  return j;
}

namespace {
std::string_view without_prefix(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return digest;
}
}  // namespace

bool same_digest(std::string_view installed, std::string_view registry) {
  std::string_view a = without_prefix(installed);
  std::string_view b = without_prefix(registry);
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool valid_digest_header(std::string_view value) {
  if (value.size() < 7 || !value.starts_with("sha256:")) return false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

}  // namespace bv::model
