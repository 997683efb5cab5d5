// Terminal output throughput: `cat` of a large file in a session, every chunk decoded, handed
// to the event sink and acknowledged, against `script` (util-linux) running the same `cat` on
// a plain pseudo-terminal. And the per-line cost of a chatty development server's output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

void BM_TerminalCat(benchmark::State& state) {
  ::setenv("SHELL", "/bin/sh", 1);
  fs::path file = big_file();
  std::size_t total = fs::file_size(file);
  for (auto _ : state) {
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> events{0};
    std::atomic<bv::terminal::TerminalManager*> manager{nullptr};
    // A page that keeps up: each piece is acknowledged as soon as it arrives.
    bv::terminal::TerminalManager m([&](std::string_view event, const bv::Json& payload) {
      if (event != bv::terminal::kDataEvent) return;
      ++events;
      const std::string& d = payload["data"].get_ref<const std::string&>();
      seen += d.size();
      manager.load()->acknowledge(payload["id"].get<std::string>(), d.size());
      if (d.find("@@END@@") != std::string::npos) done = true;
    });
    manager = &m;
    std::string id = m.open("/tmp", 200, 50);
    m.write(id, "stty -echo; cat " + file.string() + "; echo @@EN''D@@\n");
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.close(id);
    state.counters["events"] = static_cast<double>(events);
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
  const char* mark = state.range(0) == 0 ? "\xe2\x9c\x93" : "\xe4\xb8\xad";
  std::string bytes;
  for (int i = 0; bytes.size() < (4u << 20); ++i)
    bytes += "line " + std::to_string(i) + " of build output " + mark + " and some more text here\r\n";
  for (auto _ : state) {
    bv::terminal::Screen screen(50, 200);
    for (std::size_t at = 0; at < bytes.size(); at += 65536) screen.feed(std::string_view(bytes).substr(at, 65536));
    benchmark::DoNotOptimize(screen.cursor());
  }
  state.SetLabel(state.range(0) == 0 ? "check mark" : "CJK");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScreenFeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DevServerLine(benchmark::State& state) {
  std::string line = "  \x1b[32m\xe2\x9e\x9c\x1b[39m  \x1b[1mLocal\x1b[22m:   http://localhost:5173/ ready in 312 ms";
  for (auto _ : state) {
    std::string out = bv::redact::redact(bv::processes::strip_ansi(line));
    benchmark::DoNotOptimize(bv::processes::detect_ports(out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DevServerLine);

}  // namespace

// The command's own run time (the shell's clock around `cat`) in a session whose events are
// acknowledged at once, beside `script` on a plain pty: the reader alone, without the page's
// load on the machine. BV_FLOOD_FILE picks the file (terminal_flood.py's inputs), by default
// the 32 MB of lines above. Medians of five, in seconds: ours, plain.
namespace {
double cmd_seconds(const std::string& out) {
  auto at = out.find("@@T ");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 4)) / 1e9;
}
void BM_TerminalCommandTime(benchmark::State& state) {
  ::setenv("SHELL", "/bin/sh", 1);
  const char* f = std::getenv("BV_FLOOD_FILE");
  std::string file = f ? f : big_file().string();
  std::string script = "s=$(date +%s%N); cat " + file + "; e=$(date +%s%N); echo; echo @@T $((e-s)) @@EN''D@@";
  std::vector<double> ours, plain;
  for (auto _ : state) {
    {
      std::atomic<bool> done{false};
      std::string tail;
      std::mutex mu;
      std::atomic<bv::terminal::TerminalManager*> manager{nullptr};
      bv::terminal::TerminalManager m([&](std::string_view event, const bv::Json& payload) {
        if (event != bv::terminal::kDataEvent) return;
        const std::string& d = payload["data"].get_ref<const std::string&>();
        manager.load()->acknowledge(payload["id"].get<std::string>(), d.size());
        std::lock_guard<std::mutex> l(mu);
        tail += d.substr(d.size() > 200 ? d.size() - 200 : 0);
        if (tail.size() > 400) tail.erase(0, tail.size() - 400);
        if (tail.find("@@END@@") != std::string::npos) done = true;
      });
      manager = &m;
      std::string id = m.open("/tmp", 132, 40);
      m.write(id, "stty -echo; " + script + "\n");
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      m.close(id);
      ours.push_back(cmd_seconds(tail));
    }
    {
      std::string tail;
      bv::process::Command c;
      c.program = "script";
      c.args = {"-q", "-c", "stty cols 132 rows 40; " + script, "/dev/null"};
      c.on_output = [&](bv::process::Stream, std::string_view d) {
        tail.append(d.substr(d.size() > 200 ? d.size() - 200 : 0));
        if (tail.size() > 400) tail.erase(0, tail.size() - 400);
      };
      bv::process::run(c);
      plain.push_back(cmd_seconds(tail));
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  state.counters["ours"] = ours[ours.size() / 2];
  state.counters["plain"] = plain[plain.size() / 2];
}
BENCHMARK(BM_TerminalCommandTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}  // namespace
