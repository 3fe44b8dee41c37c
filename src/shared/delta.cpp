#include "delta.hpp"

#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace tarnwell {

namespace {

constexpr std::uint32_t ADLER_MOD = 65521;
// Largest n for which 255 n (n + 1) / 2 + (n + 1) (ADLER_MOD - 1) fits in 32
// bits: that many bytes can be summed before reducing.
constexpr std::uint32_t ADLER_NMAX = 5552;

constexpr std::uint32_t NO_BLOCK = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MATCH_SIZE = 13;
constexpr std::uint64_t LITERAL_HEADER_SIZE = 5;
constexpr std::size_t DELTA_HEADER_SIZE = 12;
constexpr std::size_t SIGNATURE_HEADER_SIZE = 16;
constexpr std::size_t SIGNATURE_ENTRY_SIZE = 8;

// Data records are small; a failed allocation here is an ordinary failure.
std::unique_ptr<Data> make_data(Bytes buf, std::size_t size) {
  try {
    auto d = std::make_unique<Data>();
    d->data = std::move(buf);
    d->size = size;
    return d;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::uint32_t hash_weak(std::uint32_t s) { return s * 0x9E3779B1u; }

unsigned log2_ceil(std::uint64_t v) {
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < v) ++bits;
  return bits;
}

// Blocks keyed by weak checksum. A bitmap answers "certainly absent" for
// nearly every window of unmatched data; behind it an open-addressing table
// leads to the run of blocks sharing that checksum, in ascending index order,
// so the first strong match found is the lowest index.
class WeakIndex {
 public:
  // Throws std::bad_alloc; the caller catches it.
  WeakIndex(const std::vector<DeltaBlockSig> &blocks, std::uint32_t count) : blocks_(blocks) {
    sorted_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
      sorted_[i] = (std::uint64_t{blocks[i].adler32} << 32) | i;
    std::sort(sorted_.begin(), sorted_.end());

    // About 64 bits per block keeps false positives near 1.5 %.
    filter_bits_ = std::clamp(log2_ceil(std::uint64_t{count} * 64), 12u, 28u);
    filter_.assign(std::size_t{1} << (filter_bits_ - 6), 0);
    table_bits_ = std::clamp(log2_ceil(std::uint64_t{count} * 2), 4u, 31u);
    table_.assign(std::size_t{1} << table_bits_, Slot{});

    const std::size_t mask = table_.size() - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t key = static_cast<std::uint32_t>(sorted_[i] >> 32);
      if (i > 0 && static_cast<std::uint32_t>(sorted_[i - 1] >> 32) == key) continue;
      std::uint32_t h = hash_weak(key);
      std::uint32_t f = h >> (32 - filter_bits_);
      filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
      std::size_t slot = h >> (32 - table_bits_);
      while (table_[slot].first != NO_BLOCK) slot = (slot + 1) & mask;
      table_[slot] = Slot{key, i};
    }
  }

  bool maybe(std::uint32_t weak) const {
    std::uint32_t f = hash_weak(weak) >> (32 - filter_bits_);
    return (filter_[f >> 6] >> (f & 63)) & 1;
  }

  // Lowest index of a block whose two checksums match the window, or NO_BLOCK.
  std::uint32_t find(std::uint32_t weak, const std::uint8_t *window, std::uint32_t len) const {
    const std::size_t mask = table_.size() - 1;
    std::size_t slot = hash_weak(weak) >> (32 - table_bits_);
    while (table_[slot].first != NO_BLOCK && table_[slot].key != weak) slot = (slot + 1) & mask;
    if (table_[slot].first == NO_BLOCK) return NO_BLOCK;
    const std::uint32_t strong = XXH32(window, len, 0);
    for (std::size_t i = table_[slot].first; i < sorted_.size(); ++i) {
      if (static_cast<std::uint32_t>(sorted_[i] >> 32) != weak) break;
      std::uint32_t index = static_cast<std::uint32_t>(sorted_[i]);
      if (blocks_[index].xxhash == strong) return index;
    }
    return NO_BLOCK;
  }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t first = NO_BLOCK;  // position in sorted_, NO_BLOCK when empty
  };
  const std::vector<DeltaBlockSig> &blocks_;
  std::vector<std::uint64_t> sorted_;  // adler32 << 32 | block index
  std::vector<std::uint64_t> filter_;
  std::vector<Slot> table_;
  unsigned filter_bits_ = 0;
  unsigned table_bits_ = 0;
};

// Collects the instructions of a delta under construction.
class DeltaBuilder {
 public:
  // Throws std::bad_alloc; the caller catches it.
  DeltaBuilder() { instrs_.reserve(64); }

  // Literal of data[start, end); an empty range appends nothing. Ranges past
  // the 32-bit length limit are split so every piece stays representable.
  bool flush_literal(const std::uint8_t *data, std::uint64_t start, std::uint64_t end) {
    while (start < end) {
      std::uint64_t piece = std::min<std::uint64_t>(end - start, std::numeric_limits<std::uint32_t>::max());
      Bytes copy = bytes_alloc(piece);
      if (!copy || !room()) return false;
      std::memcpy(copy.get(), data + start, piece);
      DeltaInstruction in;
      in.type = DELTA_INSTR_LITERAL;
      in.length = static_cast<std::uint32_t>(piece);
      in.data = std::move(copy);
      instrs_.push_back(std::move(in));
      size_ += LITERAL_HEADER_SIZE + piece;
      start += piece;
    }
    return true;
  }

  bool add_match(std::uint32_t index, std::uint32_t length) {
    if (!room()) return false;
    DeltaInstruction in;
    in.type = DELTA_INSTR_BLOCK_MATCH;
    in.block_index = index;
    in.block_offset = 0;
    in.length = length;
    instrs_.push_back(std::move(in));
    size_ += MATCH_SIZE;
    return true;
  }

  std::unique_ptr<Delta> finish(std::uint64_t new_file_size) {
    auto delta = std::make_unique<Delta>();
    delta->new_file_size = new_file_size;
    delta->instruction_count = static_cast<std::uint32_t>(instrs_.size());
    delta->instructions = std::move(instrs_);
    delta->delta_size = size_;
    return delta;
  }

 private:
  bool room() const { return instrs_.size() < std::numeric_limits<std::uint32_t>::max(); }
  std::vector<DeltaInstruction> instrs_;
  std::uint64_t size_ = 0;
};

std::unique_ptr<Delta> compute(const std::uint8_t *d, std::uint64_t n, const DeltaSignature &sig,
                               std::uint32_t bs) {
  DeltaBuilder out;
  const std::uint32_t count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(sig.block_count, sig.blocks.size()));
  if (count == 0) {
    if (!out.flush_literal(d, 0, n)) return nullptr;
    return out.finish(n);
  }

  const WeakIndex index(sig.blocks, count);
  // What the byte leaving the window takes from b: out * bs, plus the 1 that
  // the initial a contributes once per byte of window length.
  std::uint32_t leave[256];
  for (std::uint32_t x = 0; x < 256; ++x)
    leave[x] = static_cast<std::uint32_t>((std::uint64_t{x} * bs + 1) % ADLER_MOD);

  constexpr std::int32_t M = static_cast<std::int32_t>(ADLER_MOD);
  bool open = false;
  std::uint64_t lit = 0;
  std::uint64_t p = 0;
  while (p < n) {
    if (n - p < bs) {  // a short window never matches
      if (!open) {
        open = true;
        lit = p;
      }
      break;
    }
    const std::uint64_t last_full = n - bs;  // last start of a full window
    std::uint32_t weak = delta_adler32(d + p, bs);
    std::int32_t a = static_cast<std::int32_t>(weak & 0xffff);
    std::int32_t b = static_cast<std::int32_t>(weak >> 16);
    std::uint32_t match = NO_BLOCK;
    for (;;) {
      if (index.maybe(weak)) {
        match = index.find(weak, d + p, bs);
        if (match != NO_BLOCK) break;
      }
      if (!open) {
        open = true;
        lit = p;
      }
      if (p == last_full) {
        ++p;
        break;
      }
      const std::uint8_t leaving = d[p];
      const std::uint8_t entering = d[p + bs];
      a += static_cast<std::int32_t>(entering) - static_cast<std::int32_t>(leaving);
      a += (a < 0) ? M : 0;
      a -= (a >= M) ? M : 0;
      b += a - static_cast<std::int32_t>(leave[leaving]);
      b += (b < 0) ? M : 0;
      b -= (b >= M) ? M : 0;
      weak = (static_cast<std::uint32_t>(b) << 16) | static_cast<std::uint32_t>(a);
      ++p;
    }
    if (match == NO_BLOCK) continue;
    if (open) {
      if (!out.flush_literal(d, lit, p)) return nullptr;
      open = false;
    }
    if (!out.add_match(match, bs)) return nullptr;
    p += bs;
  }
  if (open && !out.flush_literal(d, lit, n)) return nullptr;
  return out.finish(n);
}

// Bytes of the serialized instructions, or false when a literal lacks its
// bytes or an instruction has an unknown type.
bool serialized_size(const Delta &delta, std::uint64_t *size) {
  std::uint64_t total = 0;
  for (const DeltaInstruction &in : delta.instructions) {
    if (in.type == DELTA_INSTR_BLOCK_MATCH) {
      total += MATCH_SIZE;
    } else if (in.type == DELTA_INSTR_LITERAL) {
      if (in.length > 0 && !in.data) return false;
      total += LITERAL_HEADER_SIZE + in.length;
    } else {
      return false;
    }
  }
  *size = total;
  return true;
}

}  // namespace

std::uint32_t delta_adler32(const void *data, std::uint32_t len) {
  const std::uint8_t *p = static_cast<const std::uint8_t *>(data);
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  if (!p) return 1;
  while (len > 0) {
    std::uint32_t n = std::min(len, ADLER_NMAX);
    len -= n;
    while (n >= 16) {
      for (int i = 0; i < 16; ++i) {
        a += p[i];
        b += a;
      }
      p += 16;
      n -= 16;
    }
    while (n > 0) {
      a += *p++;
      b += a;
      --n;
    }
    a %= ADLER_MOD;
    b %= ADLER_MOD;
  }
  return (b << 16) | a;
}

std::uint32_t delta_xxhash32(const void *data, std::uint32_t len) { return XXH32(data, len, 0); }

std::unique_ptr<DeltaSignature> delta_signature_create(const void *old_file_data, std::uint64_t old_file_size,
                                                       std::uint32_t block_size) {
  if (!old_file_data || old_file_size == 0 || block_size == 0) return nullptr;
  const std::uint64_t count = (old_file_size + block_size - 1) / block_size;
  if (count > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  const std::uint8_t *d = static_cast<const std::uint8_t *>(old_file_data);
  try {
    auto sig = std::make_unique<DeltaSignature>();
    sig->file_size = old_file_size;
    sig->block_size = block_size;
    sig->block_count = static_cast<std::uint32_t>(count);
    sig->blocks.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t start = i * block_size;
      const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, old_file_size - start));
      sig->blocks[i].adler32 = delta_adler32(d + start, len);
      sig->blocks[i].xxhash = XXH32(d + start, len, 0);
    }
    return sig;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::unique_ptr<Data> delta_signature_serialize(const DeltaSignature &sig) {
  if (sig.blocks.size() != sig.block_count) return nullptr;
  const std::size_t size = SIGNATURE_HEADER_SIZE + SIGNATURE_ENTRY_SIZE * std::size_t{sig.block_count};
  Bytes buf = bytes_alloc(size);
  if (!buf) return nullptr;
  ByteWriter w(buf.get(), size);
  w.u64(sig.file_size);
  w.u32(sig.block_size);
  w.u32(sig.block_count);
  for (const DeltaBlockSig &b : sig.blocks) {
    w.u32(b.adler32);
    w.u32(b.xxhash);
  }
  if (!w.ok() || w.written() != size) return nullptr;
  return make_data(std::move(buf), size);
}

std::unique_ptr<DeltaSignature> delta_signature_deserialize(const Data &data) {
  if (!data.bytes() || data.size < SIGNATURE_HEADER_SIZE) return nullptr;
  ByteReader r(data.bytes(), data.size);
  std::uint64_t file_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t block_count = 0;
  if (!r.u64(&file_size) || !r.u32(&block_size) || !r.u32(&block_count)) return nullptr;
  if (block_count > r.remaining() / SIGNATURE_ENTRY_SIZE) return nullptr;
  try {
    auto sig = std::make_unique<DeltaSignature>();
    sig->file_size = file_size;
    sig->block_size = block_size;
    sig->block_count = block_count;
    sig->blocks.resize(block_count);
    for (DeltaBlockSig &b : sig->blocks)
      if (!r.u32(&b.adler32) || !r.u32(&b.xxhash)) return nullptr;
    return sig;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::unique_ptr<Delta> delta_compute(const void *new_file_data, std::uint64_t new_file_size,
                                     const DeltaSignature &sig, std::uint32_t block_size) {
  if (!new_file_data || new_file_size == 0 || block_size == 0) return nullptr;
  try {
    return compute(static_cast<const std::uint8_t *>(new_file_data), new_file_size, sig, block_size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::unique_ptr<Data> delta_serialize(const Delta &delta) {
  std::uint64_t body = 0;
  if (delta.instruction_count != delta.instructions.size() || !serialized_size(delta, &body) ||
      body != delta.delta_size)
    return nullptr;
  if (body > std::numeric_limits<std::size_t>::max() - DELTA_HEADER_SIZE) return nullptr;
  const std::size_t size = DELTA_HEADER_SIZE + static_cast<std::size_t>(body);
  Bytes buf = bytes_alloc(size);
  if (!buf) return nullptr;
  ByteWriter w(buf.get(), size);
  w.u64(delta.new_file_size);
  w.u32(delta.instruction_count);
  for (const DeltaInstruction &in : delta.instructions) {
    w.u8(in.type);
    if (in.type == DELTA_INSTR_BLOCK_MATCH) {
      w.u32(in.block_index);
      w.u32(in.block_offset);
      w.u32(in.length);
    } else {
      w.u32(in.length);
      w.bytes(in.data.get(), in.length);
    }
  }
  if (!w.ok() || w.written() != size) return nullptr;
  return make_data(std::move(buf), size);
}

std::unique_ptr<Delta> delta_deserialize(const Data &data) {
  if (!data.bytes() || data.size < DELTA_HEADER_SIZE) return nullptr;
  ByteReader r(data.bytes(), data.size);
  std::uint64_t new_file_size = 0;
  std::uint32_t count = 0;
  if (!r.u64(&new_file_size) || !r.u32(&count)) return nullptr;
  // The shortest instruction is an empty literal: type byte and length.
  if (count > r.remaining() / LITERAL_HEADER_SIZE) return nullptr;
  try {
    auto delta = std::make_unique<Delta>();
    delta->new_file_size = new_file_size;
    delta->instruction_count = count;
    delta->instructions.resize(count);
    std::uint64_t size = 0;
    for (DeltaInstruction &in : delta->instructions) {
      std::uint8_t type = 0;
      if (!r.u8(&type)) return nullptr;
      if (type == DELTA_INSTR_BLOCK_MATCH) {
        in.type = DELTA_INSTR_BLOCK_MATCH;
        if (!r.u32(&in.block_index) || !r.u32(&in.block_offset) || !r.u32(&in.length)) return nullptr;
        size += MATCH_SIZE;
      } else if (type == DELTA_INSTR_LITERAL) {
        in.type = DELTA_INSTR_LITERAL;
        if (!r.u32(&in.length)) return nullptr;
        const std::uint8_t *bytes = r.take(in.length);
        if (!bytes) return nullptr;
        in.data = bytes_alloc(in.length);
        if (!in.data) return nullptr;
        if (in.length) std::memcpy(in.data.get(), bytes, in.length);
        size += LITERAL_HEADER_SIZE + in.length;
      } else {
        return nullptr;
      }
    }
    delta->delta_size = size;
    return delta;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

Bytes delta_apply(const void *old_data, std::uint64_t old_size, const Delta &delta, std::uint32_t block_size) {
  if (!old_data || delta.instruction_count != delta.instructions.size()) return nullptr;
  // Check the whole delta before allocating, so an output size that the
  // instructions cannot fill is never allocated.
  std::uint64_t total = 0;
  for (const DeltaInstruction &in : delta.instructions) {
    if (in.length > delta.new_file_size - total) return nullptr;
    if (in.type == DELTA_INSTR_BLOCK_MATCH) {
      // At most (2^32-1)^2 + 2 (2^32-1) = 2^64 - 1: no overflow.
      const std::uint64_t start = std::uint64_t{in.block_index} * block_size + in.block_offset;
      if (start + in.length > old_size) return nullptr;
    } else if (in.type == DELTA_INSTR_LITERAL) {
      if (in.length > 0 && !in.data) return nullptr;
    } else {
      return nullptr;
    }
    total += in.length;
  }
  if (total != delta.new_file_size) return nullptr;
  if (delta.new_file_size > std::numeric_limits<std::size_t>::max()) return nullptr;

  Bytes out = bytes_alloc(static_cast<std::size_t>(delta.new_file_size));
  if (!out) return nullptr;
  const std::uint8_t *old = static_cast<const std::uint8_t *>(old_data);
  std::uint8_t *dst = out.get();
  for (const DeltaInstruction &in : delta.instructions) {
    if (in.length == 0) continue;
    const std::uint8_t *src = in.type == DELTA_INSTR_BLOCK_MATCH
                                  ? old + (std::uint64_t{in.block_index} * block_size + in.block_offset)
                                  : in.data.get();
    std::memcpy(dst, src, in.length);
    dst += in.length;
  }
  return out;
}

bool delta_should_attempt(std::uint64_t old_size, std::uint64_t new_size, std::uint64_t max_file_size) {
  if (old_size < DELTA_MIN_FILE_SIZE || new_size < DELTA_MIN_FILE_SIZE) return false;
  if (old_size > max_file_size || new_size > max_file_size) return false;
  const double larger = static_cast<double>(std::max(old_size, new_size));
  const double smaller = static_cast<double>(std::min(old_size, new_size));
  return larger / smaller <= 10.0;
}

bool delta_is_worthwhile(const Delta *delta, std::uint64_t new_file_size) {
  if (!delta || delta->instructions.empty() || new_file_size == 0) return false;
  const bool has_match = std::any_of(delta->instructions.begin(), delta->instructions.end(),
                                     [](const DeltaInstruction &in) { return in.type == DELTA_INSTR_BLOCK_MATCH; });
  if (!has_match) return false;
  return static_cast<double>(delta->delta_size) / static_cast<double>(new_file_size) < 0.7;
}

}  // namespace tarnwell
