#pragma once
// The memory report: resident memory of this backend and of the WebKit helper
// processes it started, read from /proc (never through a program on PATH).
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/json.hpp"

namespace bv::ipc { class Dispatcher; }

namespace bv::diagnostics {

struct MemoryReport {
  double core_mb = 0;
  double webview_mb = 0;
  std::uint64_t webview_processes = 0;
  double total_mb = 0;
  std::uint32_t target_idle_mb = 200;
  std::uint32_t target_session_mb = 300;
  std::string note;
};
Json to_json(const MemoryReport& r);

extern const char* const kNote;

// One row of the process table.
struct ProcessRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t rss_kb = 0;
  std::string comm;
};

// Sums the rows: `self` is the core; a descendant of `self` whose command name
// holds "WebKit" is a web view. Everything else is ignored.
MemoryReport summarize(const std::vector<ProcessRow>& rows, pid_t self);

// Parses the text of /proc/<pid>/stat. Returns false for a text it cannot read.
bool parse_stat(const std::string& text, long page_kb, ProcessRow& out);

// Reads every process under `proc_root`. Throws bv::Error
// "Could not read process memory: <os text>" when the table cannot be read.
std::vector<ProcessRow> read_process_table(const std::filesystem::path& proc_root = "/proc");

MemoryReport measure();

// Binds `memory_report`.
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace bv::diagnostics
