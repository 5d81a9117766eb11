#include "core/foundation/task_runner.hpp"

#include <algorithm>
#include <thread>

namespace lumitra {

namespace {

// Threads that may still be borrowed. The asking threads are not counted: each already runs.
// Below zero for a while when a waiting caller went back to work while its stand-in still ran.
std::atomic<int>& spare_threads() {
  static std::atomic<int> spare{static_cast<int>(machine_threads()) - 1};
  return spare;
}

}  // namespace

unsigned machine_threads() {
  static const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
  return threads;
}

ThreadLease::ThreadLease(unsigned wanted) {
  std::atomic<int>& spare = spare_threads();
  int free = spare.load(std::memory_order_relaxed);
  int take = 0;
  do {
    take = std::min(static_cast<int>(wanted), free);
    if (take <= 0) return;
  } while (!spare.compare_exchange_weak(free, free - take, std::memory_order_acq_rel));
  count_ = static_cast<unsigned>(take);
}

ThreadLease::~ThreadLease() {
  if (count_ > 0) spare_threads().fetch_add(static_cast<int>(count_), std::memory_order_acq_rel);
}

void ThreadLease::give_back_one() {
  if (count_ == 0) return;
  --count_;
  spare_threads().fetch_add(1, std::memory_order_acq_rel);
}

WaitingCaller::WaitingCaller() { spare_threads().fetch_add(1, std::memory_order_acq_rel); }

WaitingCaller::~WaitingCaller() { spare_threads().fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace lumitra
