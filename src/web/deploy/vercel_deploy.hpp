#pragma once
// Preview deploys to Vercel. First a workspace becomes a plan: the exact files that would
// be uploaded with their sizes and SHA-1 digests, what is never uploaded and why, and the
// files refused because they hold a secret. The user approves the plan; the deployment
// then takes it from the store exactly once and uploads exactly those files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "store/netlog.hpp"
#include "web/credentials/credentials.hpp"

namespace re2 {
class RE2;
}
namespace bv::db {
class EngineDb;
}

namespace bv::vercel_deploy {

inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;     // 50 MiB
inline constexpr std::uint64_t kMaxTotalBytes = 262'144'000;   // 250 MiB
inline constexpr std::size_t kMaxFiles = 10'000;
inline constexpr std::chrono::seconds kPlanLifetime{1800};

inline constexpr std::string_view kNoFolder = "The workspace folder does not exist";
inline constexpr std::string_view kNotFolder = "The workspace is not a folder";
inline constexpr std::string_view kProtected = "This folder is protected and cannot be deployed";
inline constexpr std::string_view kUnknownPlan = "Unknown or already used deployment plan";
inline constexpr std::string_view kExpiredPlan = "This deployment plan expired; prepare it again";

inline constexpr std::string_view kAlwaysExcludedReason = "always excluded (dependencies, caches or credentials)";
inline constexpr std::string_view kEnvReason = "environment file (may contain secrets)";
inline constexpr std::string_view kKeyReason = "private key or certificate";
inline constexpr std::string_view kCredentialsReason = "credentials file";
inline constexpr std::string_view kSystemReason = "system file";

// Folder names never entered, compared exactly.
inline const std::vector<std::string> kAlwaysExcluded = {".git",   "node_modules", ".vercel", ".next", ".turbo",
                                                          ".cache", ".svelte-kit",  ".nuxt",   ".ssh",  ".aws",
                                                          ".gnupg", ".docker",      ".kube"};

struct PlannedFile {
  std::string path;  // relative, "/"-joined
  std::uint64_t size = 0;
  std::string sha;  // SHA-1, 40 lower-case hex digits
};

struct SkippedFile {
  std::string path;
  std::string reason;
};

struct DeployPlan {
  std::string id;
  std::string project_name;
  std::string workspace;
  std::vector<PlannedFile> files;
  std::uint64_t total_bytes = 0;
  std::vector<SkippedFile> excluded;
  std::vector<SkippedFile> blocked;
  std::vector<std::string> ignore_files;
  bool token_configured = false;

  // "Preview deployment plan for …: n files, k KB. …", as the agent answers with it.
  std::string summary() const;
};
Json to_json(const DeployPlan& plan);  // the wire record, keys in their fixed order
DeployPlan plan_from_json(const Json& j);

// A Vercel project name from a folder name (lower case, [a-z0-9._-], at most 100
// characters, "brindlecot-preview" when nothing is left).
std::string project_name(std::string_view folder);

// The reason a file name is never uploaded, or nothing: environment files, the workspace
// tools' credential files but .npmrc (a build reads it; the secret scan judges it), .DS_Store.
std::optional<std::string> sensitive_reason(std::string_view file_name);

struct SecretPattern {
  const re2::RE2* expression;
  std::string label;
};
// The secret expressions in their fixed order, compiled once.
const std::vector<SecretPattern>& secret_patterns();

// "{label} on line {n}" for the first line whose leftmost match of some pattern (tried in
// order) does not look like a sample ("example", "placeholder", "xxxx"); nothing when
// the text is clean. Bytes that are not UTF-8 are read as replacement characters.
std::optional<std::string> scan_for_secret(std::string_view bytes);

struct PrepareOptions {
  credentials::Sources keys{};  // only asked whether a token is configured
  // Locations never deployed (the system's and the user's credential folders).
  std::function<bool(const std::filesystem::path&)> is_protected;
  const CancelToken* cancel = nullptr;
};

// Scans the workspace into a plan with a fresh id. Blocking file-system work. Throws
// bv::Error with the plan's failure sentences.
DeployPlan prepare(const std::filesystem::path& workspace, const PrepareOptions& options);

// Prepared plans by id, each handed out at most once and only within 30 minutes.
class DeployStore {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DeployStore(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Drops plans stored 1800 s or more ago, then stores this one under its id.
  void insert(DeployPlan plan);
  // Removes and returns the plan. Throws kUnknownPlan, or kExpiredPlan when it was stored
  // more than 1799 whole seconds ago (it is gone either way).
  DeployPlan take(const std::string& id);
  // Removes the plan if present.
  void discard(const std::string& id);

private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, DeployPlan>> plans_;  // guarded by mu_
};

// What follows a prepared plan's acceptance: a "deploy.prepared" event (when the database
// is open; a failure to record is ignored) and the plan's place in the store.
void keep_plan(DeployStore& store, db::EngineDb* engine, const DeployPlan& plan);

// ---- The deployment of an approved plan ---------------------------------------------

inline constexpr std::string_view kCreatedBy = "brindlecot-code";
inline constexpr std::string_view kReplyTooLarge = "Vercel reply exceeded the 1 MiB limit";
inline constexpr std::string_view kUnreadable = "Vercel returned an unreadable deployment";
inline constexpr std::string_view kNoDeploymentId = "Vercel did not return a deployment id";
inline constexpr std::string_view kInvalidApiUrl = "Invalid Vercel API URL";

struct DeployResult {
  std::string id;
  std::string url;  // "https://" put in front when the service gave none; empty when none
  std::string state;
  std::optional<std::string> inspector_url;
  std::size_t files_uploaded = 0;
  std::uint64_t duration_ms = 0;
};
Json to_json(const DeployResult& result);

// The service's address, the poll and the limits of one deployment; the defaults are the
// real ones.
struct DeployConfig {
  std::string base = "https://api.vercel.com";
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds limit{600'000};  // after creation; reaching it is not a failure
  std::chrono::milliseconds request_timeout{120'000};
  std::size_t reply_cap = 1024 * 1024;  // creation and status replies
  unsigned uploads_in_flight = 6;
  const netlog::AppSlot* log = &netlog::application_slot;
  const CancelToken* cancel = nullptr;  // raised at quit: every request ends within a second
};

// Every planned file as it is now, in plan order; throws when one is gone, changed type,
// cannot be read or changed since the plan was made.
std::vector<std::pair<PlannedFile, std::string>> verify_unchanged(const DeployPlan& plan);

// "Vercel {label} failed: HTTP {status}{hint} {message}", trimmed.
std::string api_error(std::string_view label, int status, std::string_view body);

// Re-checks the files, uploads each distinct content once (at most `uploads_in_flight` at a
// time), creates the deployment and follows it until READY, ERROR or CANCELED or the
// limit. Every request goes to the network log under the calling thread's purpose.
// Throws bv::Error with sentences not yet made safe of the token.
DeployResult deploy(const DeployPlan& plan, const std::string& token, const DeployConfig& config);

// prepare, then keep_plan: the plan the settings' "Prepare preview" shows.
DeployPlan prepare_preview_plan(DeployStore& store, db::EngineDb* engine, const std::filesystem::path& workspace,
                                const PrepareOptions& options);

}  // namespace bv::vercel_deploy
