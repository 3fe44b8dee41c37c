// Splits the input into a block size, old contents and a serialized delta,
// applies the delta, and checks the result byte by byte. The same old
// contents then go through signature, compute and apply with the delta bytes
// as new contents, which must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tarnwell;
  if (size < 4) return 0;
  const std::uint32_t bs = 1 + (data[0] | (std::uint32_t{data[1]} << 8)) % 128;
  const std::size_t old_size = (data[2] | (std::size_t{data[3]} << 8)) % (size - 4 + 1);
  const std::uint8_t *old = data + 4;
  const std::uint8_t *rest = old + old_size;
  const std::size_t rest_size = size - 4 - old_size;

  Data wire;
  wire.data = bytes_alloc(rest_size);
  if (!wire.data) return 0;
  if (rest_size) std::memcpy(wire.data.get(), rest, rest_size);
  wire.size = rest_size;
  if (auto delta = delta_deserialize(wire)) {
    Bytes out = delta_apply(old, old_size, *delta, bs);
    if (out) {
      std::uint64_t at = 0;
      for (const auto &instr : delta->instructions) {
        const std::uint8_t *src = instr.type == DELTA_INSTR_BLOCK_MATCH
                                      ? old + (std::uint64_t{instr.block_index} * bs + instr.block_offset)
                                      : instr.data.get();
        if (instr.type == DELTA_INSTR_BLOCK_MATCH &&
            std::uint64_t{instr.block_index} * bs + instr.block_offset + instr.length > old_size)
          __builtin_trap();
        if (instr.length && std::memcmp(out.get() + at, src, instr.length) != 0) __builtin_trap();
        at += instr.length;
      }
      if (at != delta->new_file_size) __builtin_trap();
    }
  }

  if (old_size == 0 || rest_size == 0) return 0;
  auto sig = delta_signature_create(old, old_size, bs);
  if (!sig) __builtin_trap();
  auto delta = delta_compute(rest, rest_size, *sig, bs);
  if (!delta) __builtin_trap();
  auto serialized = delta_serialize(*delta);
  if (!serialized) __builtin_trap();
  auto parsed = delta_deserialize(*serialized);
  if (!parsed) __builtin_trap();
  Bytes rebuilt = delta_apply(old, old_size, *parsed, bs);
  if (!rebuilt || std::memcmp(rebuilt.get(), rest, rest_size) != 0) __builtin_trap();
  return 0;
}
