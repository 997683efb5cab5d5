#pragma once
// What the processes of one process group are doing, read from /proc: whether they still
// work (read, write, compute) or only wait, and which programs they are. A child that can
// wait on a server or a filter program without end is bounded by its time without
// progress, not by its whole run, so a long checkout that moves on is never cut short.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bv::group_activity {

// Bytes read and written together (files, pipes and sockets alike) that count as progress.
// A client reconnecting to a server that never answers writes a request of a few hundred
// bytes each time, which stays below it.
inline constexpr std::uint64_t kProgressBytes = 4096;
// Processor time that counts as progress, in milliseconds: a merge that only computes.
inline constexpr std::uint64_t kProgressCpuMs = 500;

// The live processes of group `group`, each with its command line (the arguments as the
// process was started; empty when it cannot be read).
struct Member {
  pid_t pid = 0;
  std::vector<std::string> argv;
};
std::vector<Member> members(pid_t group);

// Watches one group. Counts what each member read, wrote and computed since the last
// mark; a process that appears counts with all it did so far (a new program started).
class Progress {
public:
  explicit Progress(pid_t group) : group_(group) {}
  // True, and a new mark set, when the group did at least kProgressBytes of input and
  // output or kProgressCpuMs of computing since the last mark (or since it was made).
  bool advanced();

private:
  struct Counters {
    std::uint64_t io = 0;    // rchar + wchar
    std::uint64_t ticks = 0; // utime + stime
  };
  pid_t group_;
  std::map<pid_t, Counters> mark_;
};

}  // namespace bv::group_activity
