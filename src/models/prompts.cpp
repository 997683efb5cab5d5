/*
 * Gives access to the built-in prompt texts by role and derives a record from each: id and version
 * from the title line, digest and size from the whole text. fingerprint() joins the versions and
 * shortened digests in kRoles order, so an edit shows up there even when the version word stays
 * the same. worker_system() builds the one combined prompt, and list_prompts() serves the records
 * to the dispatcher. Nothing is cached, so each call computes its records again.
 */
#include "models/prompts.hpp"

#include "models/prompt_texts.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"

namespace bv::prompts {

namespace {

constexpr std::size_t kOwnerRulesChars = 6000;

// Title line without its leading '#' characters and surrounding white space.
std::string_view title_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A line with nothing but '#', or an empty one, gives npos; the minimum turns that into the
  // line's length, as removing more than the view holds is undefined.
  line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
  return text::trim(line);
}

}  // namespace

std::string_view role_name(PromptRole role) {
  // Indexed by the enum value, so the names must stay in the order of PromptRole.
  static constexpr std::array<std::string_view, kRoleCount> names = {
      "system", "coder", "planner", "reviewer", "security", "summarize", "vision", "vision_extract", "image_prompt"};
  return names[static_cast<std::size_t>(role)];
}

std::string_view text(PromptRole role) {
  switch (role) {
    case PromptRole::System: return texts::kSystem;
    case PromptRole::Coder: return texts::kCoder;
    case PromptRole::Planner: return texts::kPlanner;
    case PromptRole::Reviewer: return texts::kReviewer;
    case PromptRole::Security: return texts::kSecurity;
    case PromptRole::Summarize: return texts::kSummarize;
    case PromptRole::Vision: return texts::kVision;
    case PromptRole::VisionExtract: return texts::kVisionExtract;
    case PromptRole::ImagePrompt: return texts::kImagePrompt;
  }
  return {};
}

Json PromptInfo::to_json() const {
  Json j = Json::object();
  j["role"] = std::string(role_name(role));
  j["id"] = id;
  j["version"] = version;
  j["sha256"] = sha256;
  j["characters"] = characters;
  return j;
}

PromptInfo describe(PromptRole role, std::string_view body) {
  PromptInfo info;
  info.role = role;
  std::string_view title = title_of(body);
  std::string_view last = title.substr(title.rfind(' ') == std::string_view::npos ? 0 : title.rfind(' ') + 1);
  // A last word with a lower-case v in front is the version: "# Reviewer v4" gives v4, "#
  // Reviewer" gives v0.
  info.version = !last.empty() && last.front() == 'v' ? std::string(last) : std::string("v0");
  std::string_view id = title;
  // Ends because the version is never empty; "Reviewer v4" leaves "Reviewer ", which is then
  // trimmed.
  while (id.size() >= info.version.size() && id.substr(id.size() - info.version.size()) == info.version)
    id.remove_suffix(info.version.size());
  info.id = std::string(text::trim(id));
  info.sha256 = hash::sha256_hex(body).substr(0, 16);
  info.characters = body.size();
  return info;
}

PromptInfo info(PromptRole role) { return describe(role, text(role)); }

std::string fingerprint_of(const std::array<std::string_view, kRoleCount>& bodies) {
  std::string out;
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    // bodies[i] must be the text of kRoles[i].
    PromptInfo p = describe(kRoles[i], bodies[i]);
    if (i) out += ',';
    out += p.version + "@" + p.sha256.substr(0, 8);
  }
  return out;
}

std::string fingerprint() {
  std::array<std::string_view, kRoleCount> bodies;
  for (std::size_t i = 0; i < kRoleCount; ++i) bodies[i] = text(kRoles[i]);
  return fingerprint_of(bodies);
}

std::string worker_system(std::string_view owner_rules) {
  std::string_view system = text(PromptRole::System);
  // Only the coder title remains in the combined prompt; a text without a newline is kept whole.
  if (auto nl = system.find('\n'); nl != std::string_view::npos) system = text::trim(system.substr(nl + 1));
  std::string out(system);
  out += "\n\n";
  out += text(PromptRole::Coder);
  // Blank rules add no heading.
  if (!text::trim(owner_rules).empty()) {
    out += "\n\n# Owner rules and skills (validated, versioned)\n";
    out += utf8::take_chars(owner_rules, kOwnerRulesChars);
  }
  return out;
}

Json list_prompts() {
  Json out = Json::array();
  for (PromptRole role : kRoles) out.push_back(info(role).to_json());
  return out;
}

void register_commands(ipc::Dispatcher& d) {
  d.bind("list_prompts", [](const ipc::Args&) { return list_prompts(); });
}

}  // namespace bv::prompts
