// Parses arbitrary bytes as a chunk batch, with and without metadata blocks.
#include <cstddef>
#include <cstdint>

#include "chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  for (bool use_metadata : {false, true}) {
    auto chunk = tarnwell::chunk_deserialize_bytes(data, size, use_metadata);
    if (!chunk) continue;
    // Touch every parsed entry so a length that overran shows up here.
    std::size_t total = 0;
    for (const auto &f : chunk->items) {
      total += f->path.size() + f->data->size;
      if (f->data->size) total += f->data->bytes()[f->data->size - 1];
    }
    if (total > size + 255 * chunk->items.size()) __builtin_trap();
  }
  return 0;
}
