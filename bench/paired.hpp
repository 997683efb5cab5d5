// A path timed beside its floor in turns: each iteration runs both back to back (which goes
// first alternates), and the counters give the medians of each and of the pairs' ratios. The
// machine's speed swings between runs and within one (shared cores, the cost of first touching
// fresh pages), and a pair meets the same swing, so the ratio holds where separate runs of the
// two spread by half.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bv::bench {

// The middle value; for an even count, the mean of the two middle ones; 0 when there are none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class Path, class Floor>
void paired(benchmark::State& state, Path&& path, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> paths, floors, ratios;
  bool path_first = true;
  for (auto _ : state) {
    Clock::duration p{}, f{};
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == path_first) {
        path();
        p = Clock::now() - start;
      } else {
        floor();
        f = Clock::now() - start;
      }
    }
    path_first = !path_first;
    paths.push_back(ms(p));
    floors.push_back(ms(f));
    ratios.push_back(ms(p) / ms(f));
  }
  state.counters["path_ms"] = median(paths);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
}

}  // namespace bv::bench
