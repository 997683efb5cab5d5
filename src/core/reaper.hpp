#pragma once
// The reaper: a small process of the program's own (bv-reaper) that ends every job's
// processes when the program ends, however it ends (quit, SIGKILL, a crash, a lost display).
//
// A job's processes run in a process group of their own (process::Command::own_group) or,
// for a terminal, a session of their own. The parent-death signal reaches only the job's
// first process; what it started (npm's node server, a shell's background jobs) would be
// handed to init and run on. So each group and session is recorded with the reaper when it
// starts. The reaper holds the read end of a pipe whose only write end is the program's:
// when the program is gone, however it went, the pipe reads end-of-file and the reaper
// kills what it recorded, then exits. It also keeps its records in a file, so a start of the
// program ends what a reaper that could not finish (killed itself) left running.
//
// A process that leaves its job's group and session (`setsid` typed in a terminal) is not
// reached: nothing ties it to the program any more.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv::reaper {

enum class Kind : char { Group = 'g', Session = 's' };

struct Entry {
  Kind kind = Kind::Group;
  pid_t id = 0;                  // the group's (session's) id: its first process's pid
  unsigned long long start = 0;  // that process's start time, in clock ticks after boot
};

// The start time of `pid` as /proc/PID/stat gives it, or none when there is no such process.
std::optional<unsigned long long> start_time(pid_t pid);

// Kills every live process of the entries' groups and sessions, and looks again until none is
// left (at most about a second). A process counts when it started no earlier than the entry's
// first process; an entry whose id now names a process started at another time is passed
// over, so a reused id is never signalled. Never signals this process or its own group.
void end_entries(const std::vector<Entry>& entries);

// Ends what earlier runs recorded in `folder` and left running (their reaper gone, or from
// this boot only), then starts this run's reaper `program`, which keeps its records there.
// Without the program, only the first part is done. Call once, before any job starts.
void start(const std::filesystem::path& folder, const std::filesystem::path& program);

// Where the reaper program lies: libexec/brindlecot-vuzi/bv-reaper beside the running
// program's folder or inside it.
std::filesystem::path default_program();

// Records a job's group or session, which has just started, with this run's reaper. Does
// nothing before `start` or once the reaper is gone. Safe from any thread.
void record(Kind kind, pid_t id);

// The reaper program's own work: reads records from the socket `fd` until the program's end
// closes, keeping them in a file of its own in `folder`, then ends them and removes the file.
// Its exit status.
int run(int fd, const std::filesystem::path& folder);

}  // namespace bv::reaper
