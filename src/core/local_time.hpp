#pragma once
// Local wall-clock times as RFC 3339 text, for records the user reads and signs.
#include <chrono>
#include <string>

namespace bv::local_time {

// The moment in the local time zone: "2026-03-01T14:05:09", a fraction of 3, 6 or 9
// digits only when the moment has one (the shortest that holds it), then the offset
// as "+hh:mm" or "-hh:mm" (never "Z", also for UTC).
std::string rfc3339(std::chrono::system_clock::time_point when);

// rfc3339 of the current moment.
std::string rfc3339_now();

}  // namespace bv::local_time
