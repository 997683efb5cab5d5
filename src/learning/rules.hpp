#pragma once
// The owner's validated rules and skills as prompt text for the worker model. No rules
// are promoted yet, so the text is empty.
#include <string>

namespace bv::db {
class Connection;
}

namespace bv::learning {

// Throws bv::Error with the database's text.
std::string active_rules_text(db::Connection& conn);

}  // namespace bv::learning
