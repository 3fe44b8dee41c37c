// The wire layout of signatures and deltas, shared by their writers and
// readers. All integers are little-endian.
//
//   signature: file_size u64, block_size u32, block_count u32, then per
//              block adler32 u32, xxhash32 u32
//   delta:     new_file_size u64, instruction_count u32, then per
//              instruction a type u8 and
//                match:   block_index u32, block_offset u32, length u32
//                literal: length u32, then length bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwell {

enum DeltaInstrType : std::uint8_t { DELTA_INSTR_BLOCK_MATCH = 1, DELTA_INSTR_LITERAL = 2 };

inline constexpr std::size_t DELTA_HEADER_SIZE = 12;
inline constexpr std::size_t DELTA_MATCH_SIZE = 13;          // type and three u32
inline constexpr std::size_t DELTA_LITERAL_HEADER_SIZE = 5;  // type and length
inline constexpr std::size_t SIGNATURE_HEADER_SIZE = 16;
inline constexpr std::size_t SIGNATURE_ENTRY_SIZE = 8;

// A handshake block size outside these bounds gets no signature: smaller
// blocks would let the signature give the copy back, larger ones make
// every match a large read.
inline constexpr std::uint32_t MIN_SIGNATURE_BLOCK = 512;
inline constexpr std::uint32_t MAX_SIGNATURE_BLOCK = 1u << 20;
// Bounds of a block size chosen per file, and the smallest copy then tried:
// below two blocks a delta cannot beat the file itself.
inline constexpr std::uint32_t SIZED_BLOCK_MIN = MIN_SIGNATURE_BLOCK;
inline constexpr std::uint32_t SIZED_BLOCK_MAX = 64u << 10;
inline constexpr std::uint64_t DELTA_MIN_SIZED_FILE = 2 * SIZED_BLOCK_MIN;
// Signatures are held and sent whole: at most 8 MiB of blocks.
inline constexpr std::uint64_t MAX_SIGNATURE_BLOCKS = 1u << 20;
// A delta is tried only between sizes at most this many times apart.
inline constexpr std::uint64_t DELTA_MAX_SIZE_RATIO = 10;

// Longest signature a sender of a file of new_size bytes accepts: one of
// an old copy at most DELTA_MAX_SIZE_RATIO times larger, cut into the
// smallest blocks a receiver signs, and never more than
// MAX_SIGNATURE_BLOCKS entries.
constexpr std::uint64_t delta_signature_max_size(std::uint64_t new_size) {
  std::uint64_t blocks = MAX_SIGNATURE_BLOCKS;
  if (new_size <= MAX_SIGNATURE_BLOCKS * MIN_SIGNATURE_BLOCK / DELTA_MAX_SIZE_RATIO) {
    const std::uint64_t old_max = new_size * DELTA_MAX_SIZE_RATIO;
    blocks = (old_max + MIN_SIGNATURE_BLOCK - 1) / MIN_SIGNATURE_BLOCK;
  }
  return SIGNATURE_HEADER_SIZE + SIGNATURE_ENTRY_SIZE * blocks;
}

}  // namespace tarnwell
