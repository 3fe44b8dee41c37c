// Parses arbitrary bytes as a serialized delta; whatever is accepted must
// serialize back to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tarnwell;
  Data in;
  in.data = bytes_alloc(size);
  if (!in.data) return 0;
  if (size) std::memcpy(in.data.get(), data, size);
  in.size = size;

  auto delta = delta_deserialize(in);
  if (!delta) return 0;
  if (delta->instruction_count != delta->instructions.size() || 12 + delta->delta_size > size) __builtin_trap();
  auto again = delta_serialize(*delta);
  if (!again || again->size != 12 + delta->delta_size || std::memcmp(again->bytes(), data, again->size) != 0)
    __builtin_trap();
  return 0;
}
