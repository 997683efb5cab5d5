#pragma once
// The network log of an engine database as one line a request, for tests to compare.
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/events.hpp"
#include "store/netlog.hpp"

namespace bv::test {

// Each logged request as "method destination status purpose" ("-" for no status).
inline std::vector<std::string> logged_requests(db::EngineDb& engine) {
  auto all = engine.with([](db::Connection& c) { return events::list(c, std::nullopt, 500); });
  std::vector<std::string> out;
  for (const auto& e : all) {
    if (e.kind != netlog::kEventKind) continue;
    const Json& d = e.detail;
    out.push_back(d.value("method", std::string()) + " " + d.value("destination", std::string()) + " " +
                  (d.contains("status") && !d["status"].is_null() ? std::to_string(d["status"].get<int>()) : "-") +
                  " " + d.value("purpose", std::string()));
  }
  return out;
}

}  // namespace bv::test
