#include "learning/record.hpp"

namespace bv::learning {

std::optional<std::string> record(db::Connection&, const settings::EngineSettings&, const TaskOutcome&) {
  return std::nullopt;
}

}  // namespace bv::learning
