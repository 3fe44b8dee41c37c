// Bounded blocking queue shared by pipeline threads: a ring buffer that the
// plain (single-thread) operations grow on demand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : slots_(capacity) {}
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;

  // Plain operations: no locking, for a queue owned by one thread.
  // enqueue grows a full ring (doubling; 0 becomes 100), keeping order.
  bool enqueue(T item) {
    if (size_ == slots_.size() && !grow()) return false;
    slots_[(front_ + size_) % slots_.size()] = std::move(item);
    ++size_;
    return true;
  }
  std::optional<T> dequeue() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> item(std::move(*slots_[front_]));
    slots_[front_].reset();
    front_ = (front_ + 1) % slots_.size();
    --size_;
    return item;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool is_empty() const { return size_ == 0; }
  bool is_full() const { return size_ == slots_.size(); }

  // Blocking producer side: waits while full, never grows. Several producers
  // may call it. A capacity of 0 would block forever and is refused. False,
  // with the item dropped, once the consumer has stopped the queue.
  bool enqueue_blocking(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (slots_.empty()) return false;
    not_full_.wait(lock, [&] { return size_ < slots_.size() || stopped_; });
    if (stopped_) return false;
    bool ok = enqueue(std::move(item));
    not_empty_.notify_one();
    return ok;
  }
  // Blocking consumer side: waits for an element or the done flag; nullopt
  // once the producers are done and the queue is drained.
  std::optional<T> dequeue_blocking() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return size_ > 0 || done_; });
    if (size_ == 0) return std::nullopt;
    std::optional<T> item = dequeue();
    not_full_.notify_one();
    return item;
  }
  // An element if one waits now, without waiting for one.
  std::optional<T> try_dequeue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ == 0) return std::nullopt;
    std::optional<T> item = dequeue();
    not_full_.notify_one();
    return item;
  }
  // Set under the lock, then signalled, so a waiting consumer always wakes.
  void set_done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    not_empty_.notify_all();
  }
  bool is_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  // The consumer takes nothing more: what waits is dropped, producers
  // blocked on a full queue return at once, and later ones are refused.
  // Consumers waiting for an item see the end.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      done_ = true;
      for (std::size_t i = 0; i < size_; ++i) slots_[(front_ + i) % slots_.size()].reset();
      front_ = 0;
      size_ = 0;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool is_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  bool grow() {
    std::size_t cap = slots_.empty() ? 100 : slots_.size() * 2;
    std::vector<std::optional<T>> bigger;
    try {
      bigger.resize(cap);
    } catch (...) {
      return false;
    }
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(front_ + i) % slots_.size()]);
    slots_.swap(bigger);
    front_ = 0;
    return true;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t front_ = 0;
  std::size_t size_ = 0;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace tarnwell
