// The threaded send pipeline's bounds: the queue capacity, the budget of
// loaded bytes, and the budget's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline.hpp"

namespace tarnwell {
namespace {

TEST(PipelineBounds, CapacityFollowsAvailableMemoryWithinItsLimits) {
  struct Case {
    long pages, page_size;
    std::size_t capacity;
    std::uint64_t budget;
  };
  constexpr std::uint64_t MiB = 1u << 20;
  // The cases give one slot per MiB available, held between 10 and 1000, and a budget of a quarter
  // of that memory, held between 16 and 256 MiB: 300 MiB gives 300 slots and 75 MiB. A page count
  // of zero or below, or a page size of zero, gives 512 slots and 256 MiB.
  const Case cases[] = {
      {5 * 256, 4096, 10, 16 * MiB},               // 5 MiB available
      {100L * 1024 * 256, 4096, 1000, 256 * MiB},  // 100 GiB
      {300 * 256, 4096, 300, 75 * MiB},            // 300 MiB
      {0, 4096, 512, 256 * MiB},                   // unknown
      {-1, 4096, 512, 256 * MiB},
      {1000, 0, 512, 256 * MiB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages of " + std::to_string(c.page_size));
    EXPECT_EQ(pipeline_queue_capacity(c.pages, c.page_size), c.capacity);
    EXPECT_EQ(pipeline_load_budget(c.pages, c.page_size), c.budget);
  }
}

TEST(LoadBudget, WaitsForRoomButLetsAnOversizedChunkGoAlone) {
  LoadBudget budget(100);
  ASSERT_TRUE(budget.acquire(500));  // nothing held: larger than the budget still goes
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = budget.acquire(10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A waiter that has not started yet also leaves got false, so a slow machine cannot fail this
  // check.
  EXPECT_FALSE(got.load());
  budget.release(500);
  waiter.join();
  EXPECT_TRUE(got.load());
  // The waiter's 10 plus these 90 fill the 100 exactly: the limit itself still fits.
  EXPECT_TRUE(budget.acquire(90));
  EXPECT_EQ(budget.held(), 100u);
}

TEST(LoadBudget, StopReleasesAndRefusesWaiters) {
  LoadBudget budget(10);
  ASSERT_TRUE(budget.acquire(10));
  std::atomic<int> refused{0};
  std::thread waiter([&] {
    if (!budget.acquire(5)) ++refused;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  budget.stop();
  waiter.join();
  EXPECT_EQ(refused.load(), 1);
  // The stop lasts: even a request for no bytes is refused afterwards.
  EXPECT_FALSE(budget.acquire(0));
}

}  // namespace
}  // namespace tarnwell
