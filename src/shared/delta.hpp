// Block-signature deltas: the receiver signs its old copy, the sender
// describes the new contents as block references and literal bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data.hpp"

namespace tarnwell {

inline constexpr std::uint64_t DELTA_MIN_FILE_SIZE = 16384;

struct DeltaBlockSig {
  std::uint32_t adler32 = 0;
  std::uint32_t xxhash = 0;
};

struct DeltaSignature {
  std::uint64_t file_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t block_count = 0;
  std::vector<DeltaBlockSig> blocks;  // block_count entries, file order
};

enum DeltaInstrType : std::uint8_t { DELTA_INSTR_BLOCK_MATCH = 1, DELTA_INSTR_LITERAL = 2 };

struct DeltaInstruction {
  DeltaInstrType type = DELTA_INSTR_LITERAL;
  // match
  std::uint32_t block_index = 0;
  std::uint32_t block_offset = 0;
  // both
  std::uint32_t length = 0;
  // literal: owned copy of the bytes
  Bytes data;
};

struct Delta {
  std::uint64_t new_file_size = 0;
  std::uint32_t instruction_count = 0;
  std::vector<DeltaInstruction> instructions;
  std::uint64_t delta_size = 0;  // serialized instructions, header excluded
};

std::uint32_t delta_adler32(const void *data, std::uint32_t len);
std::uint32_t delta_xxhash32(const void *data, std::uint32_t len);

// Null for empty data, a zero block size, or no memory.
std::unique_ptr<DeltaSignature> delta_signature_create(const void *old_file_data, std::uint64_t old_file_size,
                                                       std::uint32_t block_size);
std::unique_ptr<Data> delta_signature_serialize(const DeltaSignature &sig);
// Checks block_count against the bytes present before allocating.
std::unique_ptr<DeltaSignature> delta_signature_deserialize(const Data &data);

// A window whose weak sum some block has costs a strong sum; one that then
// matches nothing is a miss. A peer's signature can make nearly every window
// a miss, so the search gives up after PER_BLOCK misses for each block of
// the new file plus FLOOR, and sends the rest as literal bytes.
inline constexpr std::uint64_t DELTA_MISS_BUDGET_PER_BLOCK = 16;
inline constexpr std::uint64_t DELTA_MISS_BUDGET_FLOOR = 1024;

// Work done by one delta_compute, a measure that does not depend on timing.
struct DeltaComputeStats {
  std::uint64_t strong_sums = 0;    // strong checksums computed
  std::uint64_t strong_misses = 0;  // of those, the ones that matched no block
  std::uint64_t miss_budget = 0;    // misses allowed for this file
  bool gave_up = false;             // the misses used up the budget: the rest went as literal
};

// block_size is the window length the signature was made with. Among blocks
// with equal checksums the lowest index is referred to. stats, when given,
// is filled in on every return.
std::unique_ptr<Delta> delta_compute(const void *new_file_data, std::uint64_t new_file_size, const DeltaSignature &sig,
                                     std::uint32_t block_size, DeltaComputeStats *stats = nullptr);
// Joins each run of matches that copy consecutive bytes of the old file
// into one match: any receiver applies it the same, and a file with few
// edits then costs an instruction per edit, not one per block.
void delta_join_matches(Delta &delta, std::uint32_t block_size);
std::unique_ptr<Data> delta_serialize(const Delta &delta);
// Checks the instruction count against the bytes present before allocating.
std::unique_ptr<Delta> delta_deserialize(const Data &data);
// New buffer of delta.new_file_size bytes; null when a match reaches outside
// the old data or the lengths do not add up.
Bytes delta_apply(const void *old_data, std::uint64_t old_size, const Delta &delta, std::uint32_t block_size);

bool delta_should_attempt(std::uint64_t old_size, std::uint64_t new_size, std::uint64_t max_file_size);
bool delta_is_worthwhile(const Delta *delta, std::uint64_t new_file_size);

}  // namespace tarnwell
