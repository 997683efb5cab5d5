/*
 * Formats a moment as local RFC 3339 text by splitting it into whole seconds and nanoseconds,
 * letting the C library break the seconds down in the local zone, then appending the fraction and
 * the offset.
 */
#include "core/local_time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bv::local_time {

std::string rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  // Floor division, so a moment before 1970 keeps a non-negative fraction.
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // One nanosecond before 1970 gives 0 and -1 here, which becomes second -1 with fraction
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char base[40];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(base);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    std::string f(digits);
    std::size_t keep = 9;
    // Drops trailing groups of three zeros: 120000000 gives ".120" and 1000 gives ".000001".
    if (f.compare(3, 6, "000000") == 0) keep = 3;
    else if (f.compare(6, 3, "000") == 0) keep = 6;
    out += "." + f.substr(0, keep);
  }
  long off = tm.tm_gmtoff;
  char zone[16];
  // The sign is written separately because the hours alone can lose it: -1800 seconds gives
  // "-00:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

}  // namespace bv::local_time
