#pragma once
// Work handed to other threads by operations that are themselves called on one thread. Every
// thread started here is borrowed from one budget for the whole process, sized to the machine:
// however the work nests (a batch preparing files whose resampling splits again), no more
// threads run this work than the machine has cores. What finds the budget spent runs on the
// thread that asked for it, so results never depend on how many threads were free.

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace lumitra {

// The threads the machine runs at once (at least 1).
unsigned machine_threads();

// Threads borrowed from the process's budget (at most machine_threads() - 1 at any time, the
// asking thread being one of the cores), given back when it goes.
class ThreadLease {
 public:
  // Up to `wanted`; fewer (none) when the budget is spent.
  explicit ThreadLease(unsigned wanted);
  ~ThreadLease();
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;
  unsigned count() const { return count_; }
  // Gives one back before the lease goes (a borrowed thread that could not be started).
  void give_back_one();

 private:
  unsigned count_ = 0;
};

// While one exists, the thread that made it counts as a spare one: it does little but wait for
// the work it handed out (and for the network), so one more borrowed thread may run in its
// place. Made and destroyed on the same thread.
class WaitingCaller {
 public:
  WaitingCaller();
  ~WaitingCaller();
  WaitingCaller(const WaitingCaller&) = delete;
  WaitingCaller& operator=(const WaitingCaller&) = delete;
};

// Runs `work` on a borrowed thread, or, when none is free or none can be started, on the
// caller's when its result is asked for. The caller keeps what `work` reads alive until then
// (a future whose work runs on a thread waits for it when it goes).
template <typename Work>
auto in_background(Work work) -> std::future<decltype(work())> {
  auto lease = std::make_shared<ThreadLease>(1);
  if (lease->count() == 1) {
    try {
      // The thread is given back as soon as the work is done, not when the future goes.
      return std::async(std::launch::async, [work = std::move(work), lease]() mutable {
        std::shared_ptr<ThreadLease> held = std::move(lease);
        return work();
      });
    } catch (const std::system_error&) {
    }
  }
  return std::async(std::launch::deferred, std::move(work));
}

// Calls task(index, worker) for every index below `count`, on the caller's thread (worker 0)
// and up to `workers` - 1 borrowed ones, never more than there are indices; indices are handed
// out one by one, so the order in which they run is not fixed, and worker numbers are below
// `workers`. `task` must not throw: it keeps its own failures (or use
// for_each_index_in_order).
template <typename Task>
void for_each_index(std::size_t count, unsigned workers, Task task) {
  std::atomic<std::size_t> next{0};
  auto run = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      task(i, worker);
    }
  };
  const std::size_t helpers_wanted =
      workers > 1 && count > 1 ? std::min<std::size_t>(workers - 1, count - 1) : 0;
  ThreadLease lease(static_cast<unsigned>(helpers_wanted));
  std::vector<std::future<void>> helpers;
  for (unsigned worker = 1; worker <= lease.count(); ++worker) {
    try {
      helpers.push_back(std::async(std::launch::async, [&run, worker] { run(worker); }));
    } catch (const std::system_error&) {
      lease.give_back_one();  // the caller's own thread takes its share
    }
  }
  run(0);
  for (std::future<void>& helper : helpers) helper.get();
}

// As for_each_index, for a task that may throw: every failure is kept by its index and the
// first in index order is raised again, as a loop in that order would have raised it.
template <typename Task>
void for_each_index_in_order(std::size_t count, unsigned workers, Task task) {
  std::vector<std::exception_ptr> failures(count);
  for_each_index(count, workers, [&](std::size_t i, unsigned worker) {
    try {
      task(i, worker);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace lumitra
