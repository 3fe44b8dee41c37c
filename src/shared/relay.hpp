// Pieces handed from one thread to another through a few fixed buffers, so
// that producing one piece (a disk read, a decryption, a decompression)
// overlaps consuming the one before (a send, a file write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarnwell {

// Fills buf with up to cap bytes: the count, 0 at the end, negative on failure.
using RelayProduce = std::function<long(std::uint8_t *buf, std::size_t cap)>;
// Takes one piece; false on failure.
using RelayConsume = std::function<bool(const std::uint8_t *p, std::size_t n)>;

struct RelayOptions {
  std::size_t piece = 1u << 20;
  int depth = 3;  // buffers in flight: memory is depth * piece
  // Which side runs on the started thread; the other runs on the caller's.
  bool producer_on_worker = false;
  // On a failed consume, stop producing. Otherwise the producer runs to its
  // end and later pieces are dropped, which keeps a connection in step.
  bool stop_on_consumer_failure = true;
};

struct RelayResult {
  bool produced_ok = true;  // the producer reached its end (not cut short by a stop)
  bool consumed_ok = true;
};

// Runs both sides to the end. Pieces reach the consumer in order, and none
// after a failed one; a side that throws has failed, as by its result.
// Nullopt when the buffers or the thread could not be had; then neither
// side has run, and the caller can do the work in line.
std::optional<RelayResult> relay_pieces(const RelayProduce &produce, const RelayConsume &consume,
                                        const RelayOptions &options);

}  // namespace tarnwell
