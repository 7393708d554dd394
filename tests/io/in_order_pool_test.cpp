// The pool hands results back in the order the tasks went in, whatever order
// its threads finish them in, never holds more than its window, and loses no
// wake-up: an owner that waits with fewer tasks than a wake-up group in
// flight still gets its result.
#include "io/in_order_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace {

struct Counted {
  std::size_t index = 0;
  std::unique_ptr<int> owned;  // only movable, as a job holding a descriptor is
};

TEST(InOrderPoolTest, GivesResultsBackInTheirOrder) {
  struct Case {
    std::size_t window, wakeGroup, threads, tasks;
  };
  for (const Case c : {Case{1, 1, 1, 500}, Case{4, 8, 3, 2'000}, Case{256, 8, 8, 20'000},
                       Case{16, 64, 2, 3'000}, Case{7, 3, 16, 5'000}}) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", group " << c.wakeGroup
                                    << ", threads " << c.threads);
    std::atomic<std::size_t> busy{0}, mostBusy{0};
    InOrderPool<Counted, std::string> pool(c.window, c.wakeGroup, [&](Counted& task) {
      const std::size_t now = busy.fetch_add(1) + 1;
      for (std::size_t seen = mostBusy.load();
           now > seen && !mostBusy.compare_exchange_weak(seen, now);) {
      }
      // Uneven work, so that threads finish out of order.
      if (task.index % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      busy.fetch_sub(1);
      return std::to_string(task.index * 3);
    });
    for (std::size_t i = 0; i < c.threads; ++i) ASSERT_TRUE(pool.addThread());
    std::size_t submitted = 0;
    for (std::size_t taken = 0; taken < c.tasks; ++taken) {
      while (!pool.full() && submitted < c.tasks) {
        pool.submit(Counted{submitted++, std::make_unique<int>(1)});
        ASSERT_LE(pool.inFlight(), c.window);
      }
      auto [task, result] = pool.take();
      ASSERT_EQ(task.index, taken);
      ASSERT_NE(task.owned, nullptr);
      ASSERT_EQ(result, std::to_string(taken * 3));
    }
    EXPECT_EQ(pool.inFlight(), 0u);
    EXPECT_LE(mostBusy.load(), c.threads);
  }
}

TEST(InOrderPoolTest, WakesSleepingThreadsWhenTheOwnerWaits) {
  // A group larger than any number of tasks in flight: only the owner's wait
  // can wake the threads, every time they have gone to sleep.
  InOrderPool<int, int> pool(4, 1'000, [](int& task) { return task + 1; });
  ASSERT_TRUE(pool.addThread());
  ASSERT_TRUE(pool.addThread());
  for (int round = 0; round < 200; ++round) {
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pool.submit(round);
    pool.submit(round + 1);
    pool.finishAll();
    EXPECT_TRUE(pool.ready());
    EXPECT_EQ(pool.take().result, round + 1);
    EXPECT_EQ(pool.take().result, round + 2);
  }
}

TEST(InOrderPoolTest, StopsWithTasksInFlight) {
  std::atomic<int> done{0};
  {
    InOrderPool<int, int> pool(64, 1, [&](int& task) {
      if (task > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.fetch_add(1);
      return task;
    });
    ASSERT_TRUE(pool.addThread());
    for (int i = 0; i < 64; ++i) pool.submit(i);
    EXPECT_EQ(pool.take().result, 0);
  }
  // The tasks that no thread had claimed were dropped, not done.
  EXPECT_GE(done.load(), 1);
  EXPECT_LT(done.load(), 64);
}

}  // namespace
}  // namespace vek
