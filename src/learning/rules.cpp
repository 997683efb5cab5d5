#include "learning/rules.hpp"

namespace bv::learning {

std::string active_rules_text(db::Connection&) { return {}; }

}  // namespace bv::learning
