/*
 * Declares the prompt texts; without extern, a const at namespace scope has internal linkage and
 * could not be shared with other source files.
 */
#pragma once
#include <string_view>

namespace bv::prompts::texts {

extern const std::string_view kSystem;
extern const std::string_view kCoder;
extern const std::string_view kPlanner;
extern const std::string_view kReviewer;
extern const std::string_view kSecurity;
extern const std::string_view kSummarize;
extern const std::string_view kVision;
extern const std::string_view kVisionExtract;
extern const std::string_view kImagePrompt;

}  // namespace bv::prompts::texts
