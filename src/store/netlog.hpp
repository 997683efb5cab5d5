#pragma once
// The network request log: each outbound request made on the user's behalf is
// reported once, reduced to a destination without query, fragment or credentials,
// labelled with its purpose and stored as a "network.request" engineering event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/url.hpp"

namespace bv::db {
class Connection;
class EngineDb;
}  // namespace bv::db
namespace bv::ipc { class Dispatcher; }

namespace bv::netlog {

inline constexpr std::string_view kEventKind = "network.request";
inline constexpr std::size_t kMaxDestinationChars = 300;
inline constexpr std::size_t kMaxAgentTargetChars = 120;
inline constexpr std::uint32_t kDefaultListLimit = 200;
inline constexpr std::uint32_t kMaxListLimit = 1000;

// Fallback purposes of the callers: part of the log's vocabulary.
inline constexpr std::string_view kWebRequest = "web request";
inline constexpr std::string_view kWebSearch = "web search (Brave)";
inline constexpr std::string_view kVercelDeploy = "vercel preview deploy";
inline constexpr std::string_view kUpdateCheck = "update check";
inline constexpr std::string_view kAgentBrowserOpen = "agent browser_open";
// So that every request to the open network is listed, these are logged too.
inline constexpr std::string_view kModelUpdateCheck = "model update check";
inline constexpr std::string_view kAppUpdateCheck = "app update check";
inline constexpr std::string_view kModelProvider = "model provider";

struct NetEntry {
  std::string method;
  std::string destination;
  std::string host;
  std::string purpose;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
};
Json to_json(const NetEntry& e);

struct LoggedRequest {
  std::string at;
  std::string method;
  std::string destination;
  std::string host;
  std::string purpose;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
};
Json to_json(const LoggedRequest& r);

// The once-set slot through which reports reach the engine database. Until start-up
// fills it, reports are not stored.
class AppSlot {
public:
  // Returns false and keeps the first value when already set.
  bool set(std::shared_ptr<db::EngineDb> engine);
  std::shared_ptr<db::EngineDb> engine() const;

private:
  mutable std::mutex mu_;  // guards set_ and engine_: set once at start-up, read by every report
  bool set_ = false;
  std::shared_ptr<db::EngineDb> engine_;
};
// The running application's slot, filled at start-up; tests use slots of their own.
extern AppSlot application_slot;

// The purpose label of the operation running on this thread, if any.
const std::optional<std::string>& current_purpose();

// Runs `op` with `label` as the purpose of every request it reports, then restores
// the previous label (also when `op` throws).
template <typename F>
decltype(auto) with_purpose(std::string label, F&& op);

// "agent <action>: <first 120 characters of the target>".
std::string agent_label(std::string_view action, std::string_view target);

// Builds the entry as stored: destination without secrets cut to 300 characters,
// the host of the URL as given, the current label or the fallback.
NetEntry make_entry(std::string_view method, const url::Url& url, std::optional<std::uint16_t> status,
                    std::chrono::nanoseconds elapsed, std::string_view fallback_purpose);

// Reports one finished or failed request. Never fails towards the caller.
void record(std::string_view method, const url::Url& url, std::optional<std::uint16_t> status,
            std::chrono::nanoseconds elapsed, std::string_view fallback_purpose);
// The same through a given slot (start-up and tests).
void record(const AppSlot& slot, std::string_view method, const url::Url& url,
            std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
            std::string_view fallback_purpose);

// A finished request as code below the store reports it (the application updater): the
// address as text, the status when an answer came.
using RequestReport = std::function<void(std::string_view method, const std::string& address,
                                         std::optional<int> status, std::chrono::nanoseconds elapsed)>;

// Reports such requests through `slot` with `fallback_purpose`; an address that is no URL
// is left out, a status outside 1..65535 is stored as none. `slot` must outlive it.
RequestReport reporter(const AppSlot& slot, std::string_view fallback_purpose);

// The newest stored requests, newest first; the limit is clamped to 1..1000.
std::vector<LoggedRequest> list(db::Connection& conn, std::uint32_t limit);

// Binds `network_activity`.
void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& engine);

namespace detail {
class PurposeScope {
public:
  explicit PurposeScope(std::string label);
  ~PurposeScope();
  PurposeScope(const PurposeScope&) = delete;
  PurposeScope& operator=(const PurposeScope&) = delete;

private:
  std::optional<std::string> previous_;
};
}  // namespace detail

template <typename F>
decltype(auto) with_purpose(std::string label, F&& op) {
  detail::PurposeScope scope(std::move(label));
  return std::forward<F>(op)();
}

}  // namespace bv::netlog
