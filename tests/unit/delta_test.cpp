// The delta engine: checksums, signatures, delta computation and application,
// both serialized forms, the thresholds, and refusal of hostile input.
#include "delta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "payload.hpp"
#include "protocol.hpp"

// Allocation probe: every non-aligned operator new of this binary records the
// largest request while a probe is armed, so a test can show that a peer's
// announced count never turns into a matching allocation. The memory comes
// from the C library, which is what the default operators do as well.
namespace {
// The flag and the maximum are global, so requests from any thread count while a probe is armed.
// Atomics keep concurrent allocations from racing on them.
std::atomic<bool> g_probe_armed{false};
std::atomic<std::size_t> g_probe_largest{0};

void *probe_alloc(std::size_t n) {
  if (g_probe_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_probe_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current maximum, so the loop ends either when n is
    // stored or when another thread has recorded something at least as large.
    while (n > seen && !g_probe_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which the throwing operator would take for exhausted memory, so a
  // request for nothing asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so the compiler does not pair the free with a visible new.
[[gnu::noinline]] void probe_release(void *p) noexcept { std::free(p); }

// Scoped measurement: construction clears the maximum and arms recording, destruction disarms it.
// The state behind it is shared, so two probes must not overlap, or the second would wipe the
// first one's maximum.
class AllocationProbe {
 public:
  AllocationProbe() {
    // Cleared before arming, so that a maximum left from an earlier probe cannot show up in this
    // one.
    g_probe_largest = 0;
    g_probe_armed = true;
  }
  ~AllocationProbe() { g_probe_armed = false; }
  std::size_t largest() const { return g_probe_largest.load(); }
};
}  // namespace

// Replaces the global operator for the whole binary, the library under test and the test framework
// included, which is why recording has to be limited to armed stretches.
void *operator new(std::size_t n) {
  if (void *p = probe_alloc(n)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, which records the request and throws on failure, so array requests
// get both without repeating them.
void *operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms hand a null result back to the caller instead of throwing.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return probe_alloc(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return probe_alloc(n); }
// Each delete form has to end in std::free, since the matching new forms take their memory from
// malloc. The sized forms ignore the size because free does not need it.
void operator delete(void *p) noexcept { probe_release(p); }
void operator delete[](void *p) noexcept { probe_release(p); }
void operator delete(void *p, std::size_t) noexcept { probe_release(p); }
void operator delete[](void *p, std::size_t) noexcept { probe_release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { probe_release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { probe_release(p); }

namespace tarnwell {
namespace {

using Buf = std::vector<std::uint8_t>;

// Only the presence of the variable counts, not its value. Tests that loop over many or large
// inputs use it to pick smaller ones.
bool sanitized() { return std::getenv("TARNWELL_SANITIZED") != nullptr; }

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes everywhere
// and a failure can be repeated. Each byte is the low eight bits of one draw.
Buf random_buf(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  for (auto &x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Data as_data(const Buf &b) {
  Data d;
  d.data = bytes_alloc(b.size());
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!b.empty()) std::memcpy(d.data.get(), b.data(), b.size());
  d.size = b.size();
  return d;
}

Buf as_buf(const Data &d) { return Buf(d.bytes(), d.bytes() + d.size); }

// The buffer is passed without a length, so the caller must supply one that does not exceed what
// was allocated.
Buf to_buf(const Bytes &b, std::size_t n) { return Buf(b.get(), b.get() + n); }

// A delta instruction in comparable form.
struct Step {
  // Equality compares all five fields. Matches therefore leave bytes empty, and literals set index
  // and offset to 0, so that two equal instructions never differ in a field that means nothing for
  // their type.
  int type;
  std::uint32_t index;
  std::uint32_t offset;
  std::uint32_t length;
  Buf bytes;
  bool operator==(const Step &) const = default;
};

// A match from the start of a block, which is the form the tests expect from delta_compute.
Step match(std::uint32_t index, std::uint32_t length) { return {DELTA_INSTR_BLOCK_MATCH, index, 0, length, {}}; }
// Expected literals are cut from the new file itself. The range from .. from + len must lie inside
// src, as nothing here checks it.
Step literal(const Buf &src, std::size_t from, std::size_t len) {
  return {DELTA_INSTR_LITERAL, 0, 0, static_cast<std::uint32_t>(len),
          Buf(src.begin() + static_cast<std::ptrdiff_t>(from), src.begin() + static_cast<std::ptrdiff_t>(from + len))};
}

// Copies literal bytes out of the instructions, so the result stays valid after the delta is gone.
// A literal must hold its bytes here: one that refers to a source file instead would be read
// through a null pointer.
std::vector<Step> steps(const Delta &d) {
  std::vector<Step> out;
  for (const auto &in : d.instructions) {
    if (in.type == DELTA_INSTR_BLOCK_MATCH)
      out.push_back({in.type, in.block_index, in.block_offset, in.length, {}});
    else
      out.push_back({in.type, 0, 0, in.length, Buf(in.data.get(), in.data.get() + in.length)});
  }
  return out;
}

// Lets a failed comparison print readable steps. A literal shows just its length, since its
// contents may run to megabytes.
std::ostream &operator<<(std::ostream &os, const Step &s) {
  if (s.type == DELTA_INSTR_BLOCK_MATCH) return os << "match(" << s.index << "+" << s.offset << "," << s.length << ")";
  return os << "literal(" << s.length << ")";
}

DeltaInstruction make_match(std::uint32_t index, std::uint32_t offset, std::uint32_t length) {
  DeltaInstruction in;
  in.type = DELTA_INSTR_BLOCK_MATCH;
  in.block_index = index;
  in.block_offset = offset;
  in.length = length;
  return in;
}

// An empty literal skips the copy and keeps length 0. Some tests start from one and then alter its
// fields to make an invalid instruction.
DeltaInstruction make_literal(const Buf &bytes) {
  DeltaInstruction in;
  in.type = DELTA_INSTR_LITERAL;
  in.length = static_cast<std::uint32_t>(bytes.size());
  in.data = bytes_alloc(bytes.size());
  if (!bytes.empty()) std::memcpy(in.data.get(), bytes.data(), bytes.size());
  return in;
}

// The instructions are moved in one at a time, because the elements of a braced initializer list
// are const and could only be copied.
std::vector<DeltaInstruction> list(DeltaInstruction a) {
  std::vector<DeltaInstruction> v;
  v.push_back(std::move(a));
  return v;
}
std::vector<DeltaInstruction> list(DeltaInstruction a, DeltaInstruction b) {
  std::vector<DeltaInstruction> v = list(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// The count is taken before instrs is moved away, as the vector is no longer to be relied on
// afterwards. delta_size is stored as given, so a test can pass one that disagrees with the
// instructions.
Delta make_delta(std::uint64_t new_size, std::vector<DeltaInstruction> instrs, std::uint64_t delta_size) {
  Delta d;
  d.new_file_size = new_size;
  d.instruction_count = static_cast<std::uint32_t>(instrs.size());
  d.instructions = std::move(instrs);
  d.delta_size = delta_size;
  return d;
}

// Little-endian byte sequences for hand-made serialized forms.
struct Le {
  Buf b;
  Le &u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Le &u32(std::uint32_t v) {
    // Lowest byte first whatever the host's own order: 0x05c801f0 becomes f0 01 c8 05.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le &u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le &fill(std::size_t n, std::uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
};

// ---------------------------------------------------------------- checksums

struct ChecksumVector {
  std::string input;
  std::uint32_t adler;  // zlib.adler32
  std::uint32_t xxh32;  // xxhsum -H0
};

TEST(DeltaChecksum, MatchesIndependentAdler32AndXxh32) {
  // The sums can be followed by hand for "a": the low half is 1 + 97 = 98, or 0x62, and the high
  // half adds that to 0, which gives 0x00620062.
  const ChecksumVector vectors[] = {
      {"", 0x00000001, 0x02cc5d05},
      {"a", 0x00620062, 0x550d7456},
      {"abc", 0x024d0127, 0x32d153ff},
      {"Wikipedia", 0x11e60398, 0xf628bb38},
      {"The quick brown fox jumps over the lazy dog", 0x5bdc0fda, 0xe85ea4de},
      {"message digest", 0x29750586, 0x7c948494},
  };
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(delta_adler32(v.input.data(), static_cast<std::uint32_t>(v.input.size())), v.adler);
    EXPECT_EQ(delta_xxhash32(v.input.data(), static_cast<std::uint32_t>(v.input.size())), v.xxh32);
  }
}

// Long inputs cross the point where the sums must be reduced; all-0xff bytes
// are the worst case for overflow between reductions.
TEST(DeltaChecksum, LongInputsStayExact) {
  Buf pattern(100000), ones(100000, 0xff);
  // The pattern takes all 256 byte values before it repeats, because 7 is odd and so stepping by
  // it visits each residue modulo 256.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(delta_adler32(pattern.data(), 100000), 0x2dfb940fu);
  EXPECT_EQ(delta_xxhash32(pattern.data(), 100000), 0x7129a556u);
  EXPECT_EQ(delta_adler32(ones.data(), 100000), 0x149a302cu);
  EXPECT_EQ(delta_xxhash32(ones.data(), 100000), 0x30b8becau);
}

// Every length and alignment against the byte-by-byte definition: the sums
// are taken 32 bytes at a time where the processor can.
TEST(DeltaChecksum, AgreesWithTheDefinitionAtEveryLengthAndAlignment) {
  // Reduces both sums after every byte, so they stay below 65521 and cannot overflow. It is slow
  // but follows the definition directly, with the low sum starting at 1.
  const auto reference = [](const std::uint8_t *p, std::size_t n) {
    std::uint32_t a = 1, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a = (a + p[i]) % 65521;
      b = (b + a) % 65521;
    }
    return (b << 16) | a;
  };
  Buf data = random_buf(200000, 5);
  Buf ones(70000, 0xff);
  std::mt19937 rng(9);
  for (int c = 0; c < 600; ++c) {
    // Every fifth case uses the all-0xff buffer, which makes the sums grow fastest between
    // reductions.
    const Buf &src = c % 5 == 0 ? ones : data;
    // The first 300 cases take each length from 0 to 299, which covers the short tails. Later ones
    // draw a random length at least 41 below the buffer's size, leaving room for the start offset
    // below.
    const std::size_t n = c < 300 ? static_cast<std::size_t>(c) : rng() % (src.size() - 40);
    // Offsets 0 to 32 cover each position relative to a 32-byte step, and one full step.
    const std::size_t at = rng() % 33;
    if (at + n > src.size()) continue;
    ASSERT_EQ(delta_adler32(src.data() + at, static_cast<std::uint32_t>(n)), reference(src.data() + at, n))
        << "length " << n << " at " << at;
  }
}

// ---------------------------------------------------------------- signatures

TEST(DeltaSignature, GoldenSerializedForm) {
  const std::string old = "abcdefgh";
  // Eight bytes in blocks of five give "abcde" and the short block "fgh", so the count is rounded
  // up and the last block is summed over three bytes.
  auto sig = delta_signature_create(old.data(), old.size(), 5);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->file_size, 8u);
  EXPECT_EQ(sig->block_size, 5u);
  ASSERT_EQ(sig->block_count, 2u);
  ASSERT_EQ(sig->blocks.size(), 2u);
  auto data = delta_signature_serialize(*sig);
  ASSERT_TRUE(data);
  // The form is a 64-bit file size, a 32-bit block size and a 32-bit count, then a weak and a
  // strong sum for each block: 16 + 2 * 8 = 32 bytes. For "abcde" the low half of the weak sum is
  // 1 + 97 + 98 + 99 + 100 + 101 = 496, or 0x1f0.
  const Buf golden = Le{}.u64(8).u32(5).u32(2).u32(0x05c801f0).u32(0x9738f19b).u32(0x026b0136).u32(0xe0696f5b).b;
  EXPECT_EQ(as_buf(*data), golden);

  auto back = delta_signature_deserialize(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_size, 8u);
  EXPECT_EQ(back->block_size, 5u);
  ASSERT_EQ(back->block_count, 2u);
  EXPECT_EQ(back->blocks[1].adler32, 0x026b0136u);
  EXPECT_EQ(back->blocks[1].xxhash, 0xe0696f5bu);
}

TEST(DeltaSignature, RefusesEmptyInput) {
  const char byte = 'x';
  // Each call breaks one condition and keeps the others valid: a missing buffer, a length of zero,
  // a block size of zero.
  EXPECT_FALSE(delta_signature_create(nullptr, 10, 4));
  EXPECT_FALSE(delta_signature_create(&byte, 0, 4));
  EXPECT_FALSE(delta_signature_create(&byte, 1, 0));
}

// ---------------------------------------------------------------- engine examples

class DeltaExample : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBlock = 8192;
  // Declared before sig_, because members are initialized in declaration order and the signature
  // is computed from these bytes.
  Buf old_ = random_buf(20000, 1);
  std::unique_ptr<DeltaSignature> sig_ = delta_signature_create(old_.data(), old_.size(), kBlock);

  // Dereferences sig_, so the signature must have been created before this is called.
  std::unique_ptr<Delta> delta_of(const Buf &n) { return delta_compute(n.data(), n.size(), *sig_, kBlock); }
  // A failed ASSERT here leaves this helper and not the test that called it. The buffer has no
  // length of its own, so the new file's size says how much of it to compare.
  void expect_applies(const Delta &d, const Buf &n) {
    Bytes out = delta_apply(old_.data(), old_.size(), d, kBlock);
    ASSERT_TRUE(out);
    EXPECT_EQ(to_buf(out, n.size()), n);
  }
};

TEST_F(DeltaExample, IdenticalFileOfThreeBlocks) {
  ASSERT_TRUE(sig_);
  EXPECT_EQ(sig_->block_count, 3u);
  auto sig_data = delta_signature_serialize(*sig_);
  ASSERT_TRUE(sig_data);
  // A header of 16 bytes and three blocks of 8 bytes each.
  EXPECT_EQ(sig_data->size, 40u);
  EXPECT_EQ(sig_->blocks[2].adler32, delta_adler32(old_.data() + 16384, 3616));

  auto d = delta_of(old_);
  ASSERT_TRUE(d);
  // The last 3616 bytes are sent as a literal although the old file ends in the same bytes,
  // because a match needs a full block of 8192 in the new file.
  EXPECT_EQ(steps(*d), (std::vector<Step>{match(0, 8192), match(1, 8192), literal(old_, 16384, 3616)}));
  EXPECT_EQ(d->instruction_count, 3u);
  EXPECT_EQ(d->new_file_size, 20000u);
  // Two matches of 13 bytes and a literal of 5 + 3616 make 3647. The serialized form below adds a
  // header of 12 bytes.
  EXPECT_EQ(d->delta_size, 3647u);
  auto ser = delta_serialize(*d);
  ASSERT_TRUE(ser);
  EXPECT_EQ(ser->size, 3659u);
  EXPECT_TRUE(delta_is_worthwhile(d.get(), old_.size()));
  expect_applies(*d, old_);
}

TEST_F(DeltaExample, InsertionAtTheFront) {
  Buf n = random_buf(100, 2);
  // The 100 new bytes push every old block off its aligned position. The search has to find block
  // 0 at offset 100 and block 1 at 8292, which leaves the tail at 100 + 16384 = 16484.
  n.insert(n.end(), old_.begin(), old_.end());
  auto d = delta_of(n);
  ASSERT_TRUE(d);
  EXPECT_EQ(steps(*d),
            (std::vector<Step>{literal(n, 0, 100), match(0, 8192), match(1, 8192), literal(n, 16484, 3616)}));
  EXPECT_EQ(d->delta_size, 105u + 13 + 13 + 3621);
  expect_applies(*d, n);
}

TEST_F(DeltaExample, FileShorterThanOneBlock) {
  Buf n(old_.begin(), old_.begin() + 5000);
  auto d = delta_of(n);
  ASSERT_TRUE(d);
  EXPECT_EQ(steps(*d), (std::vector<Step>{literal(n, 0, 5000)}));
  // A single literal costs 5 bytes more than the 5000 it carries, so sending the delta would gain
  // nothing.
  EXPECT_FALSE(delta_is_worthwhile(d.get(), n.size()));
  expect_applies(*d, n);
}

TEST_F(DeltaExample, EmptyNewFileOrZeroBlockIsRefused) {
  EXPECT_FALSE(delta_compute(old_.data(), 0, *sig_, kBlock));
  EXPECT_FALSE(delta_compute(nullptr, 10, *sig_, kBlock));
  EXPECT_FALSE(delta_compute(old_.data(), old_.size(), *sig_, 0));
}

TEST(DeltaEngine, EqualBlocksReferToTheLowestIndex) {
  // The four old blocks are the same zeros, so each full window of the new file could refer to any
  // of them. The expected steps name block 0 every time, and the 10 bytes left over are too few
  // for a match.
  const Buf old(4 * 8192, 0), n(3 * 8192 + 10, 0);
  auto sig = delta_signature_create(old.data(), old.size(), 8192);
  ASSERT_TRUE(sig);
  auto d = delta_compute(n.data(), n.size(), *sig, 8192);
  ASSERT_TRUE(d);
  EXPECT_EQ(steps(*d), (std::vector<Step>{match(0, 8192), match(0, 8192), match(0, 8192), literal(n, 24576, 10)}));
}

TEST(DeltaEngine, SignatureWithoutBlocksGivesOneLiteral) {
  const Buf n = random_buf(30000, 3);
  // Two ways to have no blocks: a signature never filled in, and one read from a header that
  // announces a count of 0. Both must give the same delta.
  DeltaSignature empty;
  auto from_serialized = delta_signature_deserialize(as_data(Le{}.u64(0).u32(8192).u32(0).b));
  ASSERT_TRUE(from_serialized);
  for (const DeltaSignature *sig : {&empty, from_serialized.get()}) {
    auto d = delta_compute(n.data(), n.size(), *sig, 8192);
    ASSERT_TRUE(d);
    EXPECT_EQ(steps(*d), (std::vector<Step>{literal(n, 0, n.size())}));
    EXPECT_EQ(d->delta_size, 5u + n.size());
    EXPECT_FALSE(delta_is_worthwhile(d.get(), n.size()));
  }
}

// A weak checksum shared by several blocks: the strong sum decides, and the
// lowest of the blocks that match on both wins.
TEST(DeltaEngine, StrongSumDecidesAmongWeakCandidates) {
  // The new file is as long as one block, so there is a single window and a single choice among
  // the candidates.
  const Buf n = random_buf(64, 4);
  DeltaSignature sig;
  const std::uint32_t weak = delta_adler32(n.data(), 64), strong = delta_xxhash32(n.data(), 64);
  // Block 0 matches on the weak sum alone and block 1 on the strong sum alone. Blocks 2 and 3
  // match on both, so the answer is 2.
  sig.blocks = {{weak, strong ^ 1}, {weak ^ 1, strong}, {weak, strong}, {weak, strong}};
  sig.block_count = 4;
  auto d = delta_compute(n.data(), n.size(), sig, 64);
  ASSERT_TRUE(d);
  EXPECT_EQ(steps(*d), (std::vector<Step>{match(2, 64)}));
}

// ---------------------------------------------------------------- thresholds

TEST(DeltaThresholds, ShouldAttempt) {
  struct Case {
    std::uint64_t old_size, new_size, max;
    bool expected;
  };
  // Both sizes must reach 16384 and may differ by a factor of ten at most, in either direction:
  // 16384 against 163840 passes and against 163841 does not. A new size above max is refused as
  // well, as with 163840 against 163839.
  const Case cases[] = {
      {16384, 163840, 163840, true},        {16384, 163840, 1u << 30, true},  {16384, 163841, 1u << 30, false},
      {163840, 16384, 163840, true},        {163841, 16384, 1u << 30, false}, {16383, 16384, 1u << 30, false},
      {16384, 16383, 1u << 30, false},      {16384, 163840, 163839, false},   {200000, 200000, 199999, false},
      {1u << 20, 1u << 20, 1u << 20, true}, {0, 0, 1u << 30, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(delta_should_attempt(c.old_size, c.new_size, c.max), c.expected)
        << c.old_size << " " << c.new_size << " " << c.max;
}

// Sized per file, the smallest copy tried is two of the smallest blocks.
TEST(DeltaThresholds, ShouldAttemptFromTheSmallestSizedCopy) {
  // The fourth argument lowers the least size accepted, and it applies to the old and the new size
  // alike. The last call shows that without it a 4096-byte pair is refused.
  EXPECT_TRUE(delta_should_attempt(DELTA_MIN_SIZED_FILE, DELTA_MIN_SIZED_FILE, 1u << 30, DELTA_MIN_SIZED_FILE));
  EXPECT_FALSE(delta_should_attempt(DELTA_MIN_SIZED_FILE - 1, 4096, 1u << 30, DELTA_MIN_SIZED_FILE));
  EXPECT_FALSE(delta_should_attempt(4096, DELTA_MIN_SIZED_FILE - 1, 1u << 30, DELTA_MIN_SIZED_FILE));
  EXPECT_FALSE(delta_should_attempt(4096, 4096, 1u << 30));
}

// Near the square root, a multiple of 8, never outside the bounds a
// receiver signs with.
TEST(DeltaThresholds, BlockForSize) {
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
  };
  // The pairs sit on both sides of each change. A size of 1002000 has a root of about 1000.99, and
  // 1000 is already a multiple of 8, while 1016064 is exactly 1008 squared and gives 1008. The
  // largest 64-bit size checks that the root does not overflow.
  const Case cases[] = {
      {0, SIZED_BLOCK_MIN},
      {1, SIZED_BLOCK_MIN},
      {262143, SIZED_BLOCK_MIN},  // root 511.9
      {262144, 512},
      {1u << 20, 1024},
      {1000000, 1000},
      {1002000, 1000},  // root 1000.99: down to a multiple of 8
      {1016064, 1008},  // root exactly 1008
      {(1u << 20) * 1024, 32768},
      {std::uint64_t{65536} * 65536, SIZED_BLOCK_MAX},
      {~std::uint64_t{0}, SIZED_BLOCK_MAX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(delta_block_for_size(c.size), c.block) << c.size;
    EXPECT_GE(delta_block_for_size(c.size), MIN_SIGNATURE_BLOCK);
    EXPECT_LE(delta_block_for_size(c.size), MAX_SIGNATURE_BLOCK);
  }
}

TEST(DeltaThresholds, IsWorthwhile) {
  struct Case {
    std::uint64_t delta_size, new_size;
    bool with_match;
    bool expected;
  };
  // The limit is 70 percent of the new size and is exclusive: for 10000 bytes a delta of 7000 is
  // refused and one of 6999 accepted. Without a match the same 6999 is refused, and so is any
  // delta for a new size of 0.
  const Case cases[] = {
      {7000, 10000, true, false}, {6999, 10000, true, true},   {6999, 10000, false, false},
      {1, 10000, true, true},     {10000, 10000, true, false}, {13, 0, true, false},
  };
  for (const auto &c : cases) {
    std::vector<DeltaInstruction> instrs;
    // These instructions do not add up to new_size. The expected answers depend on delta_size,
    // new_size and whether a match is present.
    instrs.push_back(make_literal(Buf(3, 7)));
    if (c.with_match) instrs.push_back(make_match(0, 0, 8192));
    const Delta d = make_delta(c.new_size, std::move(instrs), c.delta_size);
    EXPECT_EQ(delta_is_worthwhile(&d, c.new_size), c.expected) << c.delta_size << "/" << c.new_size;
  }
  EXPECT_FALSE(delta_is_worthwhile(nullptr, 10000));
  const Delta none = make_delta(10000, {}, 0);
  EXPECT_FALSE(delta_is_worthwhile(&none, 10000));
}

// ---------------------------------------------------------------- delta form

TEST(DeltaSerialize, GoldenFormRoundTrips) {
  // After a 64-bit new size and a 32-bit count, a match is type 1 with index, offset and length,
  // 13 bytes in all. A literal is type 2 with a length and then its bytes, here 5 + 2. With the
  // 12-byte header that makes 32 bytes.
  const Buf golden = Le{}.u64(5).u32(2).u8(1).u32(1).u32(0).u32(3).u8(2).u32(2).u8('x').u8('y').b;
  auto d = delta_deserialize(as_data(golden));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->new_file_size, 5u);
  EXPECT_EQ(d->instruction_count, 2u);
  EXPECT_EQ(d->delta_size, 13u + 7);
  EXPECT_EQ(steps(*d), (std::vector<Step>{match(1, 3), {DELTA_INSTR_LITERAL, 0, 0, 2, {'x', 'y'}}}));
  auto again = delta_serialize(*d);
  ASSERT_TRUE(again);
  EXPECT_EQ(as_buf(*again), golden);

  const std::string old = "abcdefgh";
  // With blocks of five, block 1 of "abcdefgh" starts at byte 5, so the match of length 3 copies
  // "fgh" and the literal appends "xy".
  Bytes out = delta_apply(old.data(), old.size(), *d, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.get()), 5), "fghxy");
}

// ---------------------------------------------------------------- index vs. scan

// The delta as the straightforward algorithm gives it: checksum every full
// window afresh (the one-shot sum, checked against zlib above) and try the
// blocks in index order.
std::vector<Step> reference_delta(const Buf &n, const DeltaSignature &sig, std::uint32_t bs) {
  std::vector<Step> out;
  if (sig.blocks.empty()) return {literal(n, 0, n.size())};
  // p is the window's start and lit the start of the pending literal, which means something just
  // while open is set.
  std::size_t p = 0, lit = 0;
  bool open = false;
  while (p < n.size()) {
    std::int64_t found = -1;
    // With fewer than bs bytes left no window fits, so the rest of the file falls into the
    // literal.
    if (n.size() - p >= bs) {
      const std::uint32_t weak = delta_adler32(&n[p], bs);
      // The loop ends at the first block that agrees on both sums, which is how the lowest index
      // wins among equal blocks. The strong sum is taken after the weak one has agreed.
      for (std::size_t i = 0; i < sig.blocks.size() && found < 0; ++i)
        if (sig.blocks[i].adler32 == weak && XXH32(&n[p], bs, 0) == sig.blocks[i].xxhash)
          found = static_cast<std::int64_t>(i);
    }
    if (found >= 0) {
      // The pending literal is written before the match, so that the steps stay in file order.
      if (open && p > lit) out.push_back(literal(n, lit, p - lit));
      open = false;
      out.push_back(match(static_cast<std::uint32_t>(found), bs));
      // The search resumes after the whole matched block, so matches never overlap. After a miss
      // it moves on by a single byte.
      p += bs;
      continue;
    }
    if (!open) {
      open = true;
      lit = p;
    }
    ++p;
  }
  // A literal still open at the end has no match after it to write it out.
  if (open) out.push_back(literal(n, lit, n.size() - lit));
  return out;
}

// Files stitched from a small pool of block-sized pieces, filler bytes that
// shift the alignment, and zero runs: many equal blocks and many matches at
// unaligned positions. A low-entropy alphabet makes weak checksums collide
// between different contents.
Buf stitched(std::mt19937 &rng, const std::vector<Buf> &pool, std::size_t target, unsigned alphabet) {
  Buf out;
  while (out.size() < target) {
    // Two of the four outcomes pick a pool piece, so about half of the draws add a whole block.
    switch (rng() % 4) {
      case 0:
      case 1: {
        const Buf &piece = pool[rng() % pool.size()];
        out.insert(out.end(), piece.begin(), piece.end());
        break;
      }
      case 2:
        // Zero to eight filler bytes, enough to move the pieces after them off their alignment.
        for (unsigned k = rng() % 9; k > 0; --k) out.push_back(static_cast<std::uint8_t>(rng() % alphabet));
        break;
      default:
        out.insert(out.end(), rng() % (2 * pool[0].size()), 0);
    }
  }
  // The last addition may run past the target, so the result is cut to exactly that length,
  // possibly in the middle of a piece.
  out.resize(target);
  return out;
}

TEST(DeltaIndex, SameInstructionsAsStraightforwardScan) {
  struct Case {
    std::uint32_t bs;
    unsigned alphabet;
    std::size_t size;
  };
  const std::size_t big = sanitized() ? 6000 : 24000;
  // Besides the powers of two there is a block size of 7, which is no multiple of any vector
  // width, and the smallest possible one, 1.
  const Case cases[] = {{8, 2, big},     {16, 2, big},     {16, 3, big},      {64, 256, big}, {64, 4, big},
                        {256, 256, big}, {1024, 256, big}, {7, 256, big / 2}, {1, 2, 16}};
  std::uint32_t seed = 100;
  for (const auto &c : cases) {
    for (int round = 0; round < 3; ++round) {
      // Each round has its own seed, which the trace prints, so that a failing round can be
      // rebuilt by itself.
      std::mt19937 rng(++seed);
      std::vector<Buf> pool;
      for (int k = 0; k < 5; ++k) {
        Buf piece(c.bs);
        for (auto &x : piece) x = static_cast<std::uint8_t>(rng() % c.alphabet);
        pool.push_back(piece);
      }
      // At least 16 blocks, so that large block sizes still get several: 1024 needs 16384 bytes,
      // more than the 6000 used under a sanitizer.
      const std::size_t size = std::max<std::size_t>(c.size, 16 * c.bs);
      const Buf old = stitched(rng, pool, size, c.alphabet);
      const Buf n = stitched(rng, pool, size + rng() % (3 * c.bs), c.alphabet);
      auto sig = delta_signature_create(old.data(), old.size(), c.bs);
      ASSERT_TRUE(sig);
      // Decoys: a block's weak sum with a wrong strong sum, ahead of the real
      // ones, so the first weak candidate is often not the match.
      DeltaSignature decoyed = *sig;
      // The insertion point i / 3 counts the decoys already placed: those for blocks 0, 3 and 6 go
      // to positions 0, 1 and 2. All decoys therefore end up ahead of the real blocks, whose
      // indices move up by the number of decoys.
      for (std::size_t i = 0; i < sig->blocks.size(); i += 3)
        decoyed.blocks.insert(decoyed.blocks.begin() + static_cast<std::ptrdiff_t>(i / 3),
                              DeltaBlockSig{sig->blocks[i].adler32, sig->blocks[i].xxhash + 1});
      decoyed.block_count = static_cast<std::uint32_t>(decoyed.blocks.size());

      for (const DeltaSignature *s : {sig.get(), &decoyed}) {
        SCOPED_TRACE(::testing::Message() << "bs " << c.bs << " alphabet " << c.alphabet << " seed " << seed
                                          << (s == &decoyed ? " decoyed" : ""));
        auto d = delta_compute(n.data(), n.size(), *s, c.bs);
        ASSERT_TRUE(d);
        const auto expected = reference_delta(n, *s, c.bs);
        ASSERT_EQ(steps(*d), expected);
        std::uint64_t size = 0;
        // Recounts the serialized size from the expected steps, 13 for a match and 5 plus its
        // length for a literal, as a check on delta_size that is independent of delta_compute.
        for (const auto &st : expected) size += st.type == DELTA_INSTR_BLOCK_MATCH ? 13 : 5 + st.length;
        EXPECT_EQ(d->delta_size, size);
        // Guards the test itself: without a match in the data, a search that found nothing would
        // pass.
        EXPECT_GT(std::count_if(expected.begin(), expected.end(),
                                [](const Step &st) { return st.type == DELTA_INSTR_BLOCK_MATCH; }),
                  0);
        if (s == &decoyed) continue;  // its indices no longer address the old file
        Bytes out = delta_apply(old.data(), old.size(), *d, c.bs);
        ASSERT_TRUE(out);
        EXPECT_EQ(to_buf(out, n.size()), n);
      }
    }
  }
}

// Long stretches without a match, where the search scans far ahead of the
// literal: sparse copies of old blocks at odd offsets in random data, and
// low-entropy stretches where the weak sums collide often.
TEST(DeltaIndex, LongLiteralRunsMatchStraightforwardScan) {
  const std::size_t size = sanitized() ? 60000 : 240000;
  std::uint32_t seed = 500;
  for (const std::uint32_t bs : {16u, 64u, 256u}) {
    for (const unsigned alphabet : {256u, 3u}) {
      std::mt19937 rng(++seed);
      // At least 64 blocks and at least 8192 bytes: blocks of 16 give 512 of them, and blocks of
      // 256 give 64.
      Buf old(std::max<std::size_t>(64 * bs, 8192));
      for (auto &x : old) x = static_cast<std::uint8_t>(rng() % alphabet);
      Buf n(size);
      for (auto &x : n) x = static_cast<std::uint8_t>(rng() % alphabet);
      for (int copies = 0; copies < 12; ++copies) {  // old blocks dropped in at odd places
        // The source is aligned to a block, so the copy equals a signed block as a whole. The
        // destination can be any offset that leaves room for bs bytes, and a later copy may
        // overwrite part of an earlier one.
        const std::size_t from = (rng() % (old.size() / bs)) * bs;
        const std::size_t to = rng() % (n.size() - bs);
        std::copy(old.begin() + static_cast<std::ptrdiff_t>(from), old.begin() + static_cast<std::ptrdiff_t>(from + bs),
                  n.begin() + static_cast<std::ptrdiff_t>(to));
      }
      auto sig = delta_signature_create(old.data(), old.size(), bs);
      ASSERT_TRUE(sig);
      SCOPED_TRACE(::testing::Message() << "bs " << bs << " alphabet " << alphabet);
      auto d = delta_compute(n.data(), n.size(), *sig, bs);
      ASSERT_TRUE(d);
      // The reference takes a fresh checksum at each window, so an error that builds up in a
      // rolling sum over a long run would show as a different list of steps.
      const auto expected = reference_delta(n, *sig, bs);
      ASSERT_EQ(steps(*d), expected);
      Bytes out = delta_apply(old.data(), old.size(), *d, bs);
      ASSERT_TRUE(out);
      EXPECT_EQ(to_buf(out, n.size()), n);
    }
  }
}

// ---------------------------------------------------------------- property

Buf edited(std::mt19937 &rng, Buf b) {
  // Gives a position from 0 to hi inclusive. A result equal to the size means the end of the file,
  // so insertions can also append.
  auto pick = [&](std::size_t hi) { return hi == 0 ? 0 : rng() % (hi + 1); };
  for (unsigned edits = 1 + rng() % 5; edits > 0; --edits) {
    const std::size_t pos = pick(b.size());
    const std::size_t len = 1 + rng() % 3000;
    switch (rng() % 6) {
      case 0: {  // insertion of fresh bytes
        const Buf ins = random_buf(len, static_cast<std::uint32_t>(rng()));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
        break;
      }
      case 1: {  // insertion of a copy of another part of the file
        const std::size_t from = pick(b.size());
        // Copied out first, because a vector must not be given a range of its own elements to
        // insert. The copy is shorter than len when it starts near the end.
        const Buf ins(b.begin() + static_cast<std::ptrdiff_t>(from),
                      b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + len)));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
        break;
      }
      case 2:  // deletion
        // The end of the range is clamped to the file. With pos at the very end nothing is erased.
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), pos + len)));
        break;
      case 3:  // overwrite
        for (std::size_t i = pos; i < std::min(b.size(), pos + len); ++i) b[i] = static_cast<std::uint8_t>(rng());
        break;
      case 4: {  // append
        const Buf tail = random_buf(len * 3, static_cast<std::uint32_t>(rng()));
        b.insert(b.end(), tail.begin(), tail.end());
        break;
      }
      default:  // truncation
        b.resize(pick(b.size()));
    }
  }
  if (b.empty()) b.push_back(42);
  return b;
}

TEST(DeltaProperty, ApplyRebuildsEditedFiles) {
  const int cases = sanitized() ? 100 : 300;
  const std::uint32_t block_sizes[] = {1024, 2048, 4096, 8192};
  std::mt19937 rng(20240611);
  for (int c = 0; c < cases; ++c) {
    const std::uint32_t bs = block_sizes[rng() % 4];
    // Lengths on both sides of one, two and three blocks, where the last block turns from full to
    // short, and around 16384.
    const std::size_t specials[] = {1, bs - 1, bs, bs + 1, 2 * bs, 2 * bs + 1, 16383, 16384, 16385, 3 * bs - 1};
    // Two cases in three take a random size up to 60000, the rest one of the special sizes.
    const std::size_t old_size = rng() % 3 ? 1 + rng() % 60000 : specials[rng() % std::size(specials)];
    Buf old = random_buf(old_size, static_cast<std::uint32_t>(rng()));
    // Two blocks is the least at which the first bs bytes and the last bs bytes do not overlap in
    // the copy.
    if (old.size() >= 2 * bs && rng() % 2)  // repeated block inside the old file
      std::copy(old.begin(), old.begin() + bs, old.end() - bs);
    // One case in eight keeps the file unchanged.
    const Buf n = rng() % 8 ? edited(rng, old) : old;
    SCOPED_TRACE(::testing::Message() << "case " << c << " bs " << bs << " old " << old.size() << " new " << n.size());

    auto sig = delta_signature_create(old.data(), old.size(), bs);
    ASSERT_TRUE(sig);
    auto d = delta_compute(n.data(), n.size(), *sig, bs);
    ASSERT_TRUE(d);
    Bytes out = delta_apply(old.data(), old.size(), *d, bs);
    ASSERT_TRUE(out);
    ASSERT_EQ(to_buf(out, n.size()), n);

    // Through both serialized forms, as the two sides exchange them.
    auto sig_data = delta_signature_serialize(*sig);
    ASSERT_TRUE(sig_data);
    ASSERT_EQ(sig_data->size, 16 + 8 * sig->blocks.size());
    auto sig2 = delta_signature_deserialize(*sig_data);
    ASSERT_TRUE(sig2);
    // A signature that went through its serialized form has to lead to the same steps, since the
    // side that computes the delta sees nothing but that form.
    auto d2 = delta_compute(n.data(), n.size(), *sig2, bs);
    ASSERT_TRUE(d2);
    ASSERT_EQ(steps(*d2), steps(*d));
    auto wire = delta_serialize(*d2);
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size, 12 + d2->delta_size);
    auto d3 = delta_deserialize(*wire);
    ASSERT_TRUE(d3);
    EXPECT_EQ(d3->delta_size, d2->delta_size);
    Bytes out3 = delta_apply(old.data(), old.size(), *d3, bs);
    ASSERT_TRUE(out3);
    ASSERT_EQ(to_buf(out3, n.size()), n);
    auto wire2 = delta_serialize(*d3);
    ASSERT_TRUE(wire2);
    // Writing what was read gives the same bytes again, so nothing was lost or reordered in
    // parsing.
    ASSERT_EQ(as_buf(*wire2), as_buf(*wire));

    // Runs of matches joined: fewer instructions, the same file, and a size
    // that still describes the serialized form.
    const std::size_t before = d3->instructions.size();
    // Joins in place, so the count and delta_size of d3 must change along with the list. The
    // checks below hold the three against each other.
    delta_join_matches(*d3, bs);
    EXPECT_LE(d3->instructions.size(), before);
    EXPECT_EQ(d3->instruction_count, d3->instructions.size());
    for (std::size_t i = 1; i < d3->instructions.size(); ++i) {
      const DeltaInstruction &a = d3->instructions[i - 1], &b = d3->instructions[i];
      if (a.type == DELTA_INSTR_BLOCK_MATCH && b.type == DELTA_INSTR_BLOCK_MATCH) {
        // Compares the old offset where one match ends with the one where the next begins. With
        // blocks of 1024, block 3 with length 2048 ends at 5120, so a match of block 5 right after
        // it should have been joined. The 64-bit product keeps large indices from wrapping.
        EXPECT_NE(std::uint64_t{a.block_index} * bs + a.length, std::uint64_t{b.block_index} * bs) << "left unjoined";
      }
    }
    auto joined = delta_serialize(*d3);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->size, 12 + d3->delta_size);
    Bytes out4 = delta_apply(old.data(), old.size(), *d3, bs);
    ASSERT_TRUE(out4);
    ASSERT_EQ(to_buf(out4, n.size()), n);
  }
}

// Blocks in their old order become one match; blocks out of order stay apart.
TEST(DeltaJoin, OnlyMatchesOfConsecutiveOldBytesAreJoined) {
  constexpr std::uint32_t bs = 1024;
  const Buf old = random_buf(4 * bs, 77);
  // The new order is block 1, block 0, then blocks 2 and 3.
  Buf swapped(old.begin() + bs, old.begin() + 2 * bs);
  swapped.insert(swapped.end(), old.begin(), old.begin() + bs);
  swapped.insert(swapped.end(), old.begin() + 2 * bs, old.end());
  struct Case {
    const char *name;
    Buf file;
    std::size_t instructions;
  };
  // In the swapped file block 1 ends where block 2 starts, but block 0 comes between them. Just
  // blocks 2 and 3 join, which leaves three matches, while the unchanged file's four become one.
  const Case cases[] = {{"the same file", old, 1}, {"first two blocks swapped", swapped, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = delta_signature_create(old.data(), old.size(), bs);
    auto d = delta_compute(c.file.data(), c.file.size(), *sig, bs);
    ASSERT_TRUE(d);
    delta_join_matches(*d, bs);
    EXPECT_EQ(d->instructions.size(), c.instructions);
    Bytes out = delta_apply(old.data(), old.size(), *d, bs);
    ASSERT_TRUE(out);
    EXPECT_EQ(to_buf(out, c.file.size()), c.file);
  }
}

// Honest signatures of random files with edits, repeated blocks, low-entropy
// bytes and the sizes around a block boundary: the delta is the one the
// straightforward search gives, and the search never gives up on them.
TEST(DeltaProperty, EditedFilesGiveTheStraightforwardDelta) {
  const int cases = sanitized() ? 150 : 500;
  const std::uint32_t block_sizes[] = {7, 16, 64, 256, 1024};
  std::mt19937 rng(20240917);
  for (int c = 0; c < cases; ++c) {
    const std::uint32_t bs = block_sizes[rng() % std::size(block_sizes)];
    // One case in three draws its bytes from two values, which makes equal windows and colliding
    // weak sums common at small block sizes.
    const unsigned alphabet = rng() % 3 ? 256 : 2;
    const std::size_t specials[] = {0, 1, bs - 1, bs, bs + 1, 2 * bs, 3 * bs - 1};
    auto pick_size = [&] {
      // Half of the files have a special length, down to an empty one, and the others have up to
      // twelve blocks plus 4000 bytes.
      return rng() % 2 ? specials[rng() % std::size(specials)] : 1 + rng() % (12 * std::size_t{bs} + 4000);
    };
    Buf old(pick_size());
    for (auto &x : old) x = static_cast<std::uint8_t>(rng() % alphabet);
    if (old.size() >= 3 * bs && rng() % 2) {  // one block's contents at several block positions
      for (unsigned k = 1 + rng() % 4; k > 0; --k) {
        // The target is a block position other than the first, so source and target never overlap.
        // The size test above guarantees at least three blocks, which keeps the divisor above
        // zero.
        const std::size_t to = (1 + rng() % (old.size() / bs - 1)) * bs;
        std::copy(old.begin(), old.begin() + bs, old.begin() + static_cast<std::ptrdiff_t>(to));
      }
    }
    Buf n = rng() % 5 ? edited(rng, old) : old;
    if (rng() % 3 == 0) n.resize(specials[rng() % std::size(specials)]);  // grows by zeros or cuts
    SCOPED_TRACE(::testing::Message() << "case " << c << " bs " << bs << " alphabet " << alphabet << " old "
                                      << old.size() << " new " << n.size());

    // An empty old file has no signature to speak of; the search sees none.
    std::unique_ptr<DeltaSignature> sig =
        old.empty() ? std::make_unique<DeltaSignature>() : delta_signature_create(old.data(), old.size(), bs);
    ASSERT_TRUE(sig);
    DeltaComputeStats stats;
    auto d = delta_compute(n.data(), n.size(), *sig, bs, &stats);
    if (n.empty()) {
      // An empty new file has no delta, so a null result is the expected answer here and not a
      // failure.
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    const auto expected = reference_delta(n, *sig, bs);
    ASSERT_EQ(steps(*d), expected);
    std::uint64_t size = 0;
    std::uint64_t matches = 0;
    for (const auto &st : expected) {
      size += st.type == DELTA_INSTR_BLOCK_MATCH ? 13 : 5 + st.length;
      matches += st.type == DELTA_INSTR_BLOCK_MATCH;
    }
    EXPECT_EQ(d->delta_size, size);
    EXPECT_FALSE(stats.gave_up);
    // Each match costs one strong sum and any other sum is counted as a miss, so the difference is
    // the number of matches.
    EXPECT_EQ(stats.strong_sums - stats.strong_misses, matches) << "one strong sum per match";
    // An empty old file offers no buffer to apply the delta to. Its steps were already compared
    // above.
    if (old.empty()) continue;
    Bytes out = delta_apply(old.data(), old.size(), *d, bs);
    ASSERT_TRUE(out);
    ASSERT_EQ(to_buf(out, n.size()), n);
  }
}

// ---------------------------------------------------------------- hostile input

// A peer's signature of 5,000 blocks that all carry the weak sum of a zero
// block makes every window of a zero file a candidate. Identical pairs are
// one lookup, and misses are bounded by the new file's size, not by the
// signature's: at most PER_BLOCK per block of it plus FLOOR, and one hit per
// block.
TEST(DeltaHostile, CrowdedWeakSumStaysWithinTheBudget) {
  constexpr std::uint32_t kBlock = 8192;
  constexpr std::uint32_t kCrowd = 5000;
  constexpr std::size_t kSize = 4u << 20;
  // 4 MiB in blocks of 8192 makes 512 blocks, far fewer than the 5000 in the signature. A limit
  // that followed the signature's size instead would be easy to tell apart.
  constexpr std::uint64_t kNewBlocks = kSize / kBlock;
  const Buf zero_block(kBlock, 0);
  const std::uint32_t weak = delta_adler32(zero_block.data(), kBlock);
  const std::uint32_t strong = delta_xxhash32(zero_block.data(), kBlock);
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    // The strong sums come from a function of the block's index. Lambdas without captures convert
    // to the plain function pointer.
    const char *name;
    std::uint32_t (*strong_of)(std::uint32_t i, std::uint32_t strong);
    std::uint32_t zero_match;  // block a zero window refers to, or NONE
  };
  // Adding 1 + i to the zero block's sum gives 5000 different values, and none of them equals the
  // sum itself, even where the addition wraps.
  const Case cases[] = {
      {"distinct strong sums, none matching", [](std::uint32_t i, std::uint32_t s) { return s + 1 + i; }, NONE},
      {"one strong sum, not matching", [](std::uint32_t, std::uint32_t s) { return s + 1; }, NONE},
      {"weak and strong of the zero block", [](std::uint32_t, std::uint32_t s) { return s; }, 0},
      {"distinct strong sums, the last one matching",
       [](std::uint32_t i, std::uint32_t s) { return i == kCrowd - 1 ? s : s + 1 + i; }, kCrowd - 1},
  };
  // Zeros as long as the signature claims, so that every match it can give
  // lies inside the old data.
  const Buf old(std::size_t{kCrowd} * kBlock, 0);
  const Buf zeros(kSize, 0);
  const Buf noise = random_buf(kSize, 11);
  for (const auto &c : cases) {
    // Filled in by hand, since a signature computed from real data would not pair one weak sum
    // with thousands of different strong ones.
    DeltaSignature sig;
    sig.file_size = old.size();
    sig.block_size = kBlock;
    sig.block_count = kCrowd;
    for (std::uint32_t i = 0; i < kCrowd; ++i) sig.blocks.push_back({weak, c.strong_of(i, strong)});
    for (const Buf *n : {&zeros, &noise}) {
      SCOPED_TRACE(::testing::Message() << c.name << (n == &zeros ? ", zeros" : ", random data"));
      DeltaComputeStats stats;
      auto d = delta_compute(n->data(), n->size(), sig, kBlock, &stats);
      ASSERT_TRUE(d);
      EXPECT_LE(stats.strong_misses, DELTA_MISS_BUDGET_PER_BLOCK * kNewBlocks + DELTA_MISS_BUDGET_FLOOR);
      // The limit on misses plus one successful sum for each of the 512 blocks.
      EXPECT_LE(stats.strong_sums, (DELTA_MISS_BUDGET_PER_BLOCK + 1) * kNewBlocks + DELTA_MISS_BUDGET_FLOOR);
      Bytes out = delta_apply(old.data(), old.size(), *d, kBlock);
      ASSERT_TRUE(out);
      EXPECT_EQ(to_buf(out, n->size()), *n);
      if (n == &zeros && c.zero_match != NONE) {
        // Each of the 512 zero blocks refers to the same old block, even when that is the last of
        // 5000 candidates, and finding it takes one strong sum without a miss.
        EXPECT_EQ(steps(*d), std::vector<Step>(kNewBlocks, match(c.zero_match, kBlock)));
        EXPECT_EQ(stats.strong_sums, kNewBlocks);
        EXPECT_EQ(stats.strong_misses, 0u);
      } else {
        EXPECT_EQ(steps(*d), (std::vector<Step>{literal(*n, 0, kSize)}));
        EXPECT_FALSE(delta_is_worthwhile(d.get(), kSize)) << "the whole file goes instead";
      }
      // Random data rarely has the crowded weak sum, so it finds no match without using up the
      // budget. The search gives up just where each window is a candidate and none matches.
      EXPECT_EQ(stats.gave_up, n == &zeros && c.zero_match == NONE);
    }
  }
}

// Once the budget is spent the search stops: matches found so far stay, the
// rest of the file goes as one literal even where old blocks recur later,
// and the delta is sent if it is still worth it.
TEST(DeltaHostile, SearchThatGivesUpSendsTheRestAsLiteral) {
  constexpr std::uint32_t kBlock = 8192;
  constexpr std::size_t kSize = 4u << 20;
  const Buf old = random_buf(kSize, 12);
  auto sig = delta_signature_create(old.data(), old.size(), kBlock);
  ASSERT_TRUE(sig);
  const Buf zero_block(kBlock, 0);
  const std::uint32_t weak = delta_adler32(zero_block.data(), kBlock);
  const std::uint32_t strong = delta_xxhash32(zero_block.data(), kBlock);
  // Appended behind the 512 real blocks, so the indices of those still address the old file.
  for (std::uint32_t i = 0; i < 5000; ++i) sig->blocks.push_back({weak, strong + 1 + i});
  sig->block_count = static_cast<std::uint32_t>(sig->blocks.size());

  // The old file with 32 KiB of zeros in place of its last 64 KiB but 32.
  constexpr std::size_t kKept = kSize - 65536;
  // The kept part is 504 blocks, followed by zeros in place of four blocks and then the old file's
  // last four. Those four are unchanged and aligned, so a search that went on would match them as
  // blocks 508 to 511.
  Buf n(old.begin(), old.begin() + kKept);
  n.insert(n.end(), 32768, 0);
  n.insert(n.end(), old.end() - 32768, old.end());
  DeltaComputeStats stats;
  auto d = delta_compute(n.data(), n.size(), *sig, kBlock, &stats);
  ASSERT_TRUE(d);
  ASSERT_TRUE(stats.gave_up) << "32 KiB of zeros exceed the budget of a 4 MiB file";
  std::vector<Step> expected;
  for (std::uint32_t i = 0; i < kKept / kBlock; ++i) expected.push_back(match(i, kBlock));
  // The literal covers the zeros and the four blocks after them, 32768 + 32768 bytes, which shows
  // that the search did not resume.
  expected.push_back(literal(n, kKept, 65536));
  EXPECT_EQ(steps(*d), expected);
  // 504 matches of 13 bytes and a literal of 5 + 65536 come to 72093 bytes, far below 70 percent
  // of 4 MiB.
  EXPECT_TRUE(delta_is_worthwhile(d.get(), n.size()));
  Bytes out = delta_apply(old.data(), old.size(), *d, kBlock);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_buf(out, n.size()), n);
}

struct ParseCase {
  const char *name;
  Buf bytes;
  bool accepted;
  std::uint32_t count;  // instructions or blocks when accepted
};

// Writes the literal's type and length by hand instead of calling delta_serialize, so the parser
// is tested against bytes that its counterpart did not produce.
Buf literal_bytes(const std::string &s) {
  Le l;
  l.u8(2).u32(static_cast<std::uint32_t>(s.size()));
  for (char ch : s) l.u8(static_cast<std::uint8_t>(ch));
  return l.b;
}

// Takes the first buffer by value and extends that copy, so shared pieces such as an empty literal
// can be used several times.
Buf cat(Buf a, const Buf &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DeltaHostile, DeserializeDelta) {
  // At 5 bytes this is the shortest instruction there is, so it sets the largest count that a
  // given number of bytes can hold: 15 bytes fit three of them, and an announced fourth must be
  // refused.
  const Buf empty_literal = literal_bytes("");
  const Buf a_match = Le{}.u8(1).u32(0).u32(0).u32(8).b;
  // Bytes after the last announced instruction are accepted and ignored, while a count or length
  // that reaches past the data is refused. The type cases carry 12 more bytes, as many as a match
  // needs, so that the type itself is the reason for refusal.
  const ParseCase cases[] = {
      {"empty", {}, false, 0},
      {"shorter than the header", Buf(11, 0), false, 0},
      {"header without instructions", Le{}.u64(0).u32(0).b, true, 0},
      {"no instructions, trailing bytes", Le{}.u64(0).u32(0).fill(9, 0xee).b, true, 0},
      {"one announced, none present", Le{}.u64(5).u32(1).b, false, 0},
      {"huge count, few bytes", Le{}.u64(5).u32(0xffffffff).fill(20, 2).b, false, 0},
      {"count one more than fits", cat(cat(cat(Le{}.u64(0).u32(4).b, empty_literal), empty_literal), empty_literal),
       false, 0},
      {"count that exactly fits", cat(cat(cat(Le{}.u64(0).u32(3).b, empty_literal), empty_literal), empty_literal),
       true, 3},
      {"truncated match", Le{}.u64(8).u32(1).u8(1).u32(0).u32(0).b, false, 0},
      {"truncated literal header after a match", cat(Le{}.u64(8).u32(2).b, a_match), false, 0},
      {"literal announces more than remains", Le{}.u64(100).u32(1).u8(2).u32(100).fill(10, 'z').b, false, 0},
      {"literal of 4 GiB", Le{}.u64(0).u32(1).u8(2).u32(0xffffffff).fill(8, 0).b, false, 0},
      {"type 0", Le{}.u64(0).u32(1).u8(0).fill(12, 0).b, false, 0},
      {"type 3", Le{}.u64(0).u32(1).u8(3).fill(12, 0).b, false, 0},
      {"type 255 after a literal", cat(Le{}.u64(3).u32(2).b, cat(literal_bytes("abc"), Le{}.u8(255).fill(12, 0).b)),
       false, 0},
      {"trailing bytes after the last instruction", cat(Le{}.u64(3).u32(1).b, cat(literal_bytes("abc"), Buf(7, 0xee))),
       true, 1},
      {"match then literal", cat(cat(Le{}.u64(11).u32(2).b, a_match), literal_bytes("abc")), true, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Data data = as_data(c.bytes);
    std::unique_ptr<Delta> d;
    std::size_t largest = 0;
    {
      // The probe covers the parse alone. The input buffer is made before it and the checks come
      // after it, so their allocations do not count.
      AllocationProbe probe;
      d = delta_deserialize(data);
      largest = probe.largest();
    }
    EXPECT_LT(largest, 4096u) << "allocation sized by the announced counts";
    ASSERT_EQ(d != nullptr, c.accepted);
    if (!d) continue;
    EXPECT_EQ(d->instruction_count, c.count);
    EXPECT_EQ(d->instructions.size(), c.count);
    // Re-serializing gives the instructions back without the trailing bytes.
    auto again = delta_serialize(*d);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size, 12 + d->delta_size);
    // Comparing with a prefix of the input shows that the parse kept each instruction byte for
    // byte and dropped nothing but the trailing bytes.
    EXPECT_EQ(as_buf(*again), Buf(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(again->size)));
  }
  EXPECT_FALSE(delta_deserialize(Data{nullptr, 64})) << "reserved data without a buffer";
}

TEST(DeltaHostile, DeserializeSignature) {
  // A signature needs 16 bytes and 8 more for each block, so a count of 2 is refused with 15 bytes
  // after the header and accepted with 16.
  const ParseCase cases[] = {
      {"empty", {}, false, 0},
      {"shorter than the header", Buf(15, 0), false, 0},
      {"no blocks", Le{}.u64(0).u32(8192).u32(0).b, true, 0},
      {"one block announced, none present", Le{}.u64(9).u32(8192).u32(1).b, false, 0},
      {"huge count, few bytes", Le{}.u64(9).u32(8192).u32(0xffffffff).fill(8, 1).b, false, 0},
      {"count 2, one byte short", Le{}.u64(9).u32(8192).u32(2).fill(15, 1).b, false, 0},
      {"count 2, exact", Le{}.u64(9).u32(8192).u32(2).fill(16, 1).b, true, 2},
      {"trailing bytes", Le{}.u64(9).u32(8192).u32(1).fill(11, 1).b, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Data data = as_data(c.bytes);
    std::unique_ptr<DeltaSignature> sig;
    std::size_t largest = 0;
    {
      AllocationProbe probe;
      sig = delta_signature_deserialize(data);
      largest = probe.largest();
    }
    EXPECT_LT(largest, 4096u) << "allocation sized by the announced count";
    ASSERT_EQ(sig != nullptr, c.accepted);
    if (sig) {
      EXPECT_EQ(sig->block_count, c.count);
      EXPECT_EQ(sig->blocks.size(), c.count);
    }
  }
  EXPECT_FALSE(delta_signature_deserialize(Data{nullptr, 64})) << "reserved data without a buffer";
}

TEST(DeltaHostile, ApplyChecksBoundsAndLengths) {
  // With blocks of 64 the 100 old bytes make one full block and a second one of 36 bytes that
  // starts at 64. Offset 26 and length 10 in block 1 end exactly at 100, while offset 27 would end
  // at 101.
  const Buf old = random_buf(100, 9);
  auto slice = [&](std::size_t from, std::size_t len) {
    return Buf(old.begin() + static_cast<std::ptrdiff_t>(from), old.begin() + static_cast<std::ptrdiff_t>(from + len));
  };
  constexpr std::uint32_t MAX32 = 0xffffffff;
  // The wrapping cases would look valid in 32-bit arithmetic: 65536 * 65536 becomes 0, and
  // 0xfffffff0 + 32 becomes 16. Both must be refused, which takes wider sums.
  struct Case {
    const char *name;
    std::uint32_t bs;
    std::uint64_t new_size;
    std::vector<DeltaInstruction> (*instrs)();
    // Each part names a range of the old data by block index, offset and length, so the expected
    // output is cut from old and not from what delta_apply returned.
    std::vector<Step> expected_output_parts;  // empty: must fail
  };
  // Instruction lists as functions, since instructions own their bytes.
  const Case cases[] = {
      {"match inside the old data", 64, 64, [] { return list(make_match(0, 0, 64)); }, {match(0, 64)}},
      {"match of the short last block", 64, 36, [] { return list(make_match(1, 0, 36)); }, {match(1, 36)}},
      {"match past the old data", 64, 64, [] { return list(make_match(1, 0, 64)); }, {}},
      {"offset up to the end",
       64,
       10,
       [] { return list(make_match(1, 26, 10)); },
       {{DELTA_INSTR_BLOCK_MATCH, 1, 26, 10, {}}}},
      {"offset past the end", 64, 10, [] { return list(make_match(1, 27, 10)); }, {}},
      {"index times size wraps in 32 bits", 65536, 10, [] { return list(make_match(65536, 0, 10)); }, {}},
      {"offset wraps in 32 bits", 64, 32, [] { return list(make_match(0, 0xfffffff0u, 32)); }, {}},
      {"every field at its maximum", MAX32, MAX32, [] { return list(make_match(MAX32, MAX32, MAX32)); }, {}},
      {"lengths add up to less", 64, 100, [] { return list(make_literal(Buf(50, 1))); }, {}},
      {"lengths add up to more", 64, 40, [] { return list(make_literal(Buf(50, 1))); }, {}},
      {"second instruction overflows the output",
       64,
       80,
       [] { return list(make_match(0, 0, 64), make_literal(Buf(20, 1))); },
       {}},
      {"huge size and nothing to fill it",
       64,
       std::uint64_t{1} << 40,
       [] { return std::vector<DeltaInstruction>{}; },
       {}},
      {"literal without its bytes",
       64,
       5,
       [] {
         std::vector<DeltaInstruction> v;
         // Starts as a proper empty literal. Dropping its buffer and then raising the length to 5
         // makes it claim bytes it does not hold.
         v.push_back(make_literal({}));
         v.back().data.reset();
         v.back().length = 5;
         return v;
       },
       {}},
      {"unknown type",
       64,
       5,
       [] {
         std::vector<DeltaInstruction> v;
         v.push_back(make_literal(Buf(5, 1)));
         v.back().type = static_cast<DeltaInstrType>(7);
         return v;
       },
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = make_delta(c.new_size, c.instrs(), 0);
    Bytes out;
    std::size_t largest = 0;
    {
      AllocationProbe probe;
      out = delta_apply(old.data(), old.size(), d, c.bs);
      largest = probe.largest();
    }
    // The bound is the new size, at least 1 and at most 4096. The case that announces 2^40 bytes
    // without an instruction must therefore be refused before a buffer of that size is requested.
    EXPECT_LE(largest, std::max<std::uint64_t>(c.new_size, 1) > 4096 ? 4096 : std::max<std::uint64_t>(c.new_size, 1));
    if (c.expected_output_parts.empty()) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    Buf expected;
    for (const auto &st : c.expected_output_parts) {
      // The index is widened before the multiplication, so that the expected offset is computed in
      // 64 bits.
      const Buf part = slice(std::uint64_t{st.index} * c.bs + st.offset, st.length);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(to_buf(out, c.new_size), expected);
  }

  Delta mismatch = make_delta(64, {}, 0);
  mismatch.instructions.push_back(make_match(0, 0, 64));
  // One instruction is present and two are announced, while its 64 bytes fill the output exactly,
  // so the count is the one thing wrong.
  mismatch.instruction_count = 2;
  EXPECT_FALSE(delta_apply(old.data(), old.size(), mismatch, 64)) << "count disagrees with the instructions";
  const Delta nothing = make_delta(0, {}, 0);
  EXPECT_TRUE(delta_apply(old.data(), old.size(), nothing, 64)) << "an empty file rebuilds to an empty buffer";
  // A missing old buffer is refused even though this delta would not read from it.
  EXPECT_FALSE(delta_apply(nullptr, 0, nothing, 64));
}

// A delta whose announced size disagrees with its instructions is not
// written out as something else.
TEST(DeltaHostile, SerializeRefusesInconsistentDelta) {
  std::vector<DeltaInstruction> v;
  v.push_back(make_literal(Buf(5, 1)));
  // A literal of 5 bytes serializes to a header of 5 and its bytes, 10 in all. The same
  // instruction announced as 9 is refused below.
  EXPECT_TRUE(delta_serialize(make_delta(5, std::move(v), 10)));
  // The vector was moved from, so it is cleared to put it into a known state before it is used
  // again.
  v.clear();
  v.push_back(make_literal(Buf(5, 1)));
  EXPECT_FALSE(delta_serialize(make_delta(5, std::move(v), 9)));
  v.clear();
  v.push_back(make_literal({}));
  v.back().data.reset();
  v.back().length = 5;
  EXPECT_FALSE(delta_serialize(make_delta(5, std::move(v), 10))) << "literal without its bytes";
}

// A literal past what the sender holds is read from the new file as the
// delta is written: the bytes on the wire are those of the same delta with
// its literals held, whatever their length against the writer's buffer,
// and a read that comes up short fails the write.
TEST(DeltaWrite, LiteralsWithoutBytesAreReadFromTheSourceFile) {
  const Buf file = random_buf(20000, 5);
  char path[] = "/tmp/tarnwell-delta-XXXXXX";
  // mkstemp writes the chosen name into path, which is why path is a writable array. The name is
  // removed at once, and the file lasts as long as its descriptor.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  // (offset, length): one shorter than the writer's buffer, one longer.
  const std::pair<std::uint32_t, std::uint32_t> spans[] = {{100, 300}, {1000, 9000}};
  // Builds the same delta twice: with the literal bytes in memory, or with the buffer dropped and
  // source_offset saying where in the file they are. The length stays set in both.
  const auto made = [&](bool held) {
    std::vector<DeltaInstruction> v;
    std::uint64_t size = 0;
    for (const auto &[at, n] : spans) {
      v.push_back(make_literal(Buf(file.begin() + at, file.begin() + at + n)));
      if (!held) {
        v.back().data.reset();
        v.back().source_offset = at;
      }
      v.push_back(make_match(0, 0, 512));
      size += n + 512;
    }
    // The announced size covers two literal headers, two matches and 300 + 9000 literal bytes. It
    // is the same for both forms, because it describes what goes on the wire.
    return make_delta(size, std::move(v), 2 * (DELTA_LITERAL_HEADER_SIZE + DELTA_MATCH_SIZE) + 9300);
  };
  // Gathers the pieces handed to the callback into one string. The success flag comes back through
  // ok, so a failed write can still return the part already produced.
  const auto written = [](const Delta &d, int source, bool *ok) {
    std::string out;
    *ok = delta_write(
        d,
        [&out](const std::uint8_t *p, std::size_t n) {
          out.append(reinterpret_cast<const char *>(p), n);
          return true;
        },
        source);
    return out;
  };
  bool ok = false;
  // A source of -1 is enough here, because these literals hold their bytes.
  const std::string expected = written(made(true), -1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(written(made(false), fd, &ok), expected);
  EXPECT_TRUE(ok);
  written(made(false), -1, &ok);
  EXPECT_FALSE(ok) << "no source to read them from";
  // The first literal ends at 400 and can still be read. The second runs from 1000 to 10000 and
  // meets the end of the file at 5000.
  ASSERT_EQ(::ftruncate(fd, 5000), 0);
  written(made(false), fd, &ok);
  EXPECT_FALSE(ok) << "the source ended before the literal";
  ::close(fd);
}

// The whole-file hash is SHA-256, fed in pieces of any length.
TEST(DeltaFileHash, IsSha256OfEverythingFed) {
  const std::string text = "abc";
  std::uint8_t whole[DELTA_FILE_HASH_SIZE], pieces[DELTA_FILE_HASH_SIZE];
  DeltaFileHash a;
  ASSERT_TRUE(a.update(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  ASSERT_TRUE(a.finish(whole));
  // The published SHA-256 digest of "abc", so the result is checked against the standard and not
  // just against itself.
  static const std::uint8_t kAbc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(std::memcmp(whole, kAbc, sizeof kAbc), 0);
  DeltaFileHash b;
  // Three updates of one byte each must give the digest of a single update of three.
  for (char ch : text) ASSERT_TRUE(b.update(reinterpret_cast<const std::uint8_t *>(&ch), 1));
  ASSERT_TRUE(b.finish(pieces));
  EXPECT_EQ(std::memcmp(whole, pieces, sizeof whole), 0);
  EXPECT_FALSE(b.finish(pieces)) << "once only";
}

// ------------------------------------------------------- applying from a stream

// A file a delta is rebuilt into, counting what reaches it through write();
// the descriptor it offers for moved bytes may be none, or another one.
class CountingFileSink final : public PayloadSink {
 public:
  CountingFileSink(int fd, int offered) : fd_(fd), offered_(offered) {}
  bool write(const std::uint8_t *p, std::size_t n) override {
    // Counted before the write is tried, so the total is what was handed over, whether or not the
    // write succeeded.
    written += n;
    // A short write counts as a failure, as the rest is not tried again.
    return ::write(fd_, p, n) == static_cast<ssize_t>(n);
  }
  int file_descriptor() const override { return offered_; }
  void moved_write_failed(int err) override { moved_error = err; }
  std::uint64_t written = 0;
  int moved_error = 0;

 private:
  int fd_;
  int offered_;
};

// A long literal read off a connection goes into the file's descriptor past
// user memory when the sink offers one, and through write() when it does
// not; the file comes out the same, the matches around it included, and a
// descriptor that cannot be written fails the file without the stream
// falling out of step.
TEST(DeltaApplyFrom, LongLiteralsAreMovedIntoTheFileWhereTheSinkAllows) {
  constexpr std::uint32_t bs = 4096;
  constexpr std::size_t literal_size = 3u << 20;
  const Buf old = random_buf(64 * bs, 11);
  // The new file is 16 old blocks, 3 MiB of fresh bytes and the other 48 old blocks. The matches
  // on both sides show whether the file position is right before and after the long literal.
  Buf now(old.begin(), old.begin() + 16 * bs);
  const Buf fresh = random_buf(literal_size, 12);
  now.insert(now.end(), fresh.begin(), fresh.end());
  now.insert(now.end(), old.begin() + 16 * bs, old.end());
  auto sig = delta_signature_create(old.data(), old.size(), bs);
  auto delta = sig ? delta_compute(now.data(), now.size(), *sig, bs) : nullptr;
  ASSERT_TRUE(delta);
  auto wire = delta_serialize(*delta);
  ASSERT_TRUE(wire);
  const Buf sent = as_buf(*wire);
  const Buf trailer = {'e', 'n', 'd'};  // what follows the delta on the connection

  enum class Offer { Same, None, ReadOnly };
  struct Case {
    const char *name;
    Offer offer;
    bool rebuilt;
  };
  const Case cases[] = {
      {"moved", Offer::Same, true},
      {"fed", Offer::None, true},
      {"moved into a descriptor that cannot be written", Offer::ReadOnly, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/tarnwell-delta-XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::close(made);
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // Opened while the name still exists. Both descriptors refer to the same file, but this one
    // refuses writes.
    const int read_only = ::open(path, O_RDONLY | O_CLOEXEC);
    ::unlink(path);
    ASSERT_GE(fd, 0);
    ASSERT_GE(read_only, 0);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // The delta is over 3 MiB, more than a socket is sure to buffer, so it is sent from a second
    // thread while this one applies it. The trailer follows directly.
    std::thread writer([&] {
      send_n_data(sp[0], sent.data(), sent.size());
      send_n_data(sp[0], trailer.data(), trailer.size());
    });
    // The first argument stays the writable descriptor in each case, so matches and copied bytes
    // can be written even when the offered descriptor cannot.
    CountingFileSink sink(fd, c.offer == Offer::Same ? fd : c.offer == Offer::None ? -1 : read_only);
    // Limited to the delta's length, so that the trailer is left on the connection for the check
    // below.
    std::unique_ptr<PayloadSource> source = payload_from_connection(sp[1], sent.size());
    DeltaApplier apply(DeltaCopy::memory(old.data(), old.size()), bs, &sink, now.size());
    // True in the read-only case too: this result says that the delta was read to its end, while
    // output_ok() reports whether the file could be written.
    EXPECT_TRUE(delta_apply_from(*source, apply));
    Buf after(trailer.size());
    // Reading exactly the trailer shows that the applier took every byte of the delta and none
    // beyond it, also after a failed output.
    EXPECT_TRUE(receive_n_data(sp[1], after.data(), after.size()));
    writer.join();
    EXPECT_EQ(after, trailer) << "the stream fell out of step";
    EXPECT_EQ(apply.status(), DeltaStatus::Done);
    EXPECT_EQ(apply.output_ok(), c.rebuilt);
    if (c.offer != Offer::None) {
      // The file has 262144 + 3145728 = 3407872 bytes, so fewer than 1835008 may pass through
      // write(). More than half of the literal must have gone by the other way.
      EXPECT_LT(sink.written, now.size() - literal_size / 2) << "the literal was copied through memory";
    } else {
      EXPECT_EQ(sink.written, now.size());
    }
    if (c.rebuilt) {
      // One byte more than expected, so that a file that came out too long shows as a longer read.
      Buf file(now.size() + 1);
      EXPECT_EQ(::pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(now.size()));
      file.resize(now.size());
      EXPECT_TRUE(file == now) << "the file was not rebuilt";
    } else {
      // EBADF is what the system reports for writing to a descriptor opened for reading, and the
      // sink must be told that error.
      EXPECT_EQ(sink.moved_error, EBADF);
    }
    ::close(fd);
    ::close(read_only);
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

}  // namespace
}  // namespace tarnwell
