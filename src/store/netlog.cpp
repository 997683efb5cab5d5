/*
 * Turns outgoing requests into engineering events and reads them back as a list. A request's
 * method, address, status and duration become a NetEntry, whose purpose comes from the label set
 * on the current thread or from a fallback, and the entry is stored as the event's JSON detail.
 * The engine to write to is taken from a slot, so requests made before the slot is filled are not
 * recorded. Reading tolerates details that lack fields or do not parse.
 */
#include "store/netlog.hpp"

#include <limits>

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "store/db.hpp"
#include "store/events.hpp"

namespace bv::netlog {

AppSlot application_slot;

namespace {

// Per thread, so a label covers requests recorded on the thread that set it; work handed to
// another thread does not carry it along.
thread_local std::optional<std::string> t_purpose;

std::string text_field(const Json& detail, const char* key) {
  if (!detail.is_object()) return {};
  auto it = detail.find(key);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers and fractions count as absent, so -1 and 200.5 both give nullopt.
std::optional<std::uint64_t> whole_field(const Json& detail, const char* key) {
  if (!detail.is_object()) return std::nullopt;
  auto it = detail.find(key);
  if (it == detail.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

namespace detail {
// Scopes nest: with "a" outside and "b" inside, ending the inner one brings back "a". They must
// end in reverse order on the thread that began them.
PurposeScope::PurposeScope(std::string label) : previous_(std::move(t_purpose)) { t_purpose = std::move(label); }
PurposeScope::~PurposeScope() { t_purpose = std::move(previous_); }
}  // namespace detail

const std::optional<std::string>& current_purpose() { return t_purpose; }

bool AppSlot::set(std::shared_ptr<db::EngineDb> engine) {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_) return false;
  set_ = true;
  engine_ = std::move(engine);
  return true;
}

std::shared_ptr<db::EngineDb> AppSlot::engine() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Handing out a shared_ptr copy keeps the engine alive for the caller after the lock is
  // released.
  return engine_;
}

Json to_json(const NetEntry& e) {
  Json j;
  j["method"] = e.method;
  j["destination"] = e.destination;
  j["host"] = e.host;
  j["purpose"] = e.purpose;
  j["status"] = or_null(e.status);
  j["durationMs"] = e.duration_ms;
  return j;
}

Json to_json(const LoggedRequest& r) {
  Json j;
  j["at"] = r.at;
  j["method"] = r.method;
  j["destination"] = r.destination;
  j["host"] = r.host;
  j["purpose"] = r.purpose;
  j["status"] = or_null(r.status);
  j["durationMs"] = r.duration_ms;
  return j;
}

std::string agent_label(std::string_view action, std::string_view target) {
  return "agent " + std::string(action) + ": " + std::string(utf8::take_chars(utf8::lossy(target), kMaxAgentTargetChars));
}

NetEntry make_entry(std::string_view method, const url::Url& u, std::optional<std::uint16_t> status,
                    std::chrono::nanoseconds elapsed, std::string_view fallback_purpose) {
  NetEntry e;
  e.method = utf8::lossy(method);
  e.destination = std::string(utf8::take_chars(u.without_secrets(), kMaxDestinationChars));
  e.host = u.host_text();
  const auto& label = current_purpose();
  e.purpose = label ? utf8::lossy(*label) : utf8::lossy(fallback_purpose);
  e.status = status;
  // Rounds down: 1.9 ms is stored as 1 and 0.4 ms as 0. A negative duration also becomes 0 rather
  // than wrapping.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  e.duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return e;
}

void record(const AppSlot& slot, std::string_view method, const url::Url& u, std::optional<std::uint16_t> status,
            std::chrono::nanoseconds elapsed, std::string_view fallback_purpose) {
  try {
    NetEntry entry = make_entry(method, u, status, elapsed, fallback_purpose);
    auto engine = slot.engine();
    if (!engine) return;
    std::string status_text = status ? std::to_string(*status) : std::string("no response");
    std::string summary = entry.method + " " + entry.destination + " \xE2\x86\x92 " + status_text;
    events::record(*engine, std::nullopt, std::nullopt, kEventKind, summary, to_json(entry));
  } catch (...) {
    // The log never fails the request it describes.
  }
}

void record(std::string_view method, const url::Url& u, std::optional<std::uint16_t> status,
            std::chrono::nanoseconds elapsed, std::string_view fallback_purpose) {
  record(application_slot, method, u, status, elapsed, fallback_purpose);
}

// The callback keeps a reference to the slot, which must outlive it, but its own copy of the
// purpose, since the view may end sooner.
RequestReport reporter(const AppSlot& slot, std::string_view fallback_purpose) {
  return [&slot, purpose = std::string(fallback_purpose)](std::string_view method, const std::string& address,
                                                          std::optional<int> status, std::chrono::nanoseconds elapsed) {
    const auto parsed = url::parse(address);
    if (!parsed) return;
    std::optional<std::uint16_t> logged;
    // A status outside 1 to 65535 is logged as no response; a plain cast would turn 70000 into
    // 4464.
    if (status && *status > 0 && *status <= 65535) logged = static_cast<std::uint16_t>(*status);
    record(slot, method, *parsed, logged, elapsed, purpose);
  };
}

std::vector<LoggedRequest> list(db::Connection& conn, std::uint32_t limit) {
  std::uint32_t clamped = limit == 0 ? 1 : (limit > kMaxListLimit ? kMaxListLimit : limit);
  // The kind must match kEventKind, under which record stores its events. rowid settles the order
  // of events with equal times.
  auto st = conn.prepare(
      "SELECT created_at, detail FROM engineering_events WHERE kind = 'network.request' "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(clamped));
  std::vector<LoggedRequest> out;
  while (st.step()) {
    if (st.is_null(0) || st.is_null(1)) throw Error("Invalid column type Null in engineering_events");
    LoggedRequest r;
    r.at = st.text(0);
    Json detail = Json::parse(st.text(1), nullptr, false);
    // Detail that is not JSON keeps its row: the time stays, the texts are empty, the status is
    // absent and the duration is 0.
    if (detail.is_discarded()) detail = Json();
    r.method = text_field(detail, "method");
    r.destination = text_field(detail, "destination");
    r.host = text_field(detail, "host");
    r.purpose = text_field(detail, "purpose");
    auto status = whole_field(detail, "status");
    if (status && *status <= std::numeric_limits<std::uint16_t>::max()) r.status = static_cast<std::uint16_t>(*status);
    r.duration_ms = whole_field(detail, "durationMs").value_or(0);
    out.push_back(std::move(r));
  }
  return out;
}

void register_commands(ipc::Dispatcher& dispatcher, db::EngineDb& engine) {
  db::EngineDb* e = &engine;
  dispatcher.bind("network_activity", [e](const ipc::Args& a) {
    auto limit = a.opt_uint("limit").value_or(kDefaultListLimit);
    // Rows are gathered under the lock and turned into JSON after it is released.
    auto rows = e->with([&](db::Connection& c) { return list(c, static_cast<std::uint32_t>(limit)); });
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(to_json(r));
    return out;
  });
}

}  // namespace bv::netlog
