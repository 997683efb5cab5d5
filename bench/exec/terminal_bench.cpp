// Terminal output throughput: `cat` of a large file in a session, every chunk decoded, handed
// to the event sink and acknowledged, against `script` (util-linux) running the same `cat` on
// a plain pseudo-terminal. And the per-line cost of a chatty development server's output.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "core/process.hpp"
#include "exec/processes.hpp"
#include "core/redact.hpp"
#include "exec/terminal.hpp"
#include "exec/terminal_screen.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTerminalBytes = 32u << 20;

fs::path big_file() {
  static fs::path p = [] {
    fs::path f = fs::temp_directory_path() / "bv-bench-terminal.txt";
    std::ofstream out(f, std::ios::binary);
    std::string line = "line of build output with a word or two \xe2\x9c\x93 and some more text here\n";
    for (std::size_t n = 0; n < kTerminalBytes; n += line.size()) out << line;
    return f;
  }();
  return p;
}

// Keeps the last few hundred characters of the output, where its closing line is.
void keep_tail(std::string& tail, std::string_view piece) {
  tail.append(piece.substr(piece.size() > 200 ? piece.size() - 200 : 0));
  if (tail.size() > 400) tail.erase(0, tail.size() - 400);
}

struct SessionRun {
  std::size_t events = 0;
  std::string tail;
};

// Runs `line` in a session of `cols` x `rows` until it prints "@@END@@". A page that keeps
// up: each piece is acknowledged as soon as it arrives.
SessionRun run_acknowledged(const std::string& line, int cols, int rows) {
  ::setenv("SHELL", "/bin/sh", 1);
  SessionRun out;
  std::mutex mu;
  std::atomic<bool> done{false};
  std::atomic<bv::terminal::TerminalManager*> manager{nullptr};
  bv::terminal::TerminalManager m([&](std::string_view event, const bv::Json& payload) {
    if (event != bv::terminal::kDataEvent) return;
    const std::string& d = payload["data"].get_ref<const std::string&>();
    manager.load()->acknowledge(payload["id"].get<std::string>(), d.size());
    std::lock_guard<std::mutex> lock(mu);
    ++out.events;
    keep_tail(out.tail, d);
    if (out.tail.find("@@END@@") != std::string::npos) done = true;
  });
  manager = &m;
  std::string id = m.open("/tmp", cols, rows);
  m.write(id, "stty -echo; " + line + "; echo @@EN''D@@\n");
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.close(id);
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

void BM_TerminalCat(benchmark::State& state) {
  fs::path file = big_file();
  std::size_t total = fs::file_size(file);
  for (auto _ : state) {
    const SessionRun run = run_acknowledged("cat " + file.string(), 200, 50);
    state.counters["events"] = static_cast<double>(run.events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TerminalCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ScriptCatBaseline(benchmark::State& state) {
  fs::path file = big_file();
  std::size_t total = fs::file_size(file);
  for (auto _ : state) {
    bv::process::Command c;
    c.program = "script";
    c.args = {"-q", "-c", "cat " + file.string(), "/dev/null"};
    c.on_output = [](bv::process::Stream, std::string_view) {};
    bv::process::run(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ScriptCatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 4 MB of lines fed straight to a screen of 200 x 50 in reads of 64 KiB: one character per
// line from the set the screen places itself, or a wide one that libvterm places.
void BM_ScreenFeed(benchmark::State& state) {
  static const char* const kMarks[] = {"\xe2\x9c\x93", "\xe4\xb8\xad", "\xf0\x9f\x9a\x80", "e\xcc\x81"};
  static const char* const kLabels[] = {"check mark", "CJK", "emoji", "combining mark"};
  const char* mark = kMarks[state.range(0)];
  std::string bytes;
  for (int i = 0; bytes.size() < (4u << 20); ++i)
    bytes += "line " + std::to_string(i) + " of build output " + mark + " and some more text here\r\n";
  for (auto _ : state) {
    bv::terminal::Screen screen(50, 200);
    for (std::size_t at = 0; at < bytes.size(); at += 65536) screen.feed(std::string_view(bytes).substr(at, 65536));
    benchmark::DoNotOptimize(screen.cursor());
  }
  state.SetLabel(kLabels[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScreenFeed)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

// A file (BV_FLOOD_FILE, terminal_flood.py's inputs) fed to a screen of 132 x 17 in reads of
// 64 KiB: how far behind the command the program's own screen can fall.
void BM_ScreenFeedFile(benchmark::State& state) {
  const char* f = std::getenv("BV_FLOOD_FILE");
  if (!f) {
    state.SkipWithError("BV_FLOOD_FILE names no file");
    return;
  }
  std::ifstream in(f, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // As the pty hands it over: each line end turned into a carriage return and a line feed.
  std::string bytes;
  bytes.reserve(file.size() + file.size() / 32);
  for (char c : file) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  for (auto _ : state) {
    bv::terminal::Screen screen(17, 132);
    for (std::size_t at = 0; at < bytes.size(); at += 65536) screen.feed(std::string_view(bytes).substr(at, 65536));
    benchmark::DoNotOptimize(screen.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScreenFeedFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DevServerLine(benchmark::State& state) {
  std::string line = "  \x1b[32m\xe2\x9e\x9c\x1b[39m  \x1b[1mLocal\x1b[22m:   http://localhost:5173/ ready in 312 ms";
  for (auto _ : state) {
    std::string out = bv::redact::redact(bv::processes::strip_ansi(line));
    benchmark::DoNotOptimize(bv::processes::detect_ports(out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DevServerLine);

// The command's own run time (the shell's clock around `cat`) in a session whose events are
// acknowledged at once, beside `script` on a plain pty: the reader alone, without the page's
// load on the machine. BV_FLOOD_FILE picks the file (terminal_flood.py's inputs), by default
// the 32 MB of lines above. Medians of five, in seconds: ours, plain.
double cmd_seconds(const std::string& out) {
  auto at = out.find("@@T ");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 4)) / 1e9;
}

void BM_TerminalCommandTime(benchmark::State& state) {
  const char* f = std::getenv("BV_FLOOD_FILE");
  const std::string file = f ? f : big_file().string();
  const std::string timed = "s=$(date +%s%N); cat " + file + "; e=$(date +%s%N); echo; echo @@T $((e-s))";
  std::vector<double> ours, plain;
  for (auto _ : state) {
    ours.push_back(cmd_seconds(run_acknowledged(timed, 132, 40).tail));
    std::string tail;
    bv::process::Command c;
    c.program = "script";
    c.args = {"-q", "-c", "stty cols 132 rows 40; " + timed, "/dev/null"};
    c.on_output = [&](bv::process::Stream, std::string_view d) { keep_tail(tail, d); };
    bv::process::run(c);
    plain.push_back(cmd_seconds(tail));
  }
  state.counters["ours"] = bv::bench::median(ours);
  state.counters["plain"] = bv::bench::median(plain);
}
BENCHMARK(BM_TerminalCommandTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}  // namespace
