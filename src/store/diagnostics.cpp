/*
 * Answers `memory_report` by taking a fresh snapshot on every call; nothing is kept between calls.
 * `measure` lists the numeric folders of /proc, `parse_stat` turns each stat line into a row, and
 * `summarize` picks the rows that belong to the program. Only for those rows is the costlier
 * smaps_rollup file read, through the reader passed in, which also lets `summarize` run on made-up
 * rows without touching /proc.
 */
#include "store/diagnostics.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <unordered_map>

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"

namespace bv::diagnostics {

// The header's `extern` declaration gives this constant external linkage; a namespace-scope const
// without it would be private to this source file.
const char* const kNote =
    "Web view memory counts the WebKit processes started by this app on this computer. "
    "The local model (Ollama) is excluded by design.";

namespace {

// One decimal, halves away from zero: 1.25 becomes 12.5, then 13, then 1.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of 0. A file that opens but yields nothing still returns true; the parsers then reject the empty
// text.
bool read_small_file(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

Json to_json(const MemoryReport& r) {
  Json j;
  j["coreMb"] = r.core_mb;
  j["webviewMb"] = r.webview_mb;
  j["webviewProcesses"] = r.webview_processes;
  j["totalMb"] = r.total_mb;
  j["targetIdleMb"] = r.target_idle_mb;
  j["targetSessionMb"] = r.target_session_mb;
  j["note"] = r.note;
  return j;
}

MemoryReport summarize(const std::vector<ProcessRow>& rows, pid_t self, const PssReader& pss_kb) {
  std::unordered_map<pid_t, pid_t> parent;
  for (const auto& r : rows) parent[r.pid] = r.ppid;
  auto descends_from_self = [&](pid_t pid) {
    // Sandboxed helpers sit below a launcher, so walk the whole chain; the step
    // bound keeps a table read mid-change (pid reuse) from looping.
    for (size_t steps = 0; steps <= parent.size(); ++steps) {
      // With self 100, a launcher 200 under it and a helper 300 under 200, the walk from 300 goes
      // to 200 and then finds 100. A missing row, parent 0 or a process that is its own parent
      // ends the walk with false.
      auto it = parent.find(pid);
      if (it == parent.end() || it->second == 0 || it->second == pid) return false;
      if (it->second == self) return true;
      pid = it->second;
    }
    return false;
  };

  auto memory_of = [&](const ProcessRow& r) { return pss_kb(r.pid).value_or(r.rss_kb); };
  std::uint64_t core_kb = 0, web_kb = 0, web_count = 0;
  for (const auto& r : rows) {
    // Self is tested first, so it counts as core whatever its name is. The name test is a
    // substring search because Linux cuts comm to 15 characters, which would defeat a comparison
    // with a longer full name.
    if (r.pid == self) {
      core_kb += memory_of(r);
    } else if (r.comm.find("WebKit") != std::string::npos && descends_from_self(r.pid)) {
      web_kb += memory_of(r);
      ++web_count;
    }
  }
  MemoryReport rep;
  rep.core_mb = round1(static_cast<double>(core_kb) / 1024.0);
  rep.webview_mb = round1(static_cast<double>(web_kb) / 1024.0);
  rep.webview_processes = web_count;
  // Rounded from the KB sum, not from the two rounded figures: 1075 KB and 1075 KB show as 1.0 and
  // 1.0, but the total is 2.1.
  rep.total_mb = round1(static_cast<double>(core_kb + web_kb) / 1024.0);
  rep.note = kNote;
  return rep;
}

bool parse_stat(const std::string& text, long page_kb, ProcessRow& out) {
  // "pid (comm) state ppid ..." where comm may itself hold spaces and parentheses.
  auto open = text.find('(');
  // The last parenthesis closes the name: "7 (a) b) S 1 ..." gives the name "a) b", and the fields
  // start at "S".
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // `out` is cleared and then filled step by step, so after a false return it may be half filled
  // and must not be used.
  out = ProcessRow{};
  try {
    out.pid = static_cast<pid_t>(std::stol(text.substr(0, open)));
  } catch (...) {
    return false;
  }
  out.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  // After comm: state(0) ppid(1) pgrp(2) session(3) ... rss is field 24 of the line, index 21 here.
  if (fields.size() < 22) return false;
  try {
    out.state = fields[0].empty() ? '?' : fields[0][0];
    out.ppid = static_cast<pid_t>(std::stol(fields[1]));
    out.process_group = static_cast<pid_t>(std::stol(fields[2]));
    out.session = static_cast<pid_t>(std::stol(fields[3]));
    long long pages = std::stoll(fields[21]);
    // The kernel counts pages: 5000 pages of 4 KB give 20000 KB. Zero or negative counts become 0
    // before the unsigned conversion, which would turn a negative one into a huge size.
    out.rss_kb = pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_kb) : 0;
  } catch (...) {
    return false;
  }
  return true;
}

// Lines of 100 kB and 20 kB add up to 120. A line reading 0 yields 0, which is a real figure,
// while a text with no readable line yields nothing and makes `summarize` fall back to the
// resident size.
std::optional<std::uint64_t> parse_pss_kb(std::string_view smaps_text) {
  // "Pss:   1234 kB"; the "Pss_Anon:", "Pss_File:" … lines split the same figure up.
  constexpr std::string_view kKey = "Pss:";
  std::optional<std::uint64_t> total;
  for (std::size_t at = 0; at < smaps_text.size();) {
    std::size_t end = smaps_text.find('\n', at);
    if (end == std::string_view::npos) end = smaps_text.size();
    std::string_view line = smaps_text.substr(at, end - at);
    // Moved on before the checks below, so that each `continue` goes to the next line instead of
    // repeating this one.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kb = 0;
    auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (error != std::errc() || rest == line.data()) continue;
    total = total.value_or(0) + kb;
  }
  return total;
}

std::optional<std::uint64_t> read_pss_kb(pid_t pid, const std::filesystem::path& proc_root) {
  std::string text;
  if (!read_small_file(proc_root / std::to_string(pid) / "smaps_rollup", text)) return std::nullopt;
  return parse_pss_kb(text);
}

std::vector<ProcessRow> read_process_table(const std::filesystem::path& proc_root) {
  DIR* dir = opendir(proc_root.c_str());
  if (!dir) throw Error(std::string("Could not read process memory: ") + std::strerror(errno));
  long page = sysconf(_SC_PAGESIZE);
  long page_kb = page > 0 ? page / 1024 : 4;
  std::vector<ProcessRow> rows;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    // Process folders have all-digit names; this drops entries such as "self" and "meminfo".
    if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
    std::string text;
    // A process may end between listing and reading: skip it.
    if (!read_small_file(proc_root / n / "stat", text)) continue;
    ProcessRow row;
    if (parse_stat(text, page_kb, row)) rows.push_back(std::move(row));
  }
  closedir(dir);
  return rows;
}

MemoryReport measure() {
  // The lambda leaves `proc_root` at its default; `read_pss_kb` itself takes two parameters, so it
  // does not fit the one-argument `PssReader`.
  return summarize(read_process_table(), getpid(), [](pid_t pid) { return read_pss_kb(pid); });
}

void register_commands(ipc::Dispatcher& dispatcher) {
  dispatcher.bind("memory_report", [](const ipc::Args&) { return to_json(measure()); });
}

}  // namespace bv::diagnostics
