#pragma once
// The memory report: the memory of this backend and of the WebKit helper processes it
// started, each process counted by its proportional set size (Pss), read from /proc (never
// through a program on PATH). A page shared by several processes, as every page of the
// WebKit and GTK libraries is, counts once in the sum, split among them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  std::uint64_t rss_kb = 0;  // resident size, which counts shared pages in full
  std::string comm;
  pid_t process_group = 0;
  pid_t session = 0;
  char state = '?';  // 'Z' for a zombie, which has ended and waits to be reaped
};

// A process's proportional set size in KB, or nothing when it cannot be read.
using PssReader = std::function<std::optional<std::uint64_t>(pid_t)>;

// Sums the rows: `self` is the core; a descendant of `self` whose command name holds
// "WebKit" is a web view. Everything else is ignored. Each counted process adds its Pss
// from `pss_kb`; one whose Pss cannot be read adds its resident size instead, so no
// process's memory is hidden.
MemoryReport summarize(const std::vector<ProcessRow>& rows, pid_t self, const PssReader& pss_kb);

// Parses the text of /proc/<pid>/stat. Returns false for a text it cannot read.
bool parse_stat(const std::string& text, long page_kb, ProcessRow& out);

// The sum of the "Pss:" lines of a smaps_rollup (or smaps) text, in KB; nothing when
// the text has none.
std::optional<std::uint64_t> parse_pss_kb(std::string_view smaps_text);

// The Pss of process `pid` from `proc_root`/<pid>/smaps_rollup; nothing when the process
// has ended or its memory map may not be read.
std::optional<std::uint64_t> read_pss_kb(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// Reads every process under `proc_root`. Throws bv::Error
// "Could not read process memory: <os text>" when the table cannot be read.
std::vector<ProcessRow> read_process_table(const std::filesystem::path& proc_root = "/proc");

// This process and the web views it started, from /proc.
MemoryReport measure();

// Binds `memory_report`.
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace bv::diagnostics
