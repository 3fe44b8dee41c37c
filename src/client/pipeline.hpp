// The threaded send pipeline (-m): a scanner thread walks the tree with the
// parallel scanner, a loader thread reads contents, and a sender thread owns
// the connection. They share the transfer's parts with the sequential
// driver, and put the same bytes on the wire.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config.hpp"
#include "transfer.hpp"

namespace tarnwell {

// One whole transfer (or the dry run); takes the Config for good.
// SetupFailed when the pipeline itself could not be set up (memory,
// threads); Failed when the transfer failed: connection, handshake, a chunk,
// a file left out, a thread that threw, or an answer other than OK. With
// stats, also what --stats reports, a busy line for each of the three
// threads.
TransferResult send_files_multithreaded(std::unique_ptr<Config> config, TransferStats *stats = nullptr);

// Chunks each queue holds: the available memory in MiB, within 10 to 1000;
// 512 when either figure is unknown (0 or less).
std::size_t pipeline_queue_capacity(long available_pages, long page_size);

// Bytes of loaded contents held ahead of the sender: a quarter of the
// available memory, within 16 MiB and 256 MiB; 256 MiB when unknown.
std::uint64_t pipeline_load_budget(long available_pages, long page_size);

// Loaded bytes waiting between the loader and the sender. A chunk may go
// ahead when it fits the budget, or when nothing else waits (so one chunk
// larger than the budget still moves).
class LoadBudget {
 public:
  explicit LoadBudget(std::uint64_t limit) : limit_(limit) {}
  // Waits for room; false once stopped.
  bool acquire(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  // Wakes and refuses every waiter, for good.
  void stop();
  std::uint64_t held();

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  bool stopped_ = false;
};

}  // namespace tarnwell
