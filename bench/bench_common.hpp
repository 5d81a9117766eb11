#pragma once
// Timing for the benchmark executables: medians over repeated runs, in milliseconds.

#include <algorithm>
#include <chrono>
#include <vector>

namespace lumitra::bench {

template <typename F>
double median_ms(int repetitions, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace lumitra::bench
