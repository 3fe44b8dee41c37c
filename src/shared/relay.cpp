#include "relay.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

// Slot numbers in order, in room made once: handing a piece from one side
// to the other allocates nothing, so neither thread can fail for memory
// there. Each of the depth slots is in one ring at most.
class SlotRing {
 public:
  void reserve(std::size_t n) { slots_.resize(n); }
  bool empty() const { return size_ == 0; }
  int front() const { return slots_[front_]; }
  void push_back(int slot) { slots_[(front_ + size_++) % slots_.size()] = slot; }
  void pop_front() {
    front_ = (front_ + 1) % slots_.size();
    --size_;
  }
  void clear() { front_ = size_ = 0; }

 private:
  std::vector<int> slots_;
  std::size_t front_ = 0;
  std::size_t size_ = 0;
};

class Relay {
 public:
  Relay(const RelayProduce &produce, const RelayConsume &consume, const RelayOptions &options)
      : produce_(produce), consume_(consume), options_(options) {}

  bool allocate() {
    const int depth = options_.depth < 2 ? 2 : options_.depth;
    try {
      free_.reserve(static_cast<std::size_t>(depth));
      full_.reserve(static_cast<std::size_t>(depth));
      for (int i = 0; i < depth; ++i) {
        std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[options_.piece]);
        if (!b) return false;
        buffers_.push_back(std::move(b));
        lengths_.push_back(0);
        free_.push_back(i);
      }
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  void produce() {
    for (;;) {
      int slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopped_ || !free_.empty(); });
        if (stopped_) {
          result_.produced_ok = false;
          break;
        }
        slot = free_.front();
        free_.pop_front();
      }
      const long n = produce_piece(slot);
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        if (n < 0) result_.produced_ok = false;
        free_.push_back(slot);
        break;
      }
      lengths_[slot] = static_cast<std::size_t>(n);
      full_.push_back(slot);
      wake_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    wake_.notify_all();
  }

  void consume() {
    for (;;) {
      int slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return ended_ || !full_.empty(); });
        if (full_.empty()) return;
        slot = full_.front();
        full_.pop_front();
      }
      bool stop = false;
      if (result_.consumed_ok && !consume_piece(slot)) {
        result_.consumed_ok = false;
        stop = options_.stop_on_consumer_failure;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(slot);
      if (stop) {
        stopped_ = true;
        full_.clear();
      }
      wake_.notify_all();
      if (stop) return;
    }
  }

  RelayResult result() const { return result_; }

 private:
  // A side that throws has failed: an exception leaving a thread would end
  // the process, and one leaving the caller's side would leave the other
  // side waiting with its thread unjoined.
  long produce_piece(int slot) {
    try {
      return produce_(buffers_[slot].get(), options_.piece);
    } catch (...) {
      return -1;
    }
  }
  bool consume_piece(int slot) {
    try {
      return consume_(buffers_[slot].get(), lengths_[slot]);
    } catch (...) {
      return false;
    }
  }

  const RelayProduce &produce_;
  const RelayConsume &consume_;
  RelayOptions options_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::vector<std::size_t> lengths_;
  std::mutex mutex_;
  std::condition_variable wake_;
  SlotRing free_;
  SlotRing full_;
  bool ended_ = false;    // the producer will give no more pieces
  bool stopped_ = false;  // the consumer wants no more pieces
  // produced_ok is the producer's, consumed_ok the consumer's; both are read
  // after the join.
  RelayResult result_;
};

}  // namespace

std::optional<RelayResult> relay_pieces(const RelayProduce &produce, const RelayConsume &consume,
                                        const RelayOptions &options) {
  Relay relay(produce, consume, options);
  if (options.piece == 0 || !relay.allocate()) return std::nullopt;
  std::thread worker;
  try {
    worker = options.producer_on_worker ? std::thread([&relay] { relay.produce(); })
                                        : std::thread([&relay] { relay.consume(); });
  } catch (const std::exception &) {
    // No thread (or no room for its state): nothing has run.
    return std::nullopt;
  }
  if (options.producer_on_worker) {
    relay.consume();
  } else {
    relay.produce();
  }
  worker.join();
  return relay.result();
}

}  // namespace tarnwell
