#pragma once
// Work handed to other threads by operations that are themselves called on one thread.

#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace lumitra {

// Runs `work` on another thread, or, when no thread can be started, on the caller's when its
// result is asked for. The caller keeps what `work` reads alive until then (a future made by
// std::async waits for its work when it goes).
template <typename Work>
auto in_background(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// Calls task(index, worker) for every index below `count`, on the caller's thread and up to
// `workers` - 1 others (worker 0 is the caller); indices are handed out one by one, so the
// order in which they run is not fixed. `task` must not throw: it keeps its own failures.
template <typename Task>
void for_each_index(std::size_t count, unsigned workers, Task task) {
  std::atomic<std::size_t> next{0};
  auto run = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      task(i, worker);
    }
  };
  std::vector<std::future<void>> helpers;
  for (unsigned worker = 1; worker < workers; ++worker) {
    helpers.push_back(in_background([&run, worker] { run(worker); }));
  }
  run(0);
  for (std::future<void>& helper : helpers) helper.get();
}

}  // namespace lumitra
