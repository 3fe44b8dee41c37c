// Pieces handed between two threads: order, ends, and each side's failure.
#include "relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

constexpr std::size_t PIECE = 64;

// Piece i holds the byte i repeated, so order and content are both checked.
struct Trial {
  int pieces = 20;
  // Both failure points count calls from 0; -1 matches no call, so that side does not fail.
  int producer_fails_at = -1;     // produce call that fails
  int consumer_fails_at = -1;     // consume call that fails
  bool fail_by_throwing = false;  // a failing side throws instead of saying so
  bool stop_on_consumer_failure = true;
  bool producer_on_worker = false;
  bool slow_consumer = false;

  // Counts pieces filled, not calls: a produce that fails at 7 leaves it at 7. It is atomic
  // because produce may run on the worker while the test reads it from its own thread.
  std::atomic<int> produced{0};
  std::vector<int> consumed;
  // Includes the call that fails, which consumed does not: a failure at 4 gives 5 calls and 4
  // entries.
  int consume_calls = 0;
  bool in_order = true;

  // Runs the relay once with callbacks that follow the settings above. The counters are not reset,
  // so each run needs a fresh Trial. produce answers -1 for failure, 0 for the end and otherwise
  // the number of bytes filled.
  RelayResult go() {
    RelayProduce produce = [this](std::uint8_t *buf, std::size_t cap) -> long {
      const int i = produced.load();
      if (i == producer_fails_at) {
        if (fail_by_throwing) throw std::bad_alloc();
        return -1;
      }
      if (i == pieces) return 0;
      std::memset(buf, i, cap);
      produced.store(i + 1);
      return static_cast<long>(cap);
    };
    RelayConsume consume = [this](const std::uint8_t *p, std::size_t n) {
      if (slow_consumer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int i = consume_calls++;
      // The expected byte is the number of pieces accepted so far, so the fourth piece must hold 3
      // throughout; a lost, repeated or swapped piece shows here. This runs before the failure
      // below, so a refused piece is compared too.
      for (std::size_t k = 0; k < n; ++k)
        if (p[k] != static_cast<std::uint8_t>(consumed.size())) in_order = false;
      if (i == consumer_fails_at) {
        if (fail_by_throwing) throw std::runtime_error("consumer gave up");
        return false;
      }
      consumed.push_back(i);
      return true;
    };
    RelayOptions options;
    options.piece = PIECE;
    options.producer_on_worker = producer_on_worker;
    options.stop_on_consumer_failure = stop_on_consumer_failure;
    auto r = relay_pieces(produce, consume, options);
    EXPECT_TRUE(r.has_value());
    // EXPECT does not end the function, so a missing result becomes a failure of both sides
    // instead of being read.
    return r.value_or(RelayResult{false, false});
  }
};

struct Case {
  const char *name;
  bool throws;
  int producer_fails_at;
  int consumer_fails_at;
  bool stop;
  bool produced_ok;
  bool consumed_ok;
  int consume_calls;       // exact, or -1 when a stop makes it depend on timing
  bool producer_runs_out;  // every piece was produced
};

TEST(Relay, EachSideEndsAsItsContractSays) {
  const Case cases[] = {
      {"all pieces", false, -1, -1, true, true, true, 20, true},
      {"producer fails: earlier pieces still consumed", false, 7, -1, true, false, true, 7, false},
      {"first produce fails", false, 0, -1, true, false, true, 0, false},
      {"consumer fails and stops the producer", false, -1, 4, true, false, false, 5, false},
      {"consumer fails, producer runs on and the rest is dropped", false, -1, 4, false, true, false, 5, true},
      // On either thread, a throw is a failure like any other, never the
      // end of the process.
      {"producer throws", true, 7, -1, true, false, true, 7, false},
      {"consumer throws and stops the producer", true, -1, 4, true, false, false, 5, false},
      {"consumer throws, producer runs on", true, -1, 4, false, true, false, 5, true},
  };
  for (const Case &c : cases) {
    for (bool on_worker : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on_worker ? ", producer on the worker" : ", consumer on the worker"));
      Trial run;
      run.producer_fails_at = c.producer_fails_at;
      run.consumer_fails_at = c.consumer_fails_at;
      run.fail_by_throwing = c.throws;
      run.stop_on_consumer_failure = c.stop;
      run.producer_on_worker = on_worker;
      // Slowing the consumer gives a producer that did not wait for free buffers time to run
      // through all 20 pieces, which the limit below would catch.
      run.slow_consumer = c.stop && c.consumer_fails_at >= 0;
      RelayResult r = run.go();
      EXPECT_EQ(r.produced_ok, c.produced_ok);
      EXPECT_EQ(r.consumed_ok, c.consumed_ok);
      EXPECT_EQ(run.consume_calls, c.consume_calls);
      EXPECT_TRUE(run.in_order);
      EXPECT_EQ(run.produced.load() == run.pieces, c.producer_runs_out);
      // With a failure at 4, five pieces were handed over and at most three more may have been
      // filled: 8 of 20.
      if (!c.producer_runs_out && c.consumer_fails_at >= 0) {
        // A stop is seen within the buffers in flight.
        EXPECT_LE(run.produced.load(), c.consumer_fails_at + 1 + 3);
      }
    }
  }
}

TEST(Relay, AnEmptyStreamConsumesNothing) {
  Trial run;
  run.pieces = 0;
  RelayResult r = run.go();
  EXPECT_TRUE(r.produced_ok && r.consumed_ok);
  EXPECT_EQ(run.consume_calls, 0);
}

// Buffers of 2^62 bytes cannot be allocated, so the relay gives back no result. Neither callback
// may have run by then, so a caller can still do the whole job itself without losing a piece.
TEST(Relay, BuffersThatCannotBeHadLeaveTheWorkToTheCaller) {
  bool called = false;
  RelayProduce produce = [&](std::uint8_t *, std::size_t) -> long {
    called = true;
    return 0;
  };
  RelayConsume consume = [&](const std::uint8_t *, std::size_t) { return called = true; };
  RelayOptions options;
  options.piece = static_cast<std::size_t>(1) << 62;
  EXPECT_FALSE(relay_pieces(produce, consume, options).has_value());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnwell
