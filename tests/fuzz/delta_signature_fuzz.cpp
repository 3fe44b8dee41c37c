// Parses arbitrary bytes as a block signature, then computes a delta against
// it: the sender does exactly that with a signature its peer sent.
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

  auto sig = delta_signature_deserialize(in);
  if (!sig) return 0;
  if (sig->blocks.size() != sig->block_count || 16 + 8 * std::size_t{sig->block_count} > size) __builtin_trap();
  auto again = delta_signature_serialize(*sig);
  if (!again || again->size != 16 + 8 * std::size_t{sig->block_count} ||
      std::memcmp(again->bytes(), data, again->size) != 0)
    __builtin_trap();

  // The input itself as new contents, with a window from its first byte.
  const std::uint32_t bs = 1 + data[0] % 64;
  auto delta = delta_compute(data, size, *sig, bs);
  if (!delta) __builtin_trap();
  std::uint64_t total = 0;
  for (const auto &instr : delta->instructions) {
    if (instr.type == DELTA_INSTR_BLOCK_MATCH && (instr.block_index >= sig->block_count || instr.length != bs))
      __builtin_trap();
    total += instr.length;
  }
  if (total != size || delta->instruction_count != delta->instructions.size()) __builtin_trap();
  return 0;
}
