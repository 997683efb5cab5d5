#include "learning/evaluation.hpp"

namespace bv::evaluation {

std::optional<router::RoleEvidence> role_evidence(db::Connection&, std::string_view) { return std::nullopt; }

}  // namespace bv::evaluation
