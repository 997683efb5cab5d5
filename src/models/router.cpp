/*
 * Chooses the model that runs a task. score_complexity turns the task's text and figures into a
 * score with readable reasons, and select turns the purpose and that score into a role, then walks
 * upward from it until a profile has budget left and fits in memory. The ledger and budgets limit
 * repeated attempts, and the resource snapshot, read from a meminfo file, feeds the memory test.
 * Selections and ledgers convert to and from JSON with strict checks on reading. Nothing is kept
 * between calls, so a caller passes the current ledger and snapshot each time.
 */
#include "models/router.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <span>
#include <sstream>

#include "core/text.hpp"

namespace bv::router {

namespace {

using Keywords = std::span<const std::string_view>;

// Entries in these lists must be lower case, because the text is lowered before the search. Their
// order decides which keyword is named in the reason when several match.
constexpr std::string_view kSecurity[] = {
    "auth",     "login",  "password", "jwt",       "oauth",     "session",       "permission",
    "role",     "rbac",   "tenant",   "payment",   "billing",   "stripe",        "crypto",
    "encrypt",  "secret", "token",    "csrf",      "xss",       "injection",     "upload",
    "webhook",  "security", "seguridad", "autenticación", "permisos"};
constexpr std::string_view kDatabase[] = {"migration", "schema", "database", "prisma",     "sql",
                                "postgres",  "index",  "migración", "base de datos"};
constexpr std::string_view kCrossCutting[] = {
    "architecture", "redesign",    "refactor",         "concurrency",  "race",
    "deadlock",     "distributed", "cache invalidation", "performance", "memory leak",
    "state management", "arquitectura", "refactorizar", "cross-module", "debug",
    "intermittent"};
constexpr std::string_view kMechanical[] = {"typo",      "rename",      "css",       "style",    "comment",
                                  "docs",      "readme",      "translation", "translate",
                                  "import",    "label",       "copy text", "color",
                                  "boilerplate", "estilo",    "texto",     "traducción"};
// A separate list for file paths, with words such as "middleware" and "policy" that the text list
// lacks.
constexpr std::string_view kSecurityPaths[] = {"auth",     "permission", "session", "tenant", "payment",
                                     "billing",  "webhook",    "upload",  "crypto", "security",
                                     "middleware", "policy",   "rbac"};

// The first keyword of the group contained in the (lower-cased) text.
std::optional<std::string_view> first_contained(std::string_view lowered, Keywords group) {
  // Matching is by substring without word boundaries, so "migrations" matches "migration" and
  // "author" matches "auth".
  for (auto k : group)
    if (lowered.find(k) != std::string_view::npos) return k;
  return std::nullopt;
}

// Adds no quotation marks; it makes an owned string that can be joined with + to the rest of a
// reason.
std::string quoted(std::string_view s) { return std::string(s); }

}  // namespace

// These names are also the ones parse_role accepts and the JSON carries, so the two functions must
// change together.
std::string_view role_name(ModelRole role) {
  switch (role) {
    case ModelRole::Fast:
      return "fast";
    case ModelRole::Smart:
      return "smart";
    case ModelRole::Deep:
      return "deep";
  }
  return "fast";
}

std::optional<ModelRole> parse_role(std::string_view text) {
  if (text == "fast") return ModelRole::Fast;
  if (text == "smart") return ModelRole::Smart;
  if (text == "deep") return ModelRole::Deep;
  return std::nullopt;
}

// Takes exactly "R0" to "R5": "R3" gives 3, while "r3", "R6" and "R10" give nothing.
std::optional<std::uint8_t> parse_risk(std::string_view text) {
  if (text.size() == 2 && text[0] == 'R' && text[1] >= '0' && text[1] <= '5')
    return static_cast<std::uint8_t>(text[1] - '0');
  return std::nullopt;
}

// Starts at 2 and adjusts step by step, leaving a reason for each adjustment. "Rename a css class"
// matches one mechanical word group and ends at 1; "Fix typo in login label" is lifted to 4 by
// "login" and stays there.
Complexity score_complexity(const ComplexityInput& in, std::uint32_t fast_window) {
  const std::string lowered = text::to_lower(in.text);
  Complexity out;
  out.reasons.emplace_back("base: bounded implementation");
  std::uint32_t score = 2;
  if (auto k = first_contained(lowered, kSecurity)) {
    out.reasons.push_back("security-sensitive (" + quoted(*k) + ")");
    // Set and not added, so this has to come before the additions below or it would wipe them out.
    score = 4;
  }
  if (auto k = first_contained(lowered, kDatabase)) {
    // Each group adds its point once, however many of its words occur. A security task that also
    // touches a schema reaches 5.
    out.reasons.push_back("database impact (" + quoted(*k) + ")");
    score += 1;
  }
  if (auto k = first_contained(lowered, kCrossCutting)) {
    out.reasons.push_back("cross-cutting reasoning (" + quoted(*k) + ")");
    score += 1;
  }
  // Files and modules are weighed together and the larger effect counts: 4 to 8 files or 2 to 3
  // modules give 1 point, more than 8 files or more than 3 modules give 2.
  std::uint32_t breadth = 0;
  if (in.file_count > 8 || in.module_count > 3)
    breadth = 2;
  else if (in.file_count > 3 || in.module_count >= 2)
    breadth = 1;
  if (breadth > 0) {
    out.reasons.push_back(std::to_string(in.file_count) + " files / " +
                          std::to_string(in.module_count) + " modules");
    score += breadth;
  }
  if (in.risk && *in.risk >= 3 && *in.risk <= 5) {
    out.reasons.emplace_back("external or privileged side effects");
    score += 1;
  }
  if (in.failed_attempts > 0) {
    out.reasons.push_back(std::to_string(in.failed_attempts) + " previous failed attempt(s)");
    // Capped at 2 points, although the reason gives the full number of failures.
    score += std::min<std::uint32_t>(in.failed_attempts, 2);
  }
  // The limit is six tenths of the fast model's window: for 8192 it is 4915, so 4916 tokens add a
  // point. A window of 0 means unknown and turns the test off.
  if (fast_window != 0 && in.estimated_tokens > fast_window * 6u / 10u) {
    out.reasons.emplace_back("context larger than the fast model comfortably holds");
    score += 1;
  }
  // The reduction applies up to a score of 3, so a mechanical word cannot lower a security task,
  // which starts from 4. The lowest result is 1.
  if (score <= 3) {
    if (auto k = first_contained(lowered, kMechanical)) {
      out.reasons.push_back("mechanical change (" + quoted(*k) + ")");
      score -= 1;
    }
  }
  // The planner's estimate is a floor and comes after the reduction, so a mechanical word cannot
  // undo it. A lower estimate changes nothing.
  if (in.planner_estimate && score < *in.planner_estimate) {
    out.reasons.push_back("planner estimated complexity " + std::to_string(*in.planner_estimate));
    score = *in.planner_estimate;
  }
  // The additions can go past 5, so the cut is made once at the end, before narrowing to 8 bits.
  out.score = static_cast<std::uint8_t>(std::min<std::uint32_t>(score, 5));
  return out;
}

// True when either the text or one of the paths matches; each is tested against its own list.
bool is_security_sensitive(std::string_view text, const std::vector<std::string>& paths) {
  if (first_contained(text::to_lower(text), kSecurity)) return true;
  for (const auto& p : paths)
    if (first_contained(text::to_lower(p), kSecurityPaths)) return true;
  return false;
}

// ---------------------------------------------------------------------------

namespace {

// Keeps the mapping from role to counter in one place for both the ledger and the budgets, so that
// select compares like with like.
std::uint32_t pick(ModelRole role, std::uint32_t f, std::uint32_t s, std::uint32_t d) {
  switch (role) {
    case ModelRole::Fast:
      return f;
    case ModelRole::Smart:
      return s;
    case ModelRole::Deep:
      return d;
  }
  return d;
}


std::uint32_t read_u32(const Json& obj, const char* key) {
  const Json& v = decoded_member(obj, key);
  // Fractions and strings are refused here; the range test below then refuses negative numbers and
  // values above 4294967295. The key goes into the error so that the reader can tell which member
  // was wrong.
  if (!v.is_number_integer())
    throw DecodeError(key, "invalid type: " + json_kind(v) + ", expected u32");
  if ((!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > 0xFFFFFFFFull)
    throw DecodeError(key, "invalid value: " + json_kind(v) + ", expected u32");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Json temperature_json(const std::optional<float>& t) {
  return t ? Json(static_cast<double>(*t)) : Json(nullptr);
}

}  // namespace

std::uint32_t AttemptLedger::of(ModelRole role) const { return pick(role, fast, smart, deep); }
std::uint32_t RetryBudgets::of(ModelRole role) const { return pick(role, fast, smart, deep); }

Json AttemptLedger::to_json() const {
  Json j = Json::object();
  j["fast"] = fast;
  j["smart"] = smart;
  j["deep"] = deep;
  return j;
}

AttemptLedger AttemptLedger::from_json(const Json& v) {
  if (!v.is_object())
    throw DecodeError("", "invalid type: " + json_kind(v) + ", expected struct AttemptLedger");
  // All three counters are required; they are read in this order, and the first bad one is
  // reported.
  return AttemptLedger{read_u32(v, "fast"), read_u32(v, "smart"), read_u32(v, "deep")};
}

Json ResourceSnapshot::to_json() const {
  Json j = Json::object();
  j["totalMb"] = total_mb;
  j["availableMb"] = available_mb;
  j["loadedModels"] = loaded_models;
  return j;
}

Json ModelSelection::to_json() const {
  Json j = Json::object();
  j["providerId"] = provider_id;
  j["baseUrl"] = base_url;
  j["modelId"] = model_id;
  j["role"] = std::string(role_name(role));
  j["reasonCode"] = reason_code;
  j["complexity"] = complexity;
  j["contextWindow"] = context_window;
  j["temperature"] = temperature_json(temperature);
  return j;
}

// Members are checked one after another and the first that fails ends the decoding, so no partly
// filled selection is returned.
ModelSelection ModelSelection::from_json(const Json& v) {
  if (!v.is_object())
    throw DecodeError("", "invalid type: " + json_kind(v) + ", expected struct ModelSelection");
  auto text = [&](const char* key) { return decoded_text(v, key); };
  ModelSelection s;
  s.provider_id = text("providerId");
  s.base_url = text("baseUrl");
  s.model_id = text("modelId");
  std::string role = text("role");
  auto r = parse_role(role);
  if (!r)
    throw DecodeError("role", "unknown variant `" + role +
                                  "`, expected one of `fast`, `smart`, `deep`");
  s.role = *r;
  s.reason_code = text("reasonCode");
  std::uint32_t c = read_u32(v, "complexity");
  // The score is read as 32 bits and then held to 8, so 256 is refused instead of wrapping to 0.
  if (c > 255) throw DecodeError("complexity", "invalid value: integer `" + std::to_string(c) +
                                                   "`, expected u8");
  s.complexity = static_cast<std::uint8_t>(c);
  s.context_window = read_u32(v, "contextWindow");
  auto t = v.find("temperature");
  // A missing member and an explicit null mean the same, no temperature set; to_json writes null
  // in that case, so a selection can be read back.
  if (t != v.end() && !t->is_null()) {
    if (!t->is_number())
      throw DecodeError("temperature", "invalid type: " + json_kind(*t) + ", expected f32");
    s.temperature = to_f32(t->get<double>());
  }
  return s;
}

// Carries an empty ledger, since no attempt plays a part in this error.
RouteError RouteError::no_local_model() {
  return RouteError(Kind::NoLocalModel, "No local model is configured for the fast or smart role",
                    AttemptLedger{});
}

RouteError RouteError::budget_exhausted(const AttemptLedger& l) {
  return RouteError(Kind::BudgetExhausted,
                    "Retry budget exhausted (fast " + std::to_string(l.fast) + ", smart " +
                        std::to_string(l.smart) + ", deep " + std::to_string(l.deep) +
                        " attempts); the task needs a different strategy or human input",
                    l);
}

// ---------------------------------------------------------------------------

namespace {

// A profile whose model name is blank counts as not configured, even when enabled.
bool usable(const ModelProfile& p) { return p.enabled && !text::trim(p.model).empty(); }

// The first usable profile of a role wins, so list order is priority. The pointer leads into the
// caller's vector, which must stay unchanged while it is used.
const ModelProfile* profile_for(const std::vector<ModelProfile>& profiles, ModelRole role) {
  for (const auto& p : profiles)
    if (p.role == role && usable(p)) return &p;
  return nullptr;
}

bool is_loaded(const ResourceSnapshot& r, const std::string& model) {
  for (const auto& m : r.loaded_models)
    if (m == model) return true;
  return false;
}

// Unknown figures, a cost or total of 0, do not block a model, nor does one that is already
// loaded.
bool fits(const ModelProfile& p, const std::vector<ModelProfile>& all, const ResourceSnapshot& r) {
  const std::uint64_t cost = p.memory_cost_mb;
  if (cost == 0 || r.total_mb == 0 || is_loaded(r, p.model)) return true;
  // Fast and smart models are held against the machine's total and not against what is free now.
  // For 16384 MB the share is 13855 + 71 = 13926 MB.
  if (p.role != ModelRole::Deep) {
    // 85 % of the total, rounded down, without overflowing on absurd figures.
    const std::uint64_t share = r.total_mb / 100 * 85 + r.total_mb % 100 * 85 / 100;
    return cost <= share;
  }
  // Loaded models can be unloaded to make room for the deep one.
  std::uint64_t room = r.available_mb;
  // With 6000 MB available and a loaded model costing 9000, the room is 15000 MB, so a deep model
  // of 14000 fits.
  for (const auto& other : all)
    if (is_loaded(r, other.model)) room += other.memory_cost_mb;
  return room >= cost;
}

ModelSelection selection_of(const ModelProfile& p, std::uint8_t score, std::string reason) {
  ModelSelection s;
  s.provider_id = p.provider_id;
  s.base_url = p.base_url;
  s.model_id = p.model;
  s.role = p.role;
  s.reason_code = std::move(reason);
  s.complexity = score;
  s.context_window = p.context_window;
  s.temperature = p.temperature;
  return s;
}

// Cross-multiplied to avoid division, in 64 bits so the products cannot overflow. One success in 5
// runs gives 10 < 15 and is below; two give 20 and are not.
bool below_three_in_ten(std::uint32_t successes, std::uint32_t runs) {
  return static_cast<std::uint64_t>(successes) * 10 < static_cast<std::uint64_t>(runs) * 3;
}

}  // namespace

// Works in three stages: a starting role from purpose and score, corrections from the planner and
// past results, then a walk up the roles. Throws RouteError when no fast or smart model exists, or
// when the budgets leave nothing to try.
ModelSelection select(RoutePurpose purpose, const Complexity& complexity,
                      std::optional<ModelRole> preferred, const AttemptLedger& ledger,
                      const RetryBudgets& budgets, const std::vector<ModelProfile>& profiles,
                      const ResourceSnapshot& resources,
                      const std::optional<RoleEvidence>& evidence) {
  const ModelProfile* fast = profile_for(profiles, ModelRole::Fast);
  const ModelProfile* smart = profile_for(profiles, ModelRole::Smart);
  const ModelProfile* deep = profile_for(profiles, ModelRole::Deep);
  // A deep model alone is not enough. The last line of this function relies on this test: when
  // smart is missing, fast is certain to exist.
  if (!fast && !smart) throw RouteError::no_local_model();

  // Retry budgets bind implementing and repairing; the other purposes are routed without looking
  // at the ledger.
  const bool work = purpose == RoutePurpose::Implement || purpose == RoutePurpose::Repair;
  const std::uint8_t score = complexity.score;
  ModelRole role;
  std::string reason;
  switch (purpose) {
    case RoutePurpose::Implement:
    case RoutePurpose::Repair:
      if (score == 1 || score == 2) {
        role = ModelRole::Fast;
        reason = "bounded_task_uses_fast";
      } else if (score == 3 || score == 4) {
        role = ModelRole::Smart;
        reason = "moderate_reasoning_uses_senior";
      } else {
        role = ModelRole::Deep;
        reason = "exceptional_complexity_uses_deep";
      }
      // The preference can raise the role but not lower it. This comparison and the walk below
      // depend on the enum being ordered fast, smart, deep.
      if (preferred && *preferred > role) {
        role = *preferred;
        reason = "planner_preferred_role";
      }
      break;
    case RoutePurpose::Review:
      role = ModelRole::Smart;
      reason = "review_uses_senior";
      break;
    case RoutePurpose::SecurityReview:
      role = ModelRole::Smart;
      reason = "security_review_uses_senior";
      break;
    case RoutePurpose::Plan:
      role = ModelRole::Smart;
      reason = "planning_uses_senior";
      break;
    case RoutePurpose::Summary:
    default:
      role = ModelRole::Fast;
      reason = "summary_uses_fast";
      break;
  }

  if (evidence) {
    // Fewer than 5 runs are too few to count. The two tests run in sequence, so poor results at
    // both levels can take a task from fast through smart to deep in one call.
    if (role == ModelRole::Fast && evidence->fast_runs >= 5 &&
        below_three_in_ten(evidence->fast_successes, evidence->fast_runs)) {
      role = ModelRole::Smart;
      reason = "benchmark_history_escalation";
    }
    // This step also needs a deep profile to exist; otherwise the smart role is kept.
    if (work && role == ModelRole::Smart && evidence->smart_runs >= 5 &&
        below_three_in_ten(evidence->smart_successes, evidence->smart_runs) && deep) {
      role = ModelRole::Deep;
      reason = "benchmark_history_escalation";
    }
  }

  bool escalated = false;
  // With a score of 2 and the fast budget spent, the first pass sets escalated and the second
  // returns the smart model with "escalated_after_failures:bounded_task_uses_fast".
  for (int i = static_cast<int>(role); i <= static_cast<int>(ModelRole::Deep); ++i) {
    const auto r = static_cast<ModelRole>(i);
    const bool exhausted = work && ledger.of(r) >= budgets.of(r);
    const ModelProfile* p = profile_for(profiles, r);
    if (!p) {
      if (r == ModelRole::Deep) break;
      // A role without a profile still counts as exhausted when its budget is used up, so the
      // escalation is carried past the gap.
      escalated = escalated || exhausted;
      continue;
    }
    const bool fit = fits(*p, profiles, resources);
    // The deep model asks for its own minimum score, unless a lower role on this walk has run out
    // of attempts.
    const bool allowed = r != ModelRole::Deep || score >= p->min_complexity || escalated;
    if (!exhausted && fit && allowed)
      return selection_of(*p, score, escalated ? "escalated_after_failures:" + reason : reason);
    // Replaces the reason found so far, so a selection at a higher role tells that memory was the
    // cause of the move.
    if (!fit) reason = "insufficient_memory_for_" + std::string(role_name(r));
    if (r == ModelRole::Deep) break;
    escalated = escalated || exhausted;
  }

  // No memory test here: a model that does not fit may still run, only slower.
  const std::string fallback = "fallback_deep_unavailable";
  if (work) {
    // Smart comes before fast whatever role the walk began with, so a task may go back to a lower
    // role that still has attempts left.
    if (smart && ledger.smart < budgets.smart) return selection_of(*smart, score, fallback);
    if (fast && ledger.fast < budgets.fast) return selection_of(*fast, score, fallback);
    throw RouteError::budget_exhausted(ledger);
  }
  // Outside implementing and repairing there is no budget to exhaust, so some model is returned.
  return selection_of(smart ? *smart : *fast, score, fallback);
}

// ---------------------------------------------------------------------------

namespace {

// The kB value of one "Label:   1234 kB" line, or nothing.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view label) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the label directly, so "Inactive" does not match the "Inactive(file)"
    // line. The length test comes first and keeps the index within the line.
    if (line.size() <= label.size() || line.substr(0, label.size()) != label ||
        line[label.size()] != ':')
      continue;
    std::string_view rest = line.substr(label.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    // from_chars does not skip leading blanks, which is why they are stripped above, and it stops
    // at the blank before "kB". A matching line without a number gives nothing, and later lines
    // are not tried.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || p == rest.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

// Converts kB to MB by shifting 10 bits, rounding down: 16384000 kB gives 16000 MB. A figure
// without a line in the text keeps its default, apart from the available memory, which is then
// estimated.
MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures f;
  if (auto total = meminfo_value(text, "MemTotal")) f.total_mb = *total >> 10;
  if (auto avail = meminfo_value(text, "MemAvailable")) {
    f.available_mb = *avail >> 10;
  } else {
    // Kernels before 3.14 lack MemAvailable: free plus reclaimable page cache and slab.
    std::uint64_t kb = meminfo_value(text, "MemFree").value_or(0) +
                       meminfo_value(text, "Inactive(file)").value_or(0) +
                       meminfo_value(text, "SReclaimable").value_or(0);
    f.available_mb = kb >> 10;
  }
  return f;
}

// A meminfo file that cannot be opened is no error: the memory figures keep their defaults and the
// loaded models are still filled in.
ResourceSnapshot resource_snapshot(std::vector<std::string> loaded_models,
                                   const std::filesystem::path& meminfo) {
  ResourceSnapshot s;
  std::ifstream in(meminfo, std::ios::binary);
  if (in) {
    std::ostringstream buf;
    // Reads to the end of the stream and does not ask for the file's size, which is reported as 0
    // for files under /proc.
    buf << in.rdbuf();
    MemoryFigures f = parse_meminfo(buf.str());
    s.total_mb = f.total_mb;
    s.available_mb = f.available_mb;
  }
  s.loaded_models = std::move(loaded_models);
  return s;
}

}  // namespace bv::router
