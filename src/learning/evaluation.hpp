#pragma once
// Benchmark evidence of how the model roles fare on a kind of task, read by routing.
// No benchmark runs are recorded yet, so there is never evidence to give.
#include <optional>
#include <string_view>

#include "models/router.hpp"

namespace bv::db {
class Connection;
}

namespace bv::evaluation {

// Run and success counts of the fast and smart roles for `kind` ("implement"), or none
// when nothing was measured. Throws bv::Error with the database's text.
std::optional<router::RoleEvidence> role_evidence(db::Connection& conn, std::string_view kind);

}  // namespace bv::evaluation
