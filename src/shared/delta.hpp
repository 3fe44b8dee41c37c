// Block-signature deltas: the receiver signs its old copy, the sender
// describes the new contents as block references and literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data.hpp"
#include "delta_format.hpp"
#include "payload.hpp"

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

struct DeltaInstruction {
  DeltaInstrType type = DELTA_INSTR_LITERAL;
  // match
  std::uint32_t block_index = 0;
  std::uint32_t block_offset = 0;
  // both
  std::uint32_t length = 0;
  // literal: an owned copy of the bytes, or (when data is null) bytes
  // borrowed from the new file, which must outlive the instruction; with
  // neither, read from the new file at source_offset when written
  Bytes data;
  const std::uint8_t *borrowed = nullptr;
  std::uint64_t source_offset = 0;

  const std::uint8_t *literal_bytes() const { return data ? data.get() : borrowed; }
};

struct Delta {
  std::uint64_t new_file_size = 0;
  std::uint32_t instruction_count = 0;
  std::vector<DeltaInstruction> instructions;
  std::uint64_t delta_size = 0;  // serialized instructions, header excluded
};

std::uint32_t delta_adler32(const void *data, std::uint32_t len);
std::uint32_t delta_xxhash32(const void *data, std::uint32_t len);

// The one signature builder: the copy's bytes are fed in pieces of any
// length, in file order.
class SignatureBuilder {
 public:
  // Null for an empty copy, a zero block size, more than 2^32-1 blocks, or
  // no memory.
  static std::unique_ptr<SignatureBuilder> create(std::uint64_t file_size, std::uint32_t block_size);
  // False once more than file_size bytes were fed.
  bool feed(const std::uint8_t *p, std::size_t n);
  // The signature once all file_size bytes were fed; null before.
  std::unique_ptr<DeltaSignature> finish();

 private:
  SignatureBuilder() = default;
  std::unique_ptr<DeltaSignature> sig_;
  std::uint64_t fed_ = 0;
  Bytes partial_;  // the start of a block split between two pieces
  std::uint32_t partial_size_ = 0;
};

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
// Literal bytes of a computed delta: copied, or borrowed from the new file
// (which must then outlive the delta).
enum class DeltaLiterals { Copied, Borrowed };
std::unique_ptr<Delta> delta_compute(const void *new_file_data, std::uint64_t new_file_size, const DeltaSignature &sig,
                                     std::uint32_t block_size, DeltaComputeStats *stats = nullptr,
                                     DeltaLiterals literals = DeltaLiterals::Copied);
// Joins each run of matches that copy consecutive bytes of the old file
// into one match: any receiver applies it the same, and a file with few
// edits then costs an instruction per edit, not one per block.
void delta_join_matches(Delta &delta, std::uint32_t block_size);
std::unique_ptr<Data> delta_serialize(const Delta &delta);
// Bytes of the serialized form: the header and delta.delta_size.
inline std::uint64_t delta_wire_size(const Delta &delta) { return DELTA_HEADER_SIZE + delta.delta_size; }
// The serialized form handed to sink in pieces, literals straight from
// their bytes, so that it is never held whole. A literal without bytes is
// read from source_fd (the new file) in pieces; without one it is an error.
// False when the sink or a read fails or the delta is inconsistent (count,
// a literal without bytes, a type).
using DeltaByteSink = std::function<bool(const std::uint8_t *, std::size_t)>;
bool delta_write(const Delta &delta, const DeltaByteSink &sink, int source_fd = -1);

// The whole-file check a delta carries where the old copy may be a kept
// partial file: SHA-256 of the rebuilt file.
inline constexpr std::size_t DELTA_FILE_HASH_SIZE = 32;
class DeltaFileHash {
 public:
  DeltaFileHash();
  ~DeltaFileHash();
  DeltaFileHash(const DeltaFileHash &) = delete;
  DeltaFileHash &operator=(const DeltaFileHash &) = delete;
  // False once the hash could not be made or fed (no memory).
  bool update(const std::uint8_t *p, std::size_t n);
  // The hash of everything fed; false as above. Once only.
  bool finish(std::uint8_t out[DELTA_FILE_HASH_SIZE]);

 private:
  void *ctx_ = nullptr;  // EVP_MD_CTX
  bool ok_ = false;
};

// The old copy a delta's matches are read from: memory the caller keeps
// alive, an open descriptor, or none (matches are parsed, not checked).
struct DeltaCopy {
  const std::uint8_t *bytes = nullptr;
  int fd = -1;
  std::uint64_t size = 0;
  bool present = false;

  static DeltaCopy memory(const void *p, std::uint64_t n) {
    return {static_cast<const std::uint8_t *>(p), -1, n, true};
  }
  static DeltaCopy descriptor(int fd, std::uint64_t n) { return {nullptr, fd, n, true}; }
  static DeltaCopy none() { return {}; }
};

// Where a delta being applied stands.
enum class DeltaStatus {
  NeedInput,     // every byte fed so far was taken: more must come
  Done,          // the last instruction was read and the sizes add up
  SizeMismatch,  // the header's size is not the one announced for the file
  UnknownType,   // an instruction of no known type
  PastSize,      // the instructions give more bytes than the header says
  OutsideCopy,   // a match reaches outside the old copy
  ShortOfSize,   // the last instruction leaves the file short
};

// Sees each instruction as it is parsed (for tools that keep them).
class DeltaVisitor {
 public:
  virtual ~DeltaVisitor() = default;
  virtual bool header(std::uint64_t new_file_size, std::uint32_t count) = 0;
  virtual bool match(std::uint32_t index, std::uint32_t offset, std::uint32_t length) = 0;
  // A literal's length, then its bytes in pieces.
  virtual bool literal(std::uint32_t length) = 0;
  virtual bool literal_bytes(const std::uint8_t *p, std::size_t n) = 0;
};

// The one delta parser and applier, fed the serialized bytes in pieces of
// any length as they arrive. Every length is checked against the header,
// the announced size and the old copy before anything is read or written;
// the output goes to a sink in pieces, so memory stays bounded whatever
// the delta announces. A sink or a copy that fails does not stop the
// parse: the rest is still read, so a connection stays in step, and
// output_ok says the file was not rebuilt. One thread at a time.
class DeltaApplier {
 public:
  static constexpr std::uint64_t ANY_SIZE = ~0ULL;
  // out may be null (parse and check only); expected_size, when given, is
  // the size the header must announce.
  DeltaApplier(DeltaCopy copy, std::uint32_t block_size, PayloadSink *out, std::uint64_t expected_size = ANY_SIZE,
               DeltaVisitor *visitor = nullptr);
  // Takes bytes from p; *used says how many (fewer than n only once the
  // result is no longer NeedInput: bytes after the last instruction are not
  // taken). An error result sticks.
  DeltaStatus feed(const std::uint8_t *p, std::size_t n, std::size_t *used = nullptr);
  DeltaStatus status() const { return status_; }
  // False once the sink, the old copy, a visitor or memory failed.
  bool output_ok() const { return output_ok_; }
  std::uint64_t new_file_size() const { return new_size_; }

  // The bytes of the literal being read that are still to come, when the
  // caller may move them into the sink's descriptor itself instead of
  // feeding them (no visitor, and a sink that has one and has not failed);
  // 0 otherwise.
  std::uint64_t literal_to_move() const;
  int output_descriptor() const { return out_ ? out_->file_descriptor() : -1; }
  // n of those bytes (at most literal_to_move()) were moved into the
  // descriptor; err is the write error met doing so, or 0.
  void literal_moved(std::uint64_t n, int err);

 private:
  enum class Stage { Header, Type, MatchBody, LiteralHead, LiteralBody, Finished };
  void start_instruction();
  void parsed_header();
  void parsed_match();
  void parsed_literal_head();
  void take_literal(const std::uint8_t *p, std::size_t n);
  void output(const std::uint8_t *p, std::size_t n);
  void copy_out(std::uint64_t from, std::uint64_t length);

  DeltaCopy copy_;
  std::uint64_t block_size_;
  PayloadSink *out_;
  std::uint64_t expected_;
  DeltaVisitor *visitor_;
  DeltaStatus status_ = DeltaStatus::NeedInput;
  Stage stage_ = Stage::Header;
  std::uint8_t head_[DELTA_HEADER_SIZE] = {};
  std::size_t head_need_ = DELTA_HEADER_SIZE;
  std::size_t head_have_ = 0;
  std::uint64_t new_size_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t seen_ = 0;
  std::uint64_t left_ = 0;          // output bytes still to come
  std::uint64_t literal_left_ = 0;  // bytes of the current literal still to come
  bool output_ok_ = true;
  Bytes piece_;  // matched bytes read from a descriptor
};

// Feeds source to applier in pieces until it is no longer NeedInput or
// the source ends; the bytes after the last instruction are drained. A long
// literal goes from the source into the sink's descriptor past user memory
// where both allow it. False when the source failed or ended early (the
// stream is then out of step).
bool delta_apply_from(PayloadSource &source, DeltaApplier &applier);

// Parsed through DeltaApplier; checks every count against the bytes
// present before allocating. Bytes after the last instruction are ignored.
std::unique_ptr<Delta> delta_deserialize(const Data &data);
// New buffer of delta.new_file_size bytes, rebuilt through DeltaApplier;
// null when a match reaches outside the old data or the lengths do not add
// up. Nothing of the announced size is allocated before that is checked.
Bytes delta_apply(const void *old_data, std::uint64_t old_size, const Delta &delta, std::uint32_t block_size);

// min_size: neither copy smaller is tried (DELTA_MIN_FILE_SIZE, or
// DELTA_MIN_SIZED_FILE where blocks are sized per file).
bool delta_should_attempt(std::uint64_t old_size, std::uint64_t new_size, std::uint64_t max_file_size,
                          std::uint64_t min_size = DELTA_MIN_FILE_SIZE);
// The block size a receiver signs a copy of size bytes with when it
// chooses per file: near the square root, a multiple of 8, within
// [SIZED_BLOCK_MIN, SIZED_BLOCK_MAX], so that a small edit costs about one
// block and the signature stays near the same length.
std::uint32_t delta_block_for_size(std::uint64_t size);
bool delta_is_worthwhile(const Delta *delta, std::uint64_t new_file_size);

}  // namespace tarnwell
