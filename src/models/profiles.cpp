/*
 * Converts model profiles between JSON, database rows and memory, checks them before they are
 * stored, and derives a default set from a list of models. JSON decoding runs through small typed
 * readers that throw DecodeError with the offending key, while range rules are applied separately,
 * when a profile is saved. Derivation reads a size in billions out of each model id, then picks
 * the smart model before the fast one, because fast must differ from smart and falls back to it.
 * The only state kept between calls is the compiled size pattern.
 */
#include "models/profiles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "models/provider.hpp"
#include "store/db.hpp"

namespace bv::router {

// ---------------------------------------------------------------------------
// JSON

const Json& decoded_member(const Json& obj, const char* key) {
  // A member that is present but null passes here and is turned down by the caller's type check.
  // The returned reference points into obj, so obj must outlive it.
  auto it = obj.find(key);
  if (it == obj.end()) throw DecodeError(key, std::string("missing field `") + key + "`");
  return *it;
}

std::string decoded_text(const Json& obj, const char* key) {
  const Json& v = decoded_member(obj, key);
  if (!v.is_string()) throw DecodeError(key, "invalid type: " + json_kind(v) + ", expected a string");
  return v.get<std::string>();
}

namespace {

bool read_bool(const Json& obj, const char* key) {
  const Json& v = decoded_member(obj, key);
  if (!v.is_boolean())
    throw DecodeError(key, "invalid type: " + json_kind(v) + ", expected a boolean");
  return v.get<bool>();
}

// Here max is the largest value the caller's field can hold and name is the type shown in the
// error, so the narrowing casts in from_json cannot lose bits.
std::uint64_t read_uint(const Json& obj, const char* key, std::uint64_t max, const char* name) {
  const Json& v = decoded_member(obj, key);
  // A fractional number such as 3.0 is a type error, not a value error, because it is not stored
  // as an integer.
  if (!v.is_number_integer())
    throw DecodeError(key, "invalid type: " + json_kind(v) + ", expected " + name);
  // The sign is tested before the unsigned read, since -1 read as unsigned would appear as
  // 18446744073709551615.
  if ((!v.is_number_unsigned() && v.get<std::int64_t>() < 0) || v.get<std::uint64_t>() > max)
    throw DecodeError(key, "invalid value: " + json_kind(v) + ", expected " + name);
  return v.get<std::uint64_t>();
}

std::vector<std::string> read_texts(const Json& obj, const char* key) {
  const Json& v = decoded_member(obj, key);
  if (!v.is_array()) throw DecodeError(key, "invalid type: " + json_kind(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One element that is not a string rejects the whole list; an empty array is accepted and
    // gives an empty list.
    if (!e.is_string())
      throw DecodeError(key, "invalid type: " + json_kind(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Json ModelProfile::to_json() const {
  Json j = Json::object();
  j["role"] = std::string(role_name(role));
  j["providerId"] = provider_id;
  j["baseUrl"] = base_url;
  j["model"] = model;
  j["contextWindow"] = context_window;
  j["enabled"] = enabled;
  j["minComplexity"] = min_complexity;
  j["loadOnDemand"] = load_on_demand;
  j["strengths"] = strengths;
  j["weaknesses"] = weaknesses;
  j["memoryCostMb"] = memory_cost_mb;
  j["priority"] = priority;
  // The float is widened to double, so 0.2f is written as roughly 0.200000003. An unset
  // temperature becomes null, which from_json reads back as unset.
  j["temperature"] = temperature ? Json(static_cast<double>(*temperature)) : Json(nullptr);
  return j;
}

// Members are read in a fixed order, so with several defects the error names the first one
// reached. Only types and integer widths are checked: a contextWindow of 0 decodes and is refused
// later by validate_profile.
ModelProfile ModelProfile::from_json(const Json& v) {
  if (!v.is_object())
    throw DecodeError("", "invalid type: " + json_kind(v) + ", expected struct ModelProfile");
  ModelProfile p;
  std::string role = decoded_text(v, "role");
  auto r = parse_role(role);
  if (!r)
    throw DecodeError("role", "unknown variant `" + role +
                                  "`, expected one of `fast`, `smart`, `deep`");
  p.role = *r;
  p.provider_id = decoded_text(v, "providerId");
  p.base_url = decoded_text(v, "baseUrl");
  p.model = decoded_text(v, "model");
  p.context_window = static_cast<std::uint32_t>(read_uint(v, "contextWindow", 0xFFFFFFFFull, "u32"));
  p.enabled = read_bool(v, "enabled");
  p.min_complexity = static_cast<std::uint8_t>(read_uint(v, "minComplexity", 255, "u8"));
  p.load_on_demand = read_bool(v, "loadOnDemand");
  p.strengths = read_texts(v, "strengths");
  p.weaknesses = read_texts(v, "weaknesses");
  p.memory_cost_mb = static_cast<std::uint32_t>(read_uint(v, "memoryCostMb", 0xFFFFFFFFull, "u32"));
  p.priority = static_cast<std::uint32_t>(read_uint(v, "priority", 0xFFFFFFFFull, "u32"));
  auto t = v.find("temperature");
  if (t != v.end() && !t->is_null()) {
    if (!t->is_number())
      throw DecodeError("temperature", "invalid type: " + json_kind(*t) + ", expected f32");
    // A huge value such as 1e300 becomes infinity here, which then fails the range test in
    // validate_profile.
    p.temperature = to_f32(t->get<double>());
  }
  return p;
}

Json profiles_to_json(const std::vector<ModelProfile>& profiles) {
  Json out = Json::array();
  for (const auto& p : profiles) out.push_back(p.to_json());
  return out;
}

// ---------------------------------------------------------------------------
// Validation and storage

void validate_profile(const ModelProfile& p, bool allow_external) {
  // The limit of 200 counts bytes of the name before trimming, whereas save_profile stores the
  // trimmed name.
  if (text::trim(p.model).empty() || p.model.size() > 200) throw Error("Model name is required");
  if (p.context_window < 1024 || p.context_window > 1048576)
    throw Error("Context window must be between 1,024 and 1,048,576 tokens");
  if (p.min_complexity < 1 || p.min_complexity > 5)
    throw Error("Minimum complexity must be 1 to 5");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (p.temperature && !(*p.temperature >= 0.0f && *p.temperature <= 2.0f))
    throw Error("Temperature must be between 0 and 2");
  // An ollama profile returns before its base_url is looked at, so the empty address set by
  // derived() is accepted.
  if (p.provider_id == "ollama") return;
  if (p.provider_id == "openai-compatible") {
    provider::validate_base_url(p.base_url, allow_external);
    return;
  }
  throw Error("Provider must be ollama or openai-compatible");
}

void save_profile(db::Connection& conn, const ModelProfile& p, bool allow_external) {
  validate_profile(p, allow_external);
  // The table holds one row per role: saving a second fast profile replaces every other column of
  // the first. The placeholders follow the column list, so a new column needs changes in the list,
  // the values, the update part and the binds.
  auto stmt = conn.prepare(
      "INSERT INTO model_profiles (role, provider_id, base_url, model, context_window, enabled, "
      "min_complexity, load_on_demand, strengths, weaknesses, memory_cost_mb, priority, "
      "temperature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(role) DO UPDATE SET provider_id = excluded.provider_id, "
      "base_url = excluded.base_url, model = excluded.model, "
      "context_window = excluded.context_window, enabled = excluded.enabled, "
      "min_complexity = excluded.min_complexity, load_on_demand = excluded.load_on_demand, "
      "strengths = excluded.strengths, weaknesses = excluded.weaknesses, "
      "memory_cost_mb = excluded.memory_cost_mb, priority = excluded.priority, "
      "temperature = excluded.temperature");
  stmt.bind(1, role_name(p.role));
  stmt.bind(2, p.provider_id);
  stmt.bind(3, p.base_url);
  stmt.bind(4, text::trim(p.model));
  stmt.bind(5, static_cast<std::int64_t>(p.context_window));
  stmt.bind(6, static_cast<std::int64_t>(p.enabled ? 1 : 0));
  stmt.bind(7, static_cast<std::int64_t>(p.min_complexity));
  stmt.bind(8, static_cast<std::int64_t>(p.load_on_demand ? 1 : 0));
  // Both lists are stored as JSON text in a single column, and tags() decodes them on loading.
  stmt.bind(9, dump_compact(Json(p.strengths)));
  stmt.bind(10, dump_compact(Json(p.weaknesses)));
  stmt.bind(11, static_cast<std::int64_t>(p.memory_cost_mb));
  stmt.bind(12, static_cast<std::int64_t>(p.priority));
  if (p.temperature)
    stmt.bind(13, static_cast<double>(*p.temperature));
  else
    stmt.bind(13, nullptr);
  stmt.run();
}

namespace {

// Checks the range before the caller narrows the value: an unchecked 300 in min_complexity would
// turn into 44 as an 8-bit number.
std::uint64_t column_uint(const db::Statement& row, int col, const char* name, std::uint64_t max) {
  std::int64_t v = row.integer(col);
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    throw Error("Integer " + std::to_string(v) + " out of range for column " + name);
  return static_cast<std::uint64_t>(v);
}

std::vector<std::string> tags(const std::string& text) {
  std::vector<std::string> out;
  // Parsing with exceptions off yields a discarded value on bad text, which is not an array, so
  // damaged text gives an empty list instead of failing the load. A single non-string element
  // likewise empties the list.
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<ModelProfile> load_profiles(db::Connection& conn) {
  // The CASE gives the order fast, smart, deep, the same order in which auto_profiles returns its
  // results. The numeric indexes below follow this column list.
  auto stmt = conn.prepare(
      "SELECT role, provider_id, base_url, model, context_window, enabled, min_complexity, "
      "load_on_demand, strengths, weaknesses, memory_cost_mb, priority, temperature "
      "FROM model_profiles "
      "ORDER BY CASE role WHEN 'fast' THEN 0 WHEN 'smart' THEN 1 ELSE 2 END");
  std::vector<ModelProfile> out;
  while (stmt.step()) {
    ModelProfile p;
    std::string role = stmt.text(0);
    // Text other than smart or deep loads as Fast, so a new role needs its own case here.
    p.role = role == "smart" ? ModelRole::Smart : role == "deep" ? ModelRole::Deep : ModelRole::Fast;
    p.provider_id = stmt.text(1);
    p.base_url = stmt.text(2);
    p.model = stmt.text(3);
    p.context_window = static_cast<std::uint32_t>(column_uint(stmt, 4, "context_window", 0xFFFFFFFFull));
    p.enabled = stmt.integer(5) != 0;
    p.min_complexity = static_cast<std::uint8_t>(column_uint(stmt, 6, "min_complexity", 255));
    p.load_on_demand = stmt.integer(7) != 0;
    p.strengths = tags(stmt.text(8));
    p.weaknesses = tags(stmt.text(9));
    p.memory_cost_mb = static_cast<std::uint32_t>(column_uint(stmt, 10, "memory_cost_mb", 0xFFFFFFFFull));
    p.priority = static_cast<std::uint32_t>(column_uint(stmt, 11, "priority", 0xFFFFFFFFull));
    if (!stmt.is_null(12)) p.temperature = to_f32(stmt.real(12));
    out.push_back(std::move(p));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Derivation

namespace {

const regex::Regex& size_pattern() {
  // The number must follow the start or one of : - _ / and its b must be followed by the end or
  // one of - _ : and the dot. So qwen2.5-coder:7b gives 7, not 2.5, while 8x7b gives no match
  // because x precedes the 7.
  static const regex::Regex re = regex::must_compile(
      R"((?:^|[:\-_/])(\d+(?:\.\d+)?)b(?:$|[\-_:.]))", "model size pattern does not compile");
  return re;
}

struct Candidate {
  // Points into the vector passed to auto_profiles, which must stay unchanged while candidates are
  // in use.
  const provider::ProviderModel* model;
  float billions;
  std::int64_t tenths;  // sizes closer than 0.1 billion compare equal
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Expects a lowercased id. The deepcoder entry matters because that name also contains coder and
// would otherwise gain the coder preference for the fast role.
bool is_reasoning_model(const std::string& lowered) {
  for (auto k : {"deepcoder", "-r1", "r1:", "qwq", "deepseek-r1"})
    if (contains(lowered, k)) return true;
  return false;
}

ModelProfile derived(ModelRole role, const Candidate& c) {
  ModelProfile p;
  p.role = role;
  p.provider_id = "ollama";
  p.base_url = "";
  p.model = c.model->id;
  p.load_on_demand = true;
  p.priority = 10;
  p.memory_cost_mb = memory_cost_mb(c.model->size_bytes, c.billions);
  const std::vector<std::string> reasoning = {"architecture", "debugging", "review", "security"};
  switch (role) {
    case ModelRole::Fast:
      p.enabled = true;
      p.context_window = 16384;
      p.min_complexity = 1;
      p.temperature = 0.2f;
      p.strengths = {"crud", "tests", "components", "boilerplate"};
      p.weaknesses = {"large-refactor", "architecture"};
      break;
    case ModelRole::Smart:
      p.enabled = true;
      p.context_window = 32768;
      p.min_complexity = 1;
      p.temperature = 0.1f;
      p.strengths = reasoning;
      break;
    case ModelRole::Deep:
      // A derived Deep profile starts disabled, so recommended_parallel_workers does not count it
      // until it is enabled.
      p.enabled = false;
      p.context_window = 32768;
      p.min_complexity = 5;
      p.temperature = 0.1f;
      p.strengths = reasoning;
      break;
  }
  return p;
}

}  // namespace

float to_f32(double value) {
  // Converting a double beyond the float range is undefined in C++, so such values become infinity
  // first. NaN fails both tests and passes through as NaN.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::optional<float> parameter_billions(std::string_view model_id) {
  const std::string lowered = text::to_lower(model_id);
  auto m = size_pattern().find(lowered);
  if (!m) return std::nullopt;
  std::string_view digits = m->group(1);
  float value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole digit group must be consumed and fit a float; otherwise the model counts as having
  // no known size.
  if (ec != std::errc() || p != digits.data() + digits.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::uint32_t memory_cost_mb(std::optional<std::uint64_t> size_bytes, float billions) {
  if (size_bytes) {
    // Shifting by 20 turns bytes into whole MiB, rounded down, and 1024 is added on top:
    // 4,700,000,000 bytes give 4482 + 1024 = 5506.
    std::uint64_t mb = (*size_bytes >> 20) + 1024;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(mb, 0xFFFFFFFFull));
  }
  // Single precision, as the size itself was read.
  float mb = billions * 700.0f;
  // Without a byte size the estimate is 700 per billion, so 7 billion gives 4900. The negated test
  // sends NaN to 0 as well.
  if (!(mb > 0)) return 0;
  // As a float this constant rounds up to 4294967296, so every value that reaches the cast below
  // fits 32 bits.
  if (mb >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(mb);
}

std::vector<ModelProfile> auto_profiles(const std::vector<provider::ProviderModel>& models) {
  std::vector<Candidate> cands;
  for (const auto& m : models) {
    // Embedding models are left out, as are models whose id shows no size.
    if (contains(m.id, "embed")) continue;
    auto b = parameter_billions(m.id);
    if (!b) continue;
    cands.push_back({&m, *b, static_cast<std::int64_t>(std::trunc(*b * 10.0f))});
  }
  // Ascending order makes the last candidate the largest, and stability keeps equal sizes in input
  // order. The vector must not change after this, since smart, fast and deep point into it.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.billions < b.billions; });
  if (cands.empty()) return {};

  // Smart: the best of 13 to 26 billion, gpt-oss first; else the largest.
  const Candidate* smart = nullptr;
  auto starts_gpt = [](const Candidate& c) { return c.model->id.rfind("gpt-oss", 0) == 0; };
  for (const auto& c : cands) {
    if (c.tenths < 130 || c.tenths > 260) continue;
    // Pairs compare the name flag before the size, so gpt-oss:20b (true, 200) beats a 24b model
    // (false, 240). With >= the later of two equals wins.
    if (!smart || std::pair(starts_gpt(c), c.tenths) >= std::pair(starts_gpt(*smart), smart->tenths))
      smart = &c;
  }
  // With only a 7b and a 70b model, smart becomes the 70b one, and deep below picks the same
  // model.
  if (!smart) smart = &cands.back();

  // Fast: a non-reasoning model of 3 to 15.5 billion, coder models first; else smart.
  const Candidate* fast = nullptr;
  auto is_coder = [](const Candidate& c) {
    return contains(c.model->id, "coder") || contains(c.model->id, "code");
  };
  for (const auto& c : cands) {
    if (c.tenths < 30 || c.tenths >= 155) continue;
    if (is_reasoning_model(text::to_lower(c.model->id))) continue;
    if (c.model->id == smart->model->id) continue;
    // The coder flag outranks size: a 7b coder (true, 70) beats a plain 8b (false, 80). The strict
    // > keeps the earlier of two equals, unlike the smart choice.
    if (!fast || std::pair(is_coder(c), c.tenths) > std::pair(is_coder(*fast), fast->tenths))
      fast = &c;
  }
  if (!fast) fast = smart;

  const Candidate* deep = nullptr;
  // Only sizes from 26.1 billion up qualify, the largest winning; when there are none, no Deep
  // profile is returned.
  for (const auto& c : cands)
    if (c.tenths > 260 && (!deep || c.tenths >= deep->tenths)) deep = &c;

  std::vector<ModelProfile> out;
  out.push_back(derived(ModelRole::Fast, *fast));
  out.push_back(derived(ModelRole::Smart, *smart));
  if (deep) out.push_back(derived(ModelRole::Deep, *deep));
  return out;
}

std::uint32_t recommended_parallel_workers(const std::vector<ModelProfile>& profiles,
                                           std::uint64_t total_mb) {
  // Counts distinct names among enabled profiles, so fast and smart sharing one model count once
  // and give a single worker. Two workers need two different models and a total_mb of at least
  // 32768.
  std::vector<std::string> names;
  for (const auto& p : profiles)
    if (p.enabled && std::find(names.begin(), names.end(), p.model) == names.end())
      names.push_back(p.model);
  return names.size() >= 2 && total_mb >= 32768 ? 2 : 1;
}

}  // namespace bv::router
