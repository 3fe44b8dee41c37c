/*
 * Puts Queue through its growing calls (enqueue, dequeue) and its waiting calls (enqueue_blocking,
 * dequeue_blocking). A full queue grows under enqueue, while enqueue_blocking waits for a slot and
 * leaves the capacity alone. There are two ways to end: after set_done the consumer still drains
 * what is stored and then gets an empty optional, whereas stop refuses producers and drops the
 * stored elements. With several producers, they are joined before set_done, so nothing is sent
 * after the end is announced.
 */
#include "queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace tarnwell;

TEST(Queue, GrowsWhenFullAndKeepsOrder) {
  Queue<int> q(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.enqueue(i));
  EXPECT_EQ(q.capacity(), 4u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.dequeue(), i);
  EXPECT_FALSE(q.dequeue().has_value());

  // Doubling 0 would never make room, so a requested capacity of 0 has to become a real one.
  Queue<int> zero(0);
  ASSERT_TRUE(zero.enqueue(7));
  EXPECT_EQ(zero.capacity(), 100u);
}

TEST(Queue, WrappedRingKeepsOrderWhenItGrows) {
  Queue<std::unique_ptr<int>> q(4);
  for (int i = 0; i < 4; ++i) q.enqueue(std::make_unique<int>(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**q.dequeue(), i);
  // front is now in the middle of the ring; the next ones wrap around.
  for (int i = 4; i < 7; ++i) q.enqueue(std::make_unique<int>(i));
  ASSERT_TRUE(q.is_full());
  // With the first element in slot 0, the slots now hold 4, 5, 6, 3. Growth has to unroll the ring
  // from its front, since copying by slot index would put 3 last.
  q.enqueue(std::make_unique<int>(7));
  EXPECT_EQ(q.capacity(), 8u);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(**q.dequeue(), i);
  EXPECT_TRUE(q.is_empty());
}

TEST(Queue, DequeueOnEmptyReturnsAtOnceWhenDone) {
  Queue<int> q(4);
  q.set_done();
  EXPECT_FALSE(q.dequeue_blocking().has_value());
}

TEST(Queue, DequeueWaitsForAnElementOrTheDoneFlag) {
  Queue<int> q(4);
  std::atomic<int> state{0};
  std::thread consumer([&] {
    auto first = q.dequeue_blocking();
    // The codes tell the outcomes apart: 42 is the element, -1 a wait that ended without one, 100
    // an unexpected second element and 200 the end by the done flag.
    state = first ? *first : -1;
    auto second = q.dequeue_blocking();
    state = second ? 100 : 200;
  });
  ASSERT_TRUE(q.enqueue_blocking(42));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state != 42 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(state, 42);
  q.set_done();
  consumer.join();
  EXPECT_EQ(state, 200);
}

TEST(Queue, EnqueueBlocksWhileFull) {
  Queue<int> q(2);
  ASSERT_TRUE(q.enqueue_blocking(1));
  ASSERT_TRUE(q.enqueue_blocking(2));
  std::atomic<bool> third_in{false};
  std::thread producer([&] {
    q.enqueue_blocking(3);
    third_in = true;
  });
  // The producer cannot finish until a slot frees up; nothing else can let it in.
  EXPECT_EQ(q.dequeue_blocking(), 1);
  producer.join();
  EXPECT_TRUE(third_in);
  EXPECT_EQ(q.capacity(), 2u);  // blocking never grows
  EXPECT_EQ(q.dequeue_blocking(), 2);
  EXPECT_EQ(q.dequeue_blocking(), 3);
}

TEST(Queue, OneConsumerAgainstSeveralProducers) {
  Queue<int> q(3);
  constexpr int producers = 4, per = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      // Values are unique across producers and carry their sender: producer 2 sends 4005 as its i
      // = 5, and 4005 / 2000 gives 2 again below.
      for (int i = 0; i < per; ++i) q.enqueue_blocking(p * per + i);
    });
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = q.dequeue_blocking()) got.push_back(*v);
  });
  for (auto &t : threads) t.join();
  q.set_done();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * per));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
  // Each producer's own elements arrive in the order it sent them.
  std::vector<int> last(producers, -1);
  for (int v : got) {
    EXPECT_GT(v, last[v / per]);
    last[v / per] = v;
  }
}

// A consumer that gives up must not leave producers waiting on a full queue.
TEST(Queue, StopReleasesBlockedProducersAndDropsWhatWaits) {
  Queue<std::shared_ptr<int>> q(2);
  auto watched = std::make_shared<int>(1);
  std::weak_ptr<int> alive = watched;
  // Moving the pointer in leaves no owner here, so alive can only expire once the queue lets go of
  // the element.
  ASSERT_TRUE(q.enqueue_blocking(std::move(watched)));
  ASSERT_TRUE(q.enqueue_blocking(std::make_shared<int>(2)));
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i)
    producers.emplace_back([&] {
      if (!q.enqueue_blocking(std::make_shared<int>(3))) ++refused;
    });
  // Gives the producers time to block on the full queue. One that arrives after the stop is
  // refused as well, so the count of 3 does not depend on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.stop();
  for (auto &t : producers) t.join();
  EXPECT_EQ(refused.load(), 3);
  // Checked before any further dequeue, so stop itself must have released the element.
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(q.dequeue_blocking().has_value());
  EXPECT_FALSE(q.enqueue_blocking(std::make_shared<int>(4)));
  EXPECT_TRUE(q.is_stopped());
}
