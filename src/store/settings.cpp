/*
 * Keeps the engine settings as one JSON text in a single row of engine_settings and turns it into
 * a checked EngineSettings and back. Reading lays the stored members over the defaults, parses the
 * result strictly, corrects role, language and channel, and falls back to the defaults if
 * validation still fails. Saving validates first, compares with what reading gives now, and then
 * writes the whole record. Both directions ask a role source, held in a mutex-guarded global,
 * which role the installation really has; until one is set, that role is "unconfigured".
 */
#include "store/settings.hpp"

#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include "core/url.hpp"
#include "store/events.hpp"

namespace bv::settings {
namespace {

constexpr std::array<std::string_view, 7> kLanguages = {"en", "es", "da", "de", "fr", "pt", "it"};

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

enum class UrlCheck { Ok, Invalid, NotHttpsOrCredentials };

// Parsing comes first because scheme and credentials can only be read from a parsed URL. The two
// failures stay apart so that validate() can word them differently.
UrlCheck check_update_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return UrlCheck::Invalid;
  if (parsed->scheme != "https" || parsed->has_credentials()) return UrlCheck::NotHttpsOrCredentials;
  return UrlCheck::Ok;
}

// ---- strict JSON reading ----

const Json& member(const Json& j, const char* key) {
  // The returned reference points into j, so j must outlive its use.
  auto it = j.find(key);
  if (it == j.end()) throw Error(std::string("missing field `") + key + "`");
  return *it;
}

// For a string stored under autoReview the text reads: invalid type: string, expected a boolean
// for field autoReview, with the field name quoted.
[[noreturn]] void mistyped(const char* key, const Json& v, const char* expected) {
  throw Error(std::string("invalid type: ") + v.type_name() + ", expected " + expected + " for field `" + key +
              "`");
}

bool read_bool(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (!v.is_boolean()) mistyped(key, v, "a boolean");
  return v.get<bool>();
}

std::string read_text(const Json& j, const char* key) {
  const Json& v = member(j, key);
  if (!v.is_string()) mistyped(key, v, "a string");
  return v.get<std::string>();
}

std::uint32_t read_u32(const Json& j, const char* key) {
  const Json& v = member(j, key);
  // Whole, non-negative numbers only; nlohmann keeps those as unsigned.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    mistyped(key, v, "an unsigned 32-bit integer");
  // The sign was checked above, so reading as 64 bits loses nothing. The bound must be tested
  // before the cast: 4294967296 is refused here, where the cast alone would turn it into 0.
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) mistyped(key, v, "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(n);
}

std::mutex g_role_mu;  // guards g_role_source; held to set or copy it, never while it runs
VerifiedRoleSource g_role_source;

}  // namespace

bool is_supported_language(std::string_view code) {
  for (auto l : kLanguages)
    if (code == l) return true;
  return false;
}

// Returns the first problem found, or nullopt when the record is acceptable. save() throws that
// text, while load() answers any problem with the defaults, so a tighter limit here also affects
// records already stored.
std::optional<std::string> EngineSettings::validate() const {
  if (!one_of(node_role, {"team", "unconfigured", "owner"})) return "Installation role must be owner or team";
  if (!one_of(default_profile, {"fast", "deep"})) return "Profile must be fast or deep";
  if (context_budget_tokens < 2048 || context_budget_tokens > 262144)
    return "Context budget must be between 2,048 and 262,144 tokens";
  // The counts are unsigned, so only upper bounds are needed; 0 passes and means no retries.
  if (worker_retries > 5 || senior_retries > 5 || deep_retries > 3)
    return "Retry budgets are capped at 5/5/3 to prevent loops";
  if (max_parallel_workers < 1 || max_parallel_workers > 4) return "Parallel workers must be 1 to 4";
  if (command_timeout_secs < 10 || command_timeout_secs > 3600) return "Command timeout must be 10 to 3,600 seconds";
  if (!one_of(update_channel, {"stable", "owner-lab"})) return "Update channel must be stable or owner-lab";
  if (!is_supported_language(interface_language)) return "Unsupported interface language";
  // An empty URL is valid and skips the check.
  if (!update_url.empty()) {
    switch (check_update_url(update_url)) {
      case UrlCheck::Invalid:
        return "Invalid update URL";
      case UrlCheck::NotHttpsOrCredentials:
        return "Update URL must be HTTPS without credentials";
      case UrlCheck::Ok:
        break;
    }
  }
  // This rule spans two fields. load() resets such a channel to stable before validating, so in
  // practice it stops a save.
  if (update_channel == "owner-lab" && node_role != "owner")
    return "The owner-lab channel is available only on the Owner Node";
  return std::nullopt;
}

// The keys must match those in from_json(). load() uses this output of a default object as its
// base, so a key read there but not written here would make every load throw for a missing field.
Json EngineSettings::to_json() const {
  Json j = Json::object();
  j["nodeRole"] = node_role;
  j["autonomousApprovedActions"] = autonomous_approved_actions;
  j["autoReview"] = auto_review;
  j["autoFixFindings"] = auto_fix_findings;
  j["internetTools"] = internet_tools;
  j["externalAiProviders"] = external_ai_providers;
  j["contextBudgetTokens"] = context_budget_tokens;
  j["defaultProfile"] = default_profile;
  j["workerRetries"] = worker_retries;
  j["seniorRetries"] = senior_retries;
  j["deepRetries"] = deep_retries;
  j["maxParallelWorkers"] = max_parallel_workers;
  j["autoModelRouting"] = auto_model_routing;
  j["commandTimeoutSecs"] = command_timeout_secs;
  j["continuousLearning"] = continuous_learning;
  j["autoPromote"] = auto_promote;
  j["checkAppUpdatesAutomatically"] = check_app_updates_automatically;
  j["checkUpdatesAutomatically"] = check_updates_automatically;
  j["updateChannel"] = update_channel;
  j["updateUrl"] = update_url;
  j["autoCheckpoint"] = auto_checkpoint;
  j["interfaceLanguage"] = interface_language;
  return j;
}

// Throws at the first missing or mistyped field and ignores unknown keys. Ranges and allowed words
// are not checked here; that is left to validate().
EngineSettings EngineSettings::from_json(const Json& j) {
  if (!j.is_object())
    throw Error(std::string("invalid type: ") + j.type_name() + ", expected struct EngineSettings");
  EngineSettings s;
  s.node_role = read_text(j, "nodeRole");
  s.autonomous_approved_actions = read_bool(j, "autonomousApprovedActions");
  s.auto_review = read_bool(j, "autoReview");
  s.auto_fix_findings = read_bool(j, "autoFixFindings");
  s.internet_tools = read_bool(j, "internetTools");
  s.external_ai_providers = read_bool(j, "externalAiProviders");
  s.context_budget_tokens = read_u32(j, "contextBudgetTokens");
  s.default_profile = read_text(j, "defaultProfile");
  s.worker_retries = read_u32(j, "workerRetries");
  s.senior_retries = read_u32(j, "seniorRetries");
  s.deep_retries = read_u32(j, "deepRetries");
  s.max_parallel_workers = read_u32(j, "maxParallelWorkers");
  s.auto_model_routing = read_bool(j, "autoModelRouting");
  s.command_timeout_secs = read_u32(j, "commandTimeoutSecs");
  s.continuous_learning = read_bool(j, "continuousLearning");
  s.auto_promote = read_bool(j, "autoPromote");
  s.check_app_updates_automatically = read_bool(j, "checkAppUpdatesAutomatically");
  s.check_updates_automatically = read_bool(j, "checkUpdatesAutomatically");
  s.update_channel = read_text(j, "updateChannel");
  s.update_url = read_text(j, "updateUrl");
  s.auto_checkpoint = read_bool(j, "autoCheckpoint");
  s.interface_language = read_text(j, "interfaceLanguage");
  return s;
}

void set_verified_role_source(VerifiedRoleSource source) {
  std::lock_guard<std::mutex> lock(g_role_mu);
  g_role_source = std::move(source);
}

std::string verified_role(db::Connection& conn) {
  // The source is copied under the lock and called after it is released, so a slow source holds up
  // no other thread and one that calls set_verified_role_source() does not deadlock.
  VerifiedRoleSource source;
  {
    std::lock_guard<std::mutex> lock(g_role_mu);
    source = g_role_source;
  }
  if (!source) return "unconfigured";
  std::string role;
  try {
    role = source(conn);
  } catch (...) {
    // The role status could not be read: the installation counts as unconfigured.
    return "unconfigured";
  }
  // Any other text counts as unconfigured, so callers have just three values to handle.
  return one_of(role, {"owner", "team"}) ? role : "unconfigured";
}

namespace {

// Returns nullopt only when there is no row; save_parallel_workers() relies on this to tell a
// missing record from an unreadable one.
std::optional<std::string> stored_text(db::Connection& conn) {
  auto st = conn.prepare("SELECT value FROM engine_settings WHERE key = ?1");
  st.bind(1, kStorageKey);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void write_stored(db::Connection& conn, const std::string& text) {
  auto st = conn.prepare(
      "INSERT INTO engine_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  st.bind(1, kStorageKey).bind(2, text);
  st.run();
}

}  // namespace

EngineSettings load(db::Connection& conn) {
  // With no stored record the defaults still take the verified role.
  const std::string stored = stored_text(conn).value_or("{}");

  // Members missing from the stored text keep their defaults: a stored {"workerRetries":3} changes
  // that one field. Text that does not parse, or is not an object, changes none. The merge is by
  // top-level key, and a stored null replaces the default too, which from_json() then refuses.
  Json merged = EngineSettings{}.to_json();
  Json parsed = Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) merged[it.key()] = it.value();
  }
  // A stored member of the wrong type throws out of load() rather than giving defaults.
  EngineSettings s = EngineSettings::from_json(merged);

  // A verified role overrides the stored one. Without one, a stored "owner" is not believed and
  // drops to unconfigured, while a stored "team" stays. This must precede the channel check below,
  // which depends on the final role.
  std::string role = verified_role(conn);
  if (role != "unconfigured") {
    s.node_role = role;
  } else if (s.node_role == "owner") {
    s.node_role = "unconfigured";
  }
  if (!is_supported_language(s.interface_language)) s.interface_language = "en";
  // Off the Owner Node an owner-lab channel reads as stable: leaving the role (or a
  // revoked key) must not turn the user's whole record into the defaults, which the
  // next save of any settings view would then write over it.
  if (s.update_channel == "owner-lab" && s.node_role != "owner") s.update_channel = "stable";
  // One bad value, such as a context budget of 1000, replaces the whole result with defaults.
  // Nothing is written, so the stored row stays as it was.
  if (s.validate()) return EngineSettings{};
  return s;
}

// Returns the record as written, which can differ from the argument, so callers should go on with
// the result. All checks come before the first write, so a refused save leaves the row untouched.
EngineSettings save(db::Connection& conn, EngineSettings next) {
  if (auto problem = next.validate()) throw Error(*problem);
  EngineSettings current = load(conn);
  if (next.node_role == "owner" && verified_role(conn) != "owner") throw Error(std::string(kOwnerRefusal));
  if (next.node_role != "owner") next.auto_promote = false;
  // The comparison uses the effective role from load(), not the raw stored text, so the event
  // names the role that was in force.
  if (next.node_role != current.node_role) {
    events::record_on(conn, std::nullopt, std::nullopt, "settings.role_changed",
                      "Installation role changed from " + current.node_role + " to " + next.node_role,
                      Json::object());
  }
  write_stored(conn, dump_compact(next.to_json()));
  return next;
}

// With a stored context budget of 1000 and autoModelRouting false, load() yields the defaults, yet
// this returns false from the raw row. The effective value is used when the row is absent,
// unreadable or lacks the member.
bool auto_model_routing_of(db::Connection& conn) {
  EngineSettings effective = load(conn);
  // A record that fails validation reads as the defaults, where routing is on; the
  // user's own switch still decides.
  if (auto row = stored_text(conn)) {
    Json parsed = Json::parse(*row, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      auto it = parsed.find("autoModelRouting");
      if (it != parsed.end() && it->is_boolean()) return it->get<bool>();
    }
  }
  return effective.auto_model_routing;
}

void save_parallel_workers(db::Connection& conn, std::uint32_t workers) {
  // The range is tested here because the patching path below writes without calling validate().
  if (workers < 1 || workers > 4) throw Error("Parallel workers must be 1 to 4");
  auto row = stored_text(conn);
  if (!row) {
    // Starting from load() rather than plain defaults carries the verified role along, so save()
    // sees no role change and records no event.
    EngineSettings s = load(conn);
    s.max_parallel_workers = workers;
    save(conn, s);
    return;
  }
  // Only this member of the raw text is replaced. Corrections that load() makes in memory, such as
  // a downgraded role or channel, are therefore not written back.
  auto patched = with_member_replaced(*row, "maxParallelWorkers", Json(workers));
  if (!patched) return;  // unreadable text: only the user's own save replaces it
  if (*patched != *row) write_stored(conn, *patched);
}

// Gives defaults when the database or the stored record raises a standard exception. The caller
// cannot tell these from real settings, so the result should not be saved back over the user's
// record.
EngineSettings settings_of(db::EngineDb& db) {
  try {
    return db.with([](db::Connection& c) { return load(c); });
  } catch (const std::exception&) {
    return EngineSettings{};
  }
}

}  // namespace bv::settings
