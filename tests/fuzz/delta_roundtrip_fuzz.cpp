// delta_apply(old, delta_compute(new, signature(old))) == new for arbitrary
// old and new contents, at several block sizes.
//
// Input: a flags byte, a block-size byte, two bytes that split the rest into
// old contents and a tail. With flag bit 0 clear the tail is the new
// contents; with it set the tail is an edit script over old (copy a range of
// old, or insert literal bytes), which gives new contents that share long
// runs with old at any alignment, as a changed file does. Flag bit 1 makes
// new equal to old. Each input runs at two block sizes: 1 + the block-size
// byte % 64 (below 4 only for small contents), and 16, 512 or 2048 as flag
// bits 2-3 pick. New contents are cut at 16 KiB.
//
// At each block size the delta is checked as computed, after its matches
// are joined as the sender joins them, and after a trip through its wire
// form. The receiver's signature, read from a file in pieces, must equal
// the one made in memory (checked at the second size). For new == old
// every whole block must match, so the only literal bytes are the short
// tail.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "data.hpp"
#include "delta.hpp"
#include "fuzz_support.hpp"
#include "store.hpp"

namespace {

using tarnwell::fuzz::fail;

// New contents past this size make an input slow without reaching anything
// new: a few copy ops of a large old file would reach megabytes.
constexpr std::size_t MAX_NEW = 16384;
// Block sizes below this cost a checksum per byte, so they only meet small
// contents.
constexpr std::uint32_t SMALL_BLOCK = 4;
constexpr std::size_t SMALL_BLOCK_CONTENTS = 2048;

// The edit script: each op byte's low bit picks copy (then a 2-byte offset
// and a 2-byte length, both taken modulo old's size) or insert (then a
// length byte and that many bytes).
std::string apply_script(const std::uint8_t *old, std::size_t old_size, const std::uint8_t *p, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n && out.size() < MAX_NEW) {
    const std::uint8_t op = p[i++];
    if ((op & 1) == 0) {
      if (old_size == 0 || n - i < 4) break;
      const std::size_t off = (p[i] | (std::size_t{p[i + 1]} << 8)) % old_size;
      std::size_t len = (p[i + 2] | (std::size_t{p[i + 3]} << 8)) % (old_size + 1);
      i += 4;
      if (len > old_size - off) len = old_size - off;
      out.append(reinterpret_cast<const char *>(old) + off, len);
    } else {
      if (i >= n) break;
      std::size_t len = p[i++];
      if (len > n - i) len = n - i;
      out.append(reinterpret_cast<const char *>(p) + i, len);
      i += len;
    }
  }
  return out;
}

void check_apply(const std::uint8_t *old, std::size_t old_size, const tarnwell::Delta &delta, std::uint32_t bs,
                 const std::string &want, const char *stage) {
  tarnwell::Bytes out = tarnwell::delta_apply(old, old_size, delta, bs);
  if (!out && !want.empty()) fail("delta_apply refused a computed delta", stage);
  if (delta.new_file_size != want.size()) fail("wrong new size", stage);
  if (!want.empty() && std::memcmp(out.get(), want.data(), want.size()) != 0) fail("round trip differs", stage);
}

int g_old_fd = -1;

void check_at(const std::uint8_t *old, std::size_t old_size, const std::string &want, std::uint32_t bs, bool same,
              bool from_file) {
  auto sig = tarnwell::delta_signature_create(old, old_size, bs);
  if (!sig) fail("no signature");
  // The receiver signs its copy in pieces; both must agree block for block.
  // Its piece buffer is large, so this is done at one block size only.
  if (from_file) {
    if (::ftruncate(g_old_fd, 0) != 0 || ::pwrite(g_old_fd, old, old_size, 0) != static_cast<ssize_t>(old_size))
      fail("cannot write the old copy");
    auto stored = tarnwell::store_signature(g_old_fd, old_size, bs);
    if (!stored || stored->block_count != sig->block_count || stored->file_size != sig->file_size ||
        stored->block_size != sig->block_size)
      fail("store_signature differs in shape");
    for (std::uint32_t i = 0; i < sig->block_count; ++i)
      if (stored->blocks[i].adler32 != sig->blocks[i].adler32 || stored->blocks[i].xxhash != sig->blocks[i].xxhash)
        fail("store_signature differs", std::to_string(i));
  }

  tarnwell::DeltaComputeStats stats;
  auto delta = tarnwell::delta_compute(want.data(), want.size(), *sig, bs, &stats);
  if (!delta) fail("delta_compute failed");
  std::uint64_t literal = 0;
  for (const auto &in : delta->instructions) {
    if (in.type == tarnwell::DELTA_INSTR_BLOCK_MATCH) {
      if (in.block_index >= sig->block_count || in.block_offset != 0 || in.length != bs) fail("odd match");
    } else {
      literal += in.length;
    }
  }
  if (same && literal != old_size % bs) fail("identical contents left whole blocks unmatched", std::to_string(literal));
  check_apply(old, old_size, *delta, bs, want, "computed");

  tarnwell::delta_join_matches(*delta, bs);
  check_apply(old, old_size, *delta, bs, want, "joined");

  auto wire = tarnwell::delta_serialize(*delta);
  if (!wire) fail("delta_serialize failed");
  auto back = tarnwell::delta_deserialize(*wire);
  if (!back) fail("delta_deserialize refused its own form");
  check_apply(old, old_size, *back, bs, want, "after the wire");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_old_fd = ::memfd_create("old", MFD_CLOEXEC);
  if (g_old_fd < 0) fail("memfd_create");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const std::uint32_t chosen = 1 + data[1] % 64;
  constexpr std::uint32_t FIXED[] = {16, 512, 2048};
  const std::uint32_t fixed = FIXED[(flags >> 2) % 3];
  const std::size_t rest = size - 4;
  const std::size_t old_size = (data[2] | (std::size_t{data[3]} << 8)) % (rest + 1);
  const std::uint8_t *old = data + 4;
  const std::uint8_t *tail = old + old_size;
  const std::size_t tail_size = rest - old_size;
  if (old_size == 0) return 0;

  std::string want;
  const bool same = flags & 2;
  if (same)
    want.assign(reinterpret_cast<const char *>(old), old_size);
  else if (flags & 1)
    want = apply_script(old, old_size, tail, tail_size);
  else
    want.assign(reinterpret_cast<const char *>(tail), tail_size);
  if (want.empty()) return 0;
  if (want.size() > MAX_NEW) want.resize(MAX_NEW);

  if (chosen >= SMALL_BLOCK || old_size + want.size() <= SMALL_BLOCK_CONTENTS)
    check_at(old, old_size, want, chosen, same, false);
  check_at(old, old_size, want, fixed, same, true);
  return 0;
}
