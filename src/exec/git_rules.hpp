#pragma once
// The command policy's rules for git: how risky one git command line is.
#include <string>
#include <vector>

#include "exec/risk_levels.hpp"

namespace bv::policy {

// Rates a git command line (its arguments, without the program): read-only inspection,
// recoverable local changes, network reads, publishing, history rewrites and options
// that run a program of the caller's choosing.
RiskAssessment assess_git(const std::vector<std::string>& args);

}  // namespace bv::policy
