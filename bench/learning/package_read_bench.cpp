// Peak memory of reading an update package file of 100 MB: refusing one that is a JSON
// array of zeros, refusing one whose unknown member is such an array, and accepting an
// ordinary package of the same size (its manifest text is nearly all of it). The peak is
// the kernel's high-water mark, reset before each read (/proc/self/clear_refs), less the
// resident size at that moment.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "learning/package.hpp"
#include "learning/updates.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageSize = 100 * 1000 * 1000;

std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

std::string zeros_array() {
  std::string text = "[";
  text.reserve(kPackageSize + 2);
  while (text.size() < kPackageSize) text += "0,";
  text.back() = ']';
  return text;
}

std::string shaped(int which) {
  if (which == 0) return zeros_array();
  if (which == 1) return R"({"format":"bcq/1","x":)" + zeros_array() + "}";
  // An ordinary package: one rules component whose payload makes up the size.
  std::string manifest = R"({"packageVersion":"1.0.0","channel":"stable","createdAt":"2026-01-01T00:00:00Z",)"
                         R"("minAppVersion":"1.0.0","notes":"","components":[{"kind":"rules","name":"owner-rules",)"
                         R"("version":"1.0.0","sha256":"00","payload":")";
  manifest.append(kPackageSize - manifest.size() - 4, 'A');
  manifest += "\"}]}";
  return bv::updates::write_package({"bcq/1", manifest, std::string(88, 'A'), "0123456789abcdef"});
}

void BM_PackageReadPeak(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "bv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const fs::path file = fs::path(tmpl) / "package.bcq";
  std::ofstream(file, std::ios::binary) << shaped(static_cast<int>(state.range(0)));
  double peak_mib = 0;
  bool read = false;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    try {
      const std::string text = bv::updates::read_package_file(file);
      read = !bv::updates::read_package(text).manifest.empty();
    } catch (const bv::Error&) {
      read = false;
    }
    peak_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["read"] = read ? 1 : 0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// 0: a JSON array, 1: an array in an unknown member, 2: an ordinary package.
BENCHMARK(BM_PackageReadPeak)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
