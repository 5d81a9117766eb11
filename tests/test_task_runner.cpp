// The task runner: every index once, failures in index order, and never more threads busy than
// the machine has cores, however the work nests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/foundation/task_runner.hpp"

namespace lumitra {
namespace {

// Counts the threads inside any task at once; a nested call's tasks run on threads already
// counted (the caller's) or on newly borrowed ones.
class Occupancy {
 public:
  class Inside {
   public:
    explicit Inside(Occupancy& o) : o_(o) {
      if (depth()++ == 0) {
        const int now = ++o_.busy_;
        int seen = o_.most_.load();
        while (now > seen && !o_.most_.compare_exchange_weak(seen, now)) {
        }
      }
    }
    ~Inside() {
      if (--depth() == 0) --o_.busy_;
    }

   private:
    static int& depth() {
      thread_local int d = 0;
      return d;
    }
    Occupancy& o_;
  };
  int most() const { return most_.load(); }

 private:
  std::atomic<int> busy_{0};
  std::atomic<int> most_{0};
};

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(TaskRunner, EveryIndexRunsOnceOnAWorkerBelowTheCount) {
  struct Case {
    std::size_t count;
    unsigned workers;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{5, 0}, Case{100, 3},
                       Case{1000, 64}}) {
    SCOPED_TRACE(testing::Message() << c.count << " indices, " << c.workers << " workers");
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<bool> bad_worker{false};
    for_each_index(c.count, c.workers, [&](std::size_t i, unsigned worker) {
      ++runs[i];
      if (worker >= std::max(c.workers, 1u)) bad_worker = true;
    });
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r == 1; }));
    EXPECT_FALSE(bad_worker);
  }
}

TEST(TaskRunner, NestedWorkNeverKeepsMoreThreadsBusyThanCores) {
  Occupancy occupancy;
  std::atomic<int> inner_runs{0};
  for_each_index(8, 8, [&](std::size_t, unsigned) {
    Occupancy::Inside outer(occupancy);
    for_each_index(8, 8, [&](std::size_t, unsigned) {
      Occupancy::Inside inner(occupancy);
      pause();
      ++inner_runs;
    });
  });
  EXPECT_EQ(inner_runs, 64);
  EXPECT_LE(occupancy.most(), static_cast<int>(machine_threads()));
  // Everything was given back: a new call may borrow every spare thread again.
  ThreadLease lease(machine_threads());
  EXPECT_EQ(lease.count(), machine_threads() - 1);
}

TEST(TaskRunner, FirstFailureInIndexOrderIsRaisedAfterEveryIndexRan) {
  std::atomic<int> runs{0};
  try {
    for_each_index_in_order(50, 4, [&](std::size_t i, unsigned) {
      ++runs;
      if (i == 7 || i == 30 || i == 49) throw std::runtime_error(std::to_string(i));
    });
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "7");
  }
  EXPECT_EQ(runs, 50);
}

TEST(TaskRunner, BackgroundWorkRunsOnTheCallerWhenNoThreadIsFree) {
  const std::thread::id caller = std::this_thread::get_id();
  {
    ThreadLease everything(machine_threads());
    auto work = in_background([] { return std::this_thread::get_id(); });
    EXPECT_EQ(work.get(), caller);
  }
  if (machine_threads() >= 2) {
    auto work = in_background([] { return std::this_thread::get_id(); });
    EXPECT_NE(work.get(), caller);
  }
  // A waiting caller lends its core: one more thread than the spare ones may be borrowed.
  {
    const WaitingCaller waiting;
    ThreadLease lease(machine_threads() + 1);
    EXPECT_EQ(lease.count(), machine_threads());
  }
  ThreadLease lease(machine_threads() + 1);
  EXPECT_EQ(lease.count(), machine_threads() - 1);
}

}  // namespace
}  // namespace lumitra
