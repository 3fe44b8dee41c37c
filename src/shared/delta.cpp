#include "delta.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARNWELL_DELTA_AVX2 1
#endif

namespace tarnwell {

namespace {

constexpr std::uint32_t ADLER_MOD = 65521;
// Largest n for which 255 n (n + 1) / 2 + (n + 1) (ADLER_MOD - 1) fits in 32
// bits: that many bytes can be summed before reducing.
constexpr std::uint32_t ADLER_NMAX = 5552;

// Below this the rest of a literal is not worth a pipe of its own (as for
// a whole payload).
constexpr std::uint64_t DELTA_MOVE_MIN = 256u << 10;
constexpr std::uint32_t NO_BLOCK = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MATCH_SIZE = DELTA_MATCH_SIZE;
constexpr std::uint64_t LITERAL_HEADER_SIZE = DELTA_LITERAL_HEADER_SIZE;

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

// A large buffer is written once, front to back, right after it is
// allocated: huge pages cut the cost of that first touch. Only a hint.
void advise_huge_pages(void *p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  if (n < 4 * HUGE_PAGE) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (at + n) & ~(HUGE_PAGE - 1);
  const int saved = errno;
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  errno = saved;
#else
  (void)p;
  (void)n;
#endif
}

unsigned log2_ceil(std::uint64_t v) {
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < v) ++bits;
  return bits;
}

// Strong sums spent on windows that match nothing, and the limit on them.
struct SearchCost {
  std::uint64_t sums = 0;
  std::uint64_t misses = 0;
  std::uint64_t budget = 0;
  bool spent() const { return misses >= budget; }
};

// Blocks keyed by weak and strong checksum. A bitmap answers "certainly
// absent" for nearly every window of unmatched data. Behind it one sorted
// array holds each distinct (weak, strong) pair once, with the lowest index
// of the blocks that carry it: that is the block a search in index order
// would pick, and a signature that repeats one weak sum thousands of times
// costs one lookup, not thousands of comparisons. Pairs are ordered by an
// invertible mix of the weak sum, so the top bits of the mix pick a bucket
// whose range is searched by bisection; keys that a peer makes collide
// still cost a logarithmic search, never a linear probe.
class WeakIndex {
 public:
  // Throws std::bad_alloc; the caller catches it.
  WeakIndex(const std::vector<DeltaBlockSig> &blocks, std::uint32_t count) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(count);
    for (std::uint32_t i = 0; i < count; ++i)
      pairs[i] = {(std::uint64_t{hash_weak(blocks[i].adler32)} << 32) | blocks[i].xxhash, i};
    std::sort(pairs.begin(), pairs.end());
    keys_.reserve(count);
    first_.reserve(count);
    for (const auto &[key, index] : pairs) {
      if (!keys_.empty() && keys_.back() == key) continue;  // a higher index of the same pair
      keys_.push_back(key);
      first_.push_back(index);
    }
    pairs = {};

    // About 256 bits per block keeps false positives near 0.4 %; each one
    // costs a lookup, which outweighs the larger filter.
    filter_bits_ = std::clamp(log2_ceil(std::uint64_t{count} * 256), 12u, 26u);
    filter_shift_ = filter_bits_ > 16 ? filter_bits_ - 16 : 0;
    filter_mask_ = (std::uint32_t{1} << filter_bits_) - 1;
    filter_.assign(std::size_t{1} << (filter_bits_ - 6), 0);
    bucket_bits_ = std::clamp(log2_ceil(keys_.size()), 4u, 24u);
    bucket_start_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t f = filter_pos(blocks[i].adler32 & 0xffff, blocks[i].adler32 >> 16);
      filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
    }
    for (const std::uint64_t key : keys_) ++bucket_start_[bucket_of(static_cast<std::uint32_t>(key >> 32)) + 1];
    for (std::size_t b = 1; b < bucket_start_.size(); ++b) bucket_start_[b] += bucket_start_[b - 1];
  }

  // Whether some block may have the weak sum b << 16 | a.
  bool maybe(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t f = filter_pos(a, b);
    return (filter_[f >> 6] >> (f & 63)) & 1;
  }
  bool maybe(std::uint32_t weak) const { return maybe(weak & 0xffff, weak >> 16); }

  // The filter as 32-bit words (bit f of the filter is bit f % 32 of word
  // f / 32 on a little-endian machine), for the vector scan.
  const std::uint64_t *filter_words() const { return filter_.data(); }
  unsigned filter_shift() const { return filter_shift_; }
  std::uint32_t filter_mask() const { return filter_mask_; }

  // Lowest index of a block whose two checksums match the window, or
  // NO_BLOCK. The strong sum is computed only for a weak sum that some block
  // has, and not at all once the cost's budget of misses is spent.
  std::uint32_t find(std::uint32_t weak, const std::uint8_t *window, std::uint32_t len, SearchCost *cost) const {
    if (cost->spent()) return NO_BLOCK;
    const std::uint64_t h = std::uint64_t{hash_weak(weak)} << 32;
    const std::uint32_t bucket = bucket_of(static_cast<std::uint32_t>(h >> 32));
    const auto end = keys_.begin() + bucket_start_[bucket + 1];
    const auto run = std::lower_bound(keys_.begin() + bucket_start_[bucket], end, h);
    if (run == end || (*run >> 32) != (h >> 32)) return NO_BLOCK;
    ++cost->sums;
    const std::uint64_t key = h | XXH32(window, len, 0);
    const auto at = std::lower_bound(run, end, key);
    if (at == end || *at != key) {
      ++cost->misses;
      return NO_BLOCK;
    }
    return first_[static_cast<std::size_t>(at - keys_.begin())];
  }

 private:
  // Multiplying by an odd constant is a bijection on 32 bits: distinct weak
  // sums keep distinct keys, and their top bits spread over the buckets.
  static std::uint32_t hash_weak(std::uint32_t s) { return s * 0x9E3779B1u; }
  std::uint32_t bucket_of(std::uint32_t h) const { return h >> (32 - bucket_bits_); }

  // Both halves of an Adler-32 are close to uniform below the modulus, so
  // mixing them by shift and xor spreads well and costs no multiply.
  std::uint32_t filter_pos(std::uint32_t a, std::uint32_t b) const { return (a ^ (b << filter_shift_)) & filter_mask_; }

  std::vector<std::uint64_t> keys_;   // mixed weak << 32 | strong, ascending, distinct
  std::vector<std::uint32_t> first_;  // lowest block index of each key
  std::vector<std::uint32_t> bucket_start_;
  std::vector<std::uint64_t> filter_;
  unsigned filter_bits_ = 0;
  unsigned filter_shift_ = 0;
  std::uint32_t filter_mask_ = 0;
  unsigned bucket_bits_ = 0;
};

// Collects the instructions of a delta under construction.
class DeltaBuilder {
 public:
  // Throws std::bad_alloc; the caller catches it.
  explicit DeltaBuilder(DeltaLiterals literals) : literals_(literals) { instrs_.reserve(64); }

  // Literal of data[start, end); an empty range appends nothing. Ranges past
  // the 32-bit length limit are split so every piece stays representable.
  bool flush_literal(const std::uint8_t *data, std::uint64_t start, std::uint64_t end) {
    while (start < end) {
      std::uint64_t piece = std::min<std::uint64_t>(end - start, std::numeric_limits<std::uint32_t>::max());
      if (!room()) return false;
      DeltaInstruction in;
      in.type = DELTA_INSTR_LITERAL;
      in.length = static_cast<std::uint32_t>(piece);
      if (literals_ == DeltaLiterals::Borrowed) {
        in.borrowed = data + start;
      } else {
        Bytes copy = bytes_alloc(piece);
        if (!copy) return false;
        advise_huge_pages(copy.get(), piece);
        std::memcpy(copy.get(), data + start, piece);
        in.data = std::move(copy);
      }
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
  DeltaLiterals literals_;
  std::vector<DeltaInstruction> instrs_;
  std::uint64_t size_ = 0;
};

// Slides a full window one byte at a time, as the Adler-32 recurrence
// allows: a gains the entering byte and loses the leaving one, b gains the
// new a and loses the leaving byte's weight. Both halves stay reduced; each
// step moves them by less than the modulus, so one correction per side is
// enough.
class RollingSum {
 public:
  explicit RollingSum(std::uint32_t block_size) : bs_(block_size) {
    // What the leaving byte takes from b: x * bs, plus the 1 that the initial
    // a contributes to b once per byte of window.
    for (std::uint32_t x = 0; x < 256; ++x)
      leave_[x] = static_cast<std::uint32_t>((std::uint64_t{x} * bs_ + 1) % ADLER_MOD);
  }

  // Rolls from window p (whose sum is *weak) to the next window the filter
  // admits, or to last; at least one step. Returns the window reached, and
  // its sum in *weak.
  std::uint64_t advance(const std::uint8_t *d, std::uint64_t p, std::uint64_t last, const WeakIndex &index,
                        std::uint32_t *weak) const {
    constexpr std::uint32_t M = ADLER_MOD;
    std::uint32_t a = *weak & 0xffff;
    std::uint32_t b = *weak >> 16;
    const std::uint8_t *out = d + p;
    const std::uint8_t *in = out + bs_;
    const std::uint8_t *const end = d + last;
    // Unsigned wrap-around with min(): a value that went below zero is huge,
    // and adding M brings it back; one that reached M is pulled down by M.
    while (out < end) {
      const std::uint32_t x = *out++;
      a = a + *in++ - x;
      a = std::min(a, a + M);
      a = std::min(a, a - M);
      b = b + a - leave_[x];
      b = std::min(b, b + M);
      b = std::min(b, b - M);
      if (index.maybe(a, b)) break;
    }
    *weak = (b << 16) | a;
    return static_cast<std::uint64_t>(out - d);
  }

 private:
  std::uint32_t bs_;
  std::uint32_t leave_[256];
};

// A window whose weak sum passed the filter: its start and its sum.
struct Candidate {
  std::uint64_t pos;
  std::uint32_t weak;
};

#ifdef TARNWELL_DELTA_AVX2
// 16 bytes from each of eight rows len apart, both at p (the bytes leaving
// the windows) and at p + bs (the bytes entering), turned into columns: for
// step j, the low 8 bytes of the lower half of cols[j / 2], shifted right by
// 8 bytes when j is odd, are byte j of rows 0 to 7 at p, and the upper half
// holds the same for p + bs.
__attribute__((target("avx2"), always_inline)) inline void transpose_lanes(const std::uint8_t *p, std::uint32_t len,
                                                                           std::uint32_t bs, __m256i cols[8]) {
  __m256i r[8];
  for (int k = 0; k < 8; ++k) {
    const std::uint8_t *row = p + std::size_t{len} * k;
    r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + bs)), 1);
    // Eight rows far apart are more streams than the hardware follows well;
    // the leaving bytes were read as entering ones bs steps ago.
    _mm_prefetch(reinterpret_cast<const char *>(row + bs + 1024), _MM_HINT_T0);
  }
  __m256i u[8], v[8];
  for (int k = 0; k < 4; ++k) {
    u[2 * k] = _mm256_unpacklo_epi8(r[2 * k], r[2 * k + 1]);      // bytes 0-7 of rows 2k, 2k+1
    u[2 * k + 1] = _mm256_unpackhi_epi8(r[2 * k], r[2 * k + 1]);  // bytes 8-15
  }
  for (int h = 0; h < 2; ++h) {
    v[4 * h + 0] = _mm256_unpacklo_epi16(u[h], u[2 + h]);  // rows 0-3
    v[4 * h + 1] = _mm256_unpackhi_epi16(u[h], u[2 + h]);
    v[4 * h + 2] = _mm256_unpacklo_epi16(u[4 + h], u[6 + h]);  // rows 4-7
    v[4 * h + 3] = _mm256_unpackhi_epi16(u[4 + h], u[6 + h]);
  }
  for (int q = 0; q < 4; ++q) {
    // v[(q / 2) * 4 + q % 2] holds byte columns 4q .. 4q+3 of rows 0-3, the
    // entry two further on the same columns of rows 4-7.
    const __m256i lo = v[(q / 2) * 4 + q % 2];
    const __m256i hi = v[(q / 2) * 4 + q % 2 + 2];
    cols[2 * q] = _mm256_unpacklo_epi32(lo, hi);      // columns 4q, 4q+1
    cols[2 * q + 1] = _mm256_unpackhi_epi32(lo, hi);  // columns 4q+2, 4q+3
  }
}

// Eight windows slide at once, one per lane: lane k starts from window
// start + k * len (its sum in sums[k]) and tests the len windows after it,
// so together they cover windows start + 1 up to start + 8 * len. The steps
// are those of RollingSum. Candidates go to lanes[k] in ascending order; the
// result is the sum of window start + 8 * len. len is a multiple of 16, and
// the last window must be a full one.
__attribute__((target("avx2"))) std::uint32_t scan_lanes_avx2(const std::uint8_t *d, std::uint64_t start,
                                                              std::uint32_t len, std::uint32_t bs,
                                                              const std::uint32_t sums[8], const WeakIndex &index,
                                                              std::vector<Candidate> lanes[8]) {
  const __m256i M = _mm256_set1_epi32(static_cast<int>(ADLER_MOD));
  // b gains a, loses 1 + out * bs; 256 M keeps the sum positive before the
  // reduction, and (bs mod M) keeps out * bs below 2^24.
  const __m256i B_BIAS = _mm256_set1_epi32(static_cast<int>(256 * ADLER_MOD - 1));
  const __m256i BS = _mm256_set1_epi32(static_cast<int>(bs % ADLER_MOD));
  const __m256i LOW16 = _mm256_set1_epi32(0xffff);
  const __m256i ONE = _mm256_set1_epi32(1);
  const __m256i BIT = _mm256_set1_epi32(31);
  const __m256i FMASK = _mm256_set1_epi32(static_cast<int>(index.filter_mask()));
  const __m128i FSHIFT = _mm_cvtsi32_si128(static_cast<int>(index.filter_shift()));
  const int *filter = reinterpret_cast<const int *>(index.filter_words());

  const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums));
  __m256i a = _mm256_and_si256(s0, LOW16);
  __m256i b = _mm256_srli_epi32(s0, 16);
  alignas(32) std::uint32_t av[8], bv[8];

  __m256i cols[8];
  for (std::uint32_t t = 0; t < len; t += 16) {
    // The bytes leaving and entering over the next 16 steps, one column of
    // eight lanes per step.
    transpose_lanes(d + start + t, len, bs, cols);
    for (int j = 0; j < 16; ++j) {
      const __m256i c = (j & 1) ? _mm256_srli_si256(cols[j / 2], 8) : cols[j / 2];
      const __m256i x = _mm256_cvtepu8_epi32(_mm256_castsi256_si128(c));
      const __m256i y = _mm256_cvtepu8_epi32(_mm256_extracti128_si256(c, 1));
      a = _mm256_sub_epi32(_mm256_add_epi32(a, y), x);
      a = _mm256_min_epu32(a, _mm256_add_epi32(a, M));
      a = _mm256_min_epu32(a, _mm256_sub_epi32(a, M));
      __m256i v = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(b, a), B_BIAS), _mm256_mullo_epi32(x, BS));
      // v < 2^25: fold 2^16 = 15 (mod M) once, then one correction.
      const __m256i hi = _mm256_srli_epi32(v, 16);
      v = _mm256_add_epi32(_mm256_and_si256(v, LOW16), _mm256_sub_epi32(_mm256_slli_epi32(hi, 4), hi));
      b = _mm256_min_epu32(v, _mm256_sub_epi32(v, M));

      const __m256i f = _mm256_and_si256(_mm256_xor_si256(a, _mm256_sll_epi32(b, FSHIFT)), FMASK);
      const __m256i words = _mm256_i32gather_epi32(filter, _mm256_srli_epi32(f, 5), 4);
      const __m256i hit = _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(f, BIT)), ONE);
      if (!_mm256_testz_si256(hit, hit)) {
        unsigned lanes_hit = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(hit, 31))));
        _mm256_store_si256(reinterpret_cast<__m256i *>(av), a);
        _mm256_store_si256(reinterpret_cast<__m256i *>(bv), b);
        for (int k = 0; k < 8; ++k)
          if (lanes_hit & (1u << k))
            lanes[k].push_back(
                {start + std::uint64_t{len} * static_cast<unsigned>(k) + t + static_cast<unsigned>(j) + 1,
                 (bv[k] << 16) | av[k]});
      }
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i *>(av), a);
  _mm256_store_si256(reinterpret_cast<__m256i *>(bv), b);
  return (bv[7] << 16) | av[7];
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Finds, in ascending order, the windows whose weak sums the filter admits.
// Which windows those are depends only on the data, so what was scanned
// ahead stays valid however far the search later jumps forward. A short run
// of literal bytes is scanned one window at a time; once a run grows long,
// eight lanes scan ahead in growing stretches.
class CandidateScanner {
 public:
  CandidateScanner(const std::uint8_t *d, std::uint64_t last, std::uint32_t bs, const WeakIndex &index,
                   const RollingSum &rolling)
      : d_(d), last_(last), bs_(bs), index_(index), rolling_(rolling) {}

  // The first candidate after window p, whose sum is weak_p; false when
  // there is none up to the last full window. p never decreases between
  // calls.
  bool next(std::uint64_t p, std::uint32_t weak_p, Candidate *found) {
    if (p > covered_ || !started_) {
      started_ = true;
      covered_ = p;
      covered_weak_ = weak_p;
      cands_.clear();
      cursor_ = 0;
      run_ = 0;
      lane_len_ = initial_lane_len();
    }
    for (;;) {
      while (cursor_ < cands_.size() && cands_[cursor_].pos <= p) ++cursor_;
      if (cursor_ < cands_.size()) {
        *found = cands_[cursor_];
        return true;
      }
      if (covered_ >= last_) return false;
      extend();
    }
  }

 private:
  static constexpr std::uint64_t SCALAR_STRETCH = 4096;
  static constexpr std::uint32_t MAX_LANE_LEN = 65536;

  std::uint32_t initial_lane_len() const {
    return std::min(MAX_LANE_LEN, std::max<std::uint32_t>(1024, (bs_ + 15) & ~15u));
  }

  // Scans past covered_; every earlier candidate has been consumed.
  void extend() {
    cands_.clear();
    cursor_ = 0;
    const std::uint64_t remaining = last_ - covered_;
#ifdef TARNWELL_DELTA_AVX2
    const std::uint64_t fit = (remaining / 8) & ~std::uint64_t{15};
    const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(lane_len_, fit));
    if (run_ >= 2 * std::uint64_t{bs_} && len >= 256 && have_avx2()) {
      std::uint32_t sums[8];
      sums[0] = covered_weak_;
      for (std::uint32_t k = 1; k < 8; ++k) sums[k] = delta_adler32(d_ + covered_ + std::uint64_t{k} * len, bs_);
      for (auto &lane : lanes_) lane.clear();
      covered_weak_ = scan_lanes_avx2(d_, covered_, len, bs_, sums, index_, lanes_);
      for (auto &lane : lanes_) cands_.insert(cands_.end(), lane.begin(), lane.end());
      covered_ += std::uint64_t{8} * len;
      run_ += std::uint64_t{8} * len;
      lane_len_ = std::min(MAX_LANE_LEN, lane_len_ * 2);
      return;
    }
#endif
    const std::uint64_t limit = covered_ + std::min(remaining, SCALAR_STRETCH);
    std::uint32_t weak = covered_weak_;
    const std::uint64_t q = rolling_.advance(d_, covered_, limit, index_, &weak);
    if (index_.maybe(weak)) cands_.push_back({q, weak});
    run_ += q - covered_;
    covered_ = q;
    covered_weak_ = weak;
  }

  const std::uint8_t *d_;
  std::uint64_t last_;
  std::uint32_t bs_;
  const WeakIndex &index_;
  const RollingSum &rolling_;
  bool started_ = false;
  std::uint64_t covered_ = 0;  // every candidate up to this window is known
  std::uint32_t covered_weak_ = 0;
  std::vector<Candidate> cands_;
  std::size_t cursor_ = 0;
  std::uint64_t run_ = 0;  // windows scanned since the search last jumped
  std::uint32_t lane_len_ = 0;
  std::vector<Candidate> lanes_[8];
};

// Misses allowed for a new file of n bytes: a fixed number per block of it,
// so that giving up costs at most that many extra checksum passes over the
// file, and a floor so a small file is not cut short by a few chance
// collisions.
std::uint64_t miss_budget(std::uint64_t n, std::uint32_t bs) {
  const std::uint64_t blocks = n / bs + (n % bs != 0);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() - DELTA_MISS_BUDGET_FLOOR;
  return std::min(blocks, most / DELTA_MISS_BUDGET_PER_BLOCK) * DELTA_MISS_BUDGET_PER_BLOCK + DELTA_MISS_BUDGET_FLOOR;
}

std::unique_ptr<Delta> compute(const std::uint8_t *d, std::uint64_t n, const DeltaSignature &sig, std::uint32_t bs,
                               SearchCost *cost, DeltaLiterals literals) {
  DeltaBuilder out(literals);
  const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sig.block_count, sig.blocks.size()));
  if (count == 0 || n < bs) {
    if (!out.flush_literal(d, 0, n)) return nullptr;
    return out.finish(n);
  }

  const std::uint64_t last_full = n - bs;  // last start of a full window
  const WeakIndex index(sig.blocks, count);
  const RollingSum rolling(bs);
  CandidateScanner scanner(d, last_full, bs, index, rolling);
  bool open = false;
  std::uint64_t lit = 0;
  std::uint64_t p = 0;
  while (p <= last_full) {
    // After a match (and at the start) the window is summed afresh.
    std::uint32_t weak = delta_adler32(d + p, bs);
    std::uint32_t match = index.maybe(weak) ? index.find(weak, d + p, bs, cost) : NO_BLOCK;
    if (match == NO_BLOCK) {
      if (!open) {
        open = true;
        lit = p;
      }
      Candidate c;
      while (match == NO_BLOCK && !cost->spent() && scanner.next(p, weak, &c)) {
        p = c.pos;
        weak = c.weak;
        match = index.find(weak, d + p, bs, cost);
      }
      // Nothing further matches, or the budget ran out: the rest goes as
      // one literal, and whether the delta is still worth sending is left to
      // delta_is_worthwhile, as for any other.
      if (match == NO_BLOCK) break;
    }
    if (open) {
      if (!out.flush_literal(d, lit, p)) return nullptr;
      open = false;
    }
    if (!out.add_match(match, bs)) return nullptr;
    p += bs;
  }
  // Bytes after the last match, including a tail shorter than a window.
  if (!open && p < n) {
    open = true;
    lit = p;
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
      if (in.length > 0 && !in.literal_bytes()) return false;
      total += LITERAL_HEADER_SIZE + in.length;
    } else {
      return false;
    }
  }
  *size = total;
  return true;
}

}  // namespace

namespace {

// a and b over n bytes, one byte at a time; a and b already reduced.
void adler_bytes(const std::uint8_t *p, std::uint32_t len, std::uint32_t *a, std::uint32_t *b) {
  while (len > 0) {
    std::uint32_t n = std::min(len, ADLER_NMAX);
    len -= n;
    while (n >= 16) {
      for (int i = 0; i < 16; ++i) {
        *a += p[i];
        *b += *a;
      }
      p += 16;
      n -= 16;
    }
    while (n > 0) {
      *a += *p++;
      *b += *a;
      --n;
    }
    *a %= ADLER_MOD;
    *b %= ADLER_MOD;
  }
}

#if defined(__x86_64__)
// 32 bytes per step with AVX2. Over k chunks of 32 bytes, a grows by the
// bytes' sum and b by 32 k a, plus 32 times the sums before each chunk, plus
// each byte weighted by its distance from the chunk's end. 1024 chunks keep
// every lane within 32 bits.
constexpr std::uint32_t ADLER_AVX2_CHUNKS = 1024;

__attribute__((target("avx2"))) std::uint64_t lanes(__m256i v) {
  alignas(32) std::uint32_t x[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(x), v);
  std::uint64_t sum = 0;
  for (std::uint32_t e : x) sum += e;
  return sum;
}

__attribute__((target("avx2"))) std::uint32_t adler_avx2(const std::uint8_t *p, std::uint32_t len) {
  std::uint32_t a = 1, b = 0;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (len >= 32) {
    const std::uint32_t chunks = std::min(len / 32, ADLER_AVX2_CHUNKS);
    __m256i sums = zero, weighted = zero, before = zero;
    for (std::uint32_t k = 0; k < chunks; ++k, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    const std::uint64_t nb = std::uint64_t{b} + std::uint64_t{chunks} * 32 * a + 32 * lanes(before) + lanes(weighted);
    a = static_cast<std::uint32_t>((a + lanes(sums)) % ADLER_MOD);
    b = static_cast<std::uint32_t>(nb % ADLER_MOD);
    len -= chunks * 32;
  }
  adler_bytes(p, len, &a, &b);
  return (b << 16) | a;
}
#endif

}  // namespace

std::uint32_t delta_adler32(const void *data, std::uint32_t len) {
  const std::uint8_t *p = static_cast<const std::uint8_t *>(data);
  if (!p) return 1;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && len >= 64) return adler_avx2(p, len);
#endif
  std::uint32_t a = 1, b = 0;
  adler_bytes(p, len, &a, &b);
  return (b << 16) | a;
}

std::uint32_t delta_xxhash32(const void *data, std::uint32_t len) { return XXH32(data, len, 0); }

std::unique_ptr<SignatureBuilder> SignatureBuilder::create(std::uint64_t file_size, std::uint32_t block_size) {
  if (file_size == 0 || block_size == 0) return nullptr;
  const std::uint64_t count = (file_size + block_size - 1) / block_size;
  if (count > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  try {
    std::unique_ptr<SignatureBuilder> b(new SignatureBuilder());
    b->sig_ = std::make_unique<DeltaSignature>();
    b->sig_->file_size = file_size;
    b->sig_->block_size = block_size;
    b->sig_->block_count = static_cast<std::uint32_t>(count);
    b->sig_->blocks.reserve(static_cast<std::size_t>(count));
    return b;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool SignatureBuilder::feed(const std::uint8_t *p, std::size_t n) {
  if (!sig_ || n > sig_->file_size - fed_) return false;
  const std::uint32_t bs = sig_->block_size;
  auto add = [this](const std::uint8_t *block, std::uint32_t len) {
    sig_->blocks.push_back({delta_adler32(block, len), delta_xxhash32(block, len)});
  };
  // The block's length: whole, or what is left of the copy for the last.
  auto block_len = [this, bs](std::uint64_t at) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bs, sig_->file_size - at));
  };
  fed_ += n;
  if (partial_size_ > 0) {
    const std::uint64_t block_start = sig_->blocks.size() * std::uint64_t{bs};
    const std::uint32_t want = block_len(block_start) - partial_size_;
    const std::size_t k = std::min<std::size_t>(want, n);
    std::memcpy(partial_.get() + partial_size_, p, k);
    partial_size_ += static_cast<std::uint32_t>(k);
    p += k;
    n -= k;
    if (k < want) return true;
    add(partial_.get(), partial_size_);
    partial_size_ = 0;
  }
  while (n > 0) {
    const std::uint32_t len = block_len(sig_->blocks.size() * std::uint64_t{bs});
    if (n < len) {
      if (!partial_) {
        partial_ = bytes_alloc(bs);
        if (!partial_) {
          sig_.reset();
          return false;
        }
      }
      std::memcpy(partial_.get(), p, n);
      partial_size_ = static_cast<std::uint32_t>(n);
      return true;
    }
    add(p, len);
    p += len;
    n -= len;
  }
  return true;
}

std::unique_ptr<DeltaSignature> SignatureBuilder::finish() {
  if (!sig_ || fed_ != sig_->file_size || partial_size_ != 0) return nullptr;
  return std::move(sig_);
}

std::unique_ptr<DeltaSignature> delta_signature_create(const void *old_file_data, std::uint64_t old_file_size,
                                                       std::uint32_t block_size) {
  if (!old_file_data) return nullptr;
  std::unique_ptr<SignatureBuilder> b = SignatureBuilder::create(old_file_size, block_size);
  if (!b || old_file_size > std::numeric_limits<std::size_t>::max()) return nullptr;
  if (!b->feed(static_cast<const std::uint8_t *>(old_file_data), static_cast<std::size_t>(old_file_size)))
    return nullptr;
  return b->finish();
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

std::unique_ptr<Delta> delta_compute(const void *new_file_data, std::uint64_t new_file_size, const DeltaSignature &sig,
                                     std::uint32_t block_size, DeltaComputeStats *stats, DeltaLiterals literals) {
  if (stats) *stats = DeltaComputeStats{};
  if (!new_file_data || new_file_size == 0 || block_size == 0) return nullptr;
  SearchCost cost;
  cost.budget = miss_budget(new_file_size, block_size);
  std::unique_ptr<Delta> delta;
  try {
    delta = compute(static_cast<const std::uint8_t *>(new_file_data), new_file_size, sig, block_size, &cost, literals);
  } catch (const std::bad_alloc &) {
    delta = nullptr;
  }
  if (stats) {
    stats->strong_sums = cost.sums;
    stats->strong_misses = cost.misses;
    stats->miss_budget = cost.budget;
    stats->gave_up = cost.spent();
  }
  return delta;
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
      w.bytes(in.literal_bytes(), in.length);
    }
  }
  if (!w.ok() || w.written() != size) return nullptr;
  return make_data(std::move(buf), size);
}

bool delta_write(const Delta &delta, const DeltaByteSink &sink, int source_fd) {
  if (delta.instruction_count != delta.instructions.size()) return false;
  // Instruction headers are gathered into one small buffer; literal bytes
  // go to the sink from where they lie.
  std::uint8_t buf[4096];
  std::size_t held = 0;
  auto flush = [&] {
    const bool ok = held == 0 || sink(buf, held);
    held = 0;
    return ok;
  };
  ByteWriter head(buf, DELTA_HEADER_SIZE);
  head.u64(delta.new_file_size);
  head.u32(delta.instruction_count);
  held = DELTA_HEADER_SIZE;
  for (const DeltaInstruction &in : delta.instructions) {
    if (held + DELTA_MATCH_SIZE > sizeof buf && !flush()) return false;
    ByteWriter w(buf + held, sizeof buf - held);
    w.u8(in.type);
    if (in.type == DELTA_INSTR_BLOCK_MATCH) {
      w.u32(in.block_index);
      w.u32(in.block_offset);
      w.u32(in.length);
      held += DELTA_MATCH_SIZE;
    } else if (in.type == DELTA_INSTR_LITERAL) {
      const std::uint8_t *bytes = in.literal_bytes();
      if (in.length > 0 && !bytes && source_fd < 0) return false;
      w.u32(in.length);
      held += DELTA_LITERAL_HEADER_SIZE;
      if (in.length == 0) continue;
      if (!bytes) {
        if (!flush()) return false;
        for (std::uint64_t done = 0; done < in.length;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, in.length - done));
          const ssize_t r = ::pread(source_fd, buf, n, static_cast<off_t>(in.source_offset + done));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0 || !sink(buf, static_cast<std::size_t>(r))) return false;
          done += static_cast<std::uint64_t>(r);
        }
        continue;
      }
      if (in.length <= sizeof buf - held) {
        std::memcpy(buf + held, bytes, in.length);
        held += in.length;
        continue;
      }
      if (!flush() || !sink(bytes, in.length)) return false;
    } else {
      return false;
    }
  }
  return flush();
}

DeltaApplier::DeltaApplier(DeltaCopy copy, std::uint32_t block_size, PayloadSink *out, std::uint64_t expected_size,
                           DeltaVisitor *visitor)
    : copy_(copy), block_size_(block_size), out_(out), expected_(expected_size), visitor_(visitor) {}

void DeltaApplier::output(const std::uint8_t *p, std::size_t n) {
  if (n == 0) return;
  if (out_ && output_ok_ && !out_->write(p, n)) output_ok_ = false;
}

void DeltaApplier::copy_out(std::uint64_t from, std::uint64_t length) {
  if (!out_ || !output_ok_ || length == 0) return;
  if (copy_.bytes) {
    // Pieces keep each write to the sink bounded, as for a descriptor.
    for (std::uint64_t done = 0; done < length && output_ok_;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAYLOAD_PIECE, length - done));
      output(copy_.bytes + from + done, n);
      done += n;
    }
    return;
  }
  if (!piece_) {
    piece_ = bytes_alloc(PAYLOAD_PIECE);
    if (!piece_) {
      output_ok_ = false;
      return;
    }
  }
  for (std::uint64_t done = 0; done < length && output_ok_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAYLOAD_PIECE, length - done));
    // An old copy that can no longer be read is a file not rebuilt, not a bad delta.
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(copy_.fd, piece_.get() + got, n - got, static_cast<off_t>(from + done + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < n) {
      output_ok_ = false;
      return;
    }
    output(piece_.get(), n);
    done += n;
  }
}

void DeltaApplier::start_instruction() {
  if (seen_ == count_) {
    stage_ = Stage::Finished;
    status_ = left_ == 0 ? DeltaStatus::Done : DeltaStatus::ShortOfSize;
    return;
  }
  ++seen_;
  stage_ = Stage::Type;
  head_need_ = 1;
  head_have_ = 0;
}

void DeltaApplier::parsed_header() {
  ByteReader r(head_, DELTA_HEADER_SIZE);
  r.u64(&new_size_);
  r.u32(&count_);
  // The delta rebuilds the file announced; anything else would let a few
  // bytes of matches announce an output of any size.
  if (expected_ != ANY_SIZE && new_size_ != expected_) {
    status_ = DeltaStatus::SizeMismatch;
    return;
  }
  if (visitor_ && output_ok_ && !visitor_->header(new_size_, count_)) output_ok_ = false;
  left_ = new_size_;
  start_instruction();
}

void DeltaApplier::parsed_match() {
  ByteReader r(head_, 12);
  std::uint32_t index = 0, offset = 0, length = 0;
  r.u32(&index);
  r.u32(&offset);
  r.u32(&length);
  if (length > left_) {
    status_ = DeltaStatus::PastSize;
    return;
  }
  // At most (2^32-1)^2 + 2 (2^32-1) = 2^64 - 1: no overflow.
  const std::uint64_t from = std::uint64_t{index} * block_size_ + offset;
  if (copy_.present && (from > copy_.size || length > copy_.size - from)) {
    status_ = DeltaStatus::OutsideCopy;
    return;
  }
  left_ -= length;
  if (visitor_ && output_ok_ && !visitor_->match(index, offset, length)) output_ok_ = false;
  copy_out(from, length);
  start_instruction();
}

void DeltaApplier::parsed_literal_head() {
  ByteReader r(head_, 4);
  std::uint32_t length = 0;
  r.u32(&length);
  if (length > left_) {
    status_ = DeltaStatus::PastSize;
    return;
  }
  left_ -= length;
  literal_left_ = length;
  if (visitor_ && output_ok_ && !visitor_->literal(length)) output_ok_ = false;
  stage_ = Stage::LiteralBody;
  if (literal_left_ == 0) start_instruction();
}

void DeltaApplier::take_literal(const std::uint8_t *p, std::size_t n) {
  if (visitor_ && output_ok_ && !visitor_->literal_bytes(p, n)) output_ok_ = false;
  output(p, n);
  literal_left_ -= n;
  if (literal_left_ == 0) start_instruction();
}

std::uint64_t DeltaApplier::literal_to_move() const {
  if (status_ != DeltaStatus::NeedInput || stage_ != Stage::LiteralBody || visitor_ || !output_ok_) return 0;
  return output_descriptor() >= 0 ? literal_left_ : 0;
}

void DeltaApplier::literal_moved(std::uint64_t n, int err) {
  n = std::min(n, literal_to_move());
  if (err != 0 && output_ok_) {
    output_ok_ = false;
    out_->moved_write_failed(err);
  }
  literal_left_ -= n;
  if (literal_left_ == 0) start_instruction();
}

DeltaStatus DeltaApplier::feed(const std::uint8_t *p, std::size_t n, std::size_t *used) {
  std::size_t at = 0;
  while (status_ == DeltaStatus::NeedInput && at < n) {
    if (stage_ == Stage::LiteralBody) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, n - at));
      take_literal(p + at, k);
      at += k;
      continue;
    }
    const std::size_t k = std::min(head_need_ - head_have_, n - at);
    std::memcpy(head_ + head_have_, p + at, k);
    head_have_ += k;
    at += k;
    if (head_have_ < head_need_) break;
    switch (stage_) {
      case Stage::Header:
        parsed_header();
        break;
      case Stage::Type:
        head_have_ = 0;
        if (head_[0] == DELTA_INSTR_BLOCK_MATCH) {
          stage_ = Stage::MatchBody;
          head_need_ = 12;
        } else if (head_[0] == DELTA_INSTR_LITERAL) {
          stage_ = Stage::LiteralHead;
          head_need_ = 4;
        } else {
          status_ = DeltaStatus::UnknownType;
        }
        break;
      case Stage::MatchBody:
        parsed_match();
        break;
      case Stage::LiteralHead:
        parsed_literal_head();
        break;
      case Stage::LiteralBody:
      case Stage::Finished:
        break;
    }
  }
  // A delta of no instructions is done once its header is read.
  if (used) *used = at;
  return status_;
}

bool delta_apply_from(PayloadSource &source, DeltaApplier &applier) {
  Bytes buf = bytes_alloc(PAYLOAD_PIECE);
  if (!buf) return false;
  while (applier.status() == DeltaStatus::NeedInput) {
    // The rest of a long literal is moved (spliced) by the source where it
    // can; the piece read before it was fed as usual.
    if (const std::uint64_t literal = applier.literal_to_move(); literal >= DELTA_MOVE_MIN) {
      int err = 0;
      const int moved = source.move_to_fd(applier.output_descriptor(), literal, &err);
      if (moved < 0) return false;
      if (moved > 0) {
        applier.literal_moved(literal, err);
        continue;
      }
    }
    const long r = source.read(buf.get(), PAYLOAD_PIECE);
    if (r <= 0) return false;
    applier.feed(buf.get(), static_cast<std::size_t>(r));
  }
  // Bytes after the last instruction are ignored.
  return source.drain();
}

namespace {

// Keeps the instructions a parse visits, each literal's bytes in a copy.
class Collector final : public DeltaVisitor {
 public:
  // No literal is longer than the bytes it was parsed from.
  Collector(Delta &d, std::size_t limit) : d_(d), limit_(limit) {}
  bool header(std::uint64_t new_file_size, std::uint32_t count) override {
    d_.new_file_size = new_file_size;
    d_.instruction_count = count;
    return true;
  }
  bool match(std::uint32_t index, std::uint32_t offset, std::uint32_t length) override {
    DeltaInstruction in;
    in.type = DELTA_INSTR_BLOCK_MATCH;
    in.block_index = index;
    in.block_offset = offset;
    in.length = length;
    d_.instructions.push_back(std::move(in));
    d_.delta_size += DELTA_MATCH_SIZE;
    return true;
  }
  bool literal(std::uint32_t length) override {
    DeltaInstruction in;
    in.type = DELTA_INSTR_LITERAL;
    in.length = length;
    if (length > limit_) return false;
    in.data = bytes_alloc(length);
    if (!in.data) return false;
    d_.instructions.push_back(std::move(in));
    d_.delta_size += DELTA_LITERAL_HEADER_SIZE + length;
    filled_ = 0;
    return true;
  }
  bool literal_bytes(const std::uint8_t *p, std::size_t n) override {
    std::memcpy(d_.instructions.back().data.get() + filled_, p, n);
    filled_ += n;
    return true;
  }

 private:
  Delta &d_;
  std::size_t limit_;
  std::size_t filled_ = 0;
};

// Writes into a buffer of the delta's announced size, checked beforehand.
class MemorySink final : public PayloadSink {
 public:
  MemorySink(std::uint8_t *p, std::uint64_t n) : p_(p), left_(n) {}
  bool write(const std::uint8_t *p, std::size_t n) override {
    if (n > left_) return false;
    std::memcpy(p_, p, n);
    p_ += n;
    left_ -= n;
    return true;
  }

 private:
  std::uint8_t *p_;
  std::uint64_t left_;
};

}  // namespace

std::unique_ptr<Delta> delta_deserialize(const Data &data) {
  if (!data.bytes() || data.size < DELTA_HEADER_SIZE) return nullptr;
  // The shortest instruction is an empty literal: type byte and length.
  // Checked here, before the visitor reserves room for them.
  ByteReader r(data.bytes(), data.size);
  std::uint64_t new_file_size = 0;
  std::uint32_t count = 0;
  if (!r.u64(&new_file_size) || !r.u32(&count)) return nullptr;
  if (count > r.remaining() / DELTA_LITERAL_HEADER_SIZE) return nullptr;
  try {
    auto delta = std::make_unique<Delta>();
    delta->instructions.reserve(count);
    Collector keep(*delta, data.size);
    DeltaApplier parse(DeltaCopy::none(), 0, nullptr, DeltaApplier::ANY_SIZE, &keep);
    if (parse.feed(data.bytes(), data.size) != DeltaStatus::Done || !parse.output_ok()) return nullptr;
    return delta;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

Bytes delta_apply(const void *old_data, std::uint64_t old_size, const Delta &delta, std::uint32_t block_size) {
  if (!old_data || delta.instruction_count != delta.instructions.size()) return nullptr;
  // The structure is checked whole before the output is allocated, so an
  // output size that the instructions cannot fill is never allocated; the
  // applier then checks the same again as it rebuilds.
  std::uint64_t total = 0;
  for (const DeltaInstruction &in : delta.instructions) {
    if (in.length > delta.new_file_size - total) return nullptr;
    if (in.type == DELTA_INSTR_BLOCK_MATCH) {
      const std::uint64_t start = std::uint64_t{in.block_index} * block_size + in.block_offset;
      if (start + in.length > old_size) return nullptr;
    } else if (in.type == DELTA_INSTR_LITERAL) {
      if (in.length > 0 && !in.literal_bytes()) return nullptr;
    } else {
      return nullptr;
    }
    total += in.length;
  }
  if (total != delta.new_file_size) return nullptr;
  if (delta.new_file_size > std::numeric_limits<std::size_t>::max()) return nullptr;

  Bytes out = bytes_alloc(static_cast<std::size_t>(delta.new_file_size));
  if (!out) return nullptr;
  advise_huge_pages(out.get(), static_cast<std::size_t>(delta.new_file_size));
  MemorySink sink(out.get(), delta.new_file_size);
  DeltaApplier apply(DeltaCopy::memory(old_data, old_size), block_size, &sink, delta.new_file_size);
  const bool fed = delta_write(delta, [&apply](const std::uint8_t *p, std::size_t n) {
    return apply.feed(p, n) == DeltaStatus::NeedInput || apply.status() == DeltaStatus::Done;
  });
  if (!fed || apply.status() != DeltaStatus::Done || !apply.output_ok()) return nullptr;
  return out;
}

void delta_join_matches(Delta &delta, std::uint32_t block_size) {
  std::vector<DeltaInstruction> &ins = delta.instructions;
  std::size_t out = 0;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    if (out > 0) {
      DeltaInstruction &last = ins[out - 1];
      const DeltaInstruction &next = ins[i];
      const std::uint64_t last_end = std::uint64_t{last.block_index} * block_size + last.block_offset + last.length;
      const std::uint64_t next_start = std::uint64_t{next.block_index} * block_size + next.block_offset;
      if (last.type == DELTA_INSTR_BLOCK_MATCH && next.type == DELTA_INSTR_BLOCK_MATCH && last_end == next_start &&
          std::uint64_t{last.length} + next.length <= std::numeric_limits<std::uint32_t>::max()) {
        last.length += next.length;
        delta.delta_size -= MATCH_SIZE;
        continue;
      }
    }
    if (out != i) ins[out] = std::move(ins[i]);
    ++out;
  }
  ins.resize(out);
  delta.instruction_count = static_cast<std::uint32_t>(out);
}

bool delta_should_attempt(std::uint64_t old_size, std::uint64_t new_size, std::uint64_t max_file_size,
                          std::uint64_t min_size) {
  if (old_size < min_size || new_size < min_size) return false;
  if (old_size > max_file_size || new_size > max_file_size) return false;
  const double larger = static_cast<double>(std::max(old_size, new_size));
  const double smaller = static_cast<double>(std::min(old_size, new_size));
  return larger / smaller <= static_cast<double>(DELTA_MAX_SIZE_RATIO);
}

std::uint32_t delta_block_for_size(std::uint64_t size) {
  // Past the largest block's square the root is not needed, and squaring
  // it could overflow.
  if (size >= std::uint64_t{SIZED_BLOCK_MAX} * SIZED_BLOCK_MAX) return SIZED_BLOCK_MAX;
  std::uint64_t root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(size)));
  // The square root of a double may land one off either way.
  while (root * root > size) --root;
  while ((root + 1) * (root + 1) <= size) ++root;
  root &= ~std::uint64_t{7};
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(root, SIZED_BLOCK_MIN, SIZED_BLOCK_MAX));
}

bool delta_is_worthwhile(const Delta *delta, std::uint64_t new_file_size) {
  if (!delta || delta->instructions.empty() || new_file_size == 0) return false;
  const bool has_match = std::any_of(delta->instructions.begin(), delta->instructions.end(),
                                     [](const DeltaInstruction &in) { return in.type == DELTA_INSTR_BLOCK_MATCH; });
  if (!has_match) return false;
  return static_cast<double>(delta->delta_size) / static_cast<double>(new_file_size) < 0.7;
}

DeltaFileHash::DeltaFileHash() {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ctx_ = ctx;
  ok_ = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

DeltaFileHash::~DeltaFileHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

bool DeltaFileHash::update(const std::uint8_t *p, std::size_t n) {
  if (ok_ && n > 0) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), p, n) == 1;
  return ok_;
}

bool DeltaFileHash::finish(std::uint8_t out[DELTA_FILE_HASH_SIZE]) {
  unsigned int n = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), out, &n) == 1 && n == DELTA_FILE_HASH_SIZE;
  const bool done = ok_;
  ok_ = false;
  return done;
}

}  // namespace tarnwell
