/*
 * Packs integers, strings and paths into one zstd frame, and reads such a frame back from a
 * descriptor. On the writing side the put calls pass their bytes through code, which appends the
 * compressed output to a string that send finishes and transmits. On the reading side open takes
 * the frame's length and sets up the decoder, and get copies out of a decoded piece that fill and
 * step renew as it empties. Values carry no tags, so the reader must ask for them in the order
 * they were put, then call finish to learn whether anything is left.
 */
#include "control_frame.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

bool control_compressed(Capabilities agreed, bool use_compression) {
  return use_compression && agreed.has(Capability::CompressedControl);
}

namespace {

// Pieces in which either side moves coded bytes: small against the
// bounds, so that neither holds a frame whole.
constexpr std::size_t CODED_PIECE = 64u << 10;

// Lowest byte first whatever the host's byte order: 0x0102 with n = 4 gives 02 01 00 00.
void put_le(std::uint8_t *out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t *in, int n) {
  std::uint64_t v = 0;
  // The byte is widened before the shift, since a shift of up to 56 bits would not fit an int.
  for (int i = 0; i < n; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

}  // namespace

struct ControlWriter::State {
  ZSTD_CCtx *cctx = nullptr;
  // Holds the whole frame until send, because the length that goes ahead of it is known only once
  // the frame is ended.
  std::string frame;  // the coded bytes so far
  std::uint8_t piece[CODED_PIECE];
  ~State() { ZSTD_freeCCtx(cctx); }
};

std::unique_ptr<ControlWriter> ControlWriter::create(int compression_level) {
  std::unique_ptr<ControlWriter> w(new (std::nothrow) ControlWriter);
  if (w) w->state_.reset(new (std::nothrow) State);
  if (!w || !w->state_) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the control frame");
    return nullptr;
  }
  State &s = *w->state_;
  s.cctx = ZSTD_createCCtx();
  // The levels past 19 reach beyond the window a reader accepts.
  if (!s.cctx || ZSTD_isError(ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_compressionLevel, compression_level)) ||
      (compression_level > 19 && ZSTD_isError(ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_windowLog, CONTROL_WINDOW_LOG)))) {
    log_message(LOG_LEVEL_ERROR, "Could not start compressing the control frame");
    return nullptr;
  }
  return w;
}

ControlWriter::~ControlWriter() = default;

bool ControlWriter::code(const void *p, std::size_t n, bool end) {
  State &s = *state_;
  ZSTD_inBuffer in{p, n, 0};
  for (;;) {
    // The piece is reused from its start on each turn; its bytes have been appended to frame by
    // then.
    ZSTD_outBuffer out{s.piece, sizeof s.piece, 0};
    const std::size_t r = ZSTD_compressStream2(s.cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Could not compress the control frame: %s", ZSTD_getErrorName(r));
      return false;
    }
    try {
      s.frame.append(reinterpret_cast<const char *>(s.piece), out.pos);
    } catch (const std::bad_alloc &) {
      log_message(LOG_LEVEL_ERROR, "Could not hold the control frame");
      return false;
    }
    // While the frame is open, taking all the input is enough, and zstd may keep bytes back for a
    // later call. At the end the input says nothing: the loop runs until zstd returns 0, when all
    // it held and the frame's closing bytes are out.
    if (end ? r == 0 : in.pos == in.size) return true;
  }
}

bool ControlWriter::put(const void *p, std::size_t n) { return code(p, n, false); }

bool ControlWriter::put_u32(std::uint32_t v) {
  std::uint8_t b[4];
  put_le(b, v, 4);
  return put(b, 4);
}

bool ControlWriter::put_u64(std::uint64_t v) {
  std::uint8_t b[8];
  put_le(b, v, 8);
  return put(b, 8);
}

bool ControlWriter::put_i64(std::int64_t v) { return put_u64(static_cast<std::uint64_t>(v)); }

bool ControlWriter::put_str(std::string_view s) {
  return put_u32(static_cast<std::uint32_t>(s.size())) && put(s.data(), s.size());
}

// For "src/b.cpp" after "src/a.cpp" this writes 4, then the string "b.cpp" with its length 5. The
// reader needs the same previous path to rebuild it.
bool ControlWriter::put_path_after(std::string_view path, std::string_view previous) {
  const std::size_t most = std::min(previous.size(), path.size());
  std::size_t shared = 0;
  while (shared < most && previous[shared] == path[shared]) ++shared;
  return put_u32(static_cast<std::uint32_t>(shared)) && put_str(path.substr(shared));
}

bool ControlWriter::send(int fd) {
  // No input is left to add, so this call just closes the frame. It belongs after the last put:
  // bytes put later would start a second frame in the same string.
  if (!code(nullptr, 0, true)) return false;
  const std::string &f = state_->frame;
  return send_u64(fd, f.size()) && send_n_data(fd, f.data(), f.size());
}

struct ControlReader::State {
  int fd = -1;
  const char *what = "";
  std::uint64_t bound = 0;
  ZSTD_DCtx *dctx = nullptr;
  std::uint64_t coded_left = 0;  // frame bytes not yet read from fd
  bool first = true;             // no coded byte read yet
  bool ended = false;            // the decoder finished the frame
  // A total over the whole frame, not the current piece; step holds it against bound.
  std::uint64_t decoded = 0;
  std::uint8_t in[CODED_PIECE];
  // Input from in_pos up to in_len has been read from fd but not yet taken by the decoder.
  std::size_t in_pos = 0, in_len = 0;
  std::uint8_t out[CODED_PIECE];
  // Output from out_pos up to out_len is decoded but not yet handed to a caller.
  std::size_t out_pos = 0, out_len = 0;
  ~State() { ZSTD_freeDCtx(dctx); }
};

std::unique_ptr<ControlReader> ControlReader::open(int fd, std::uint64_t bound, const char *what) {
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return nullptr;
  // Checked before any buffer is allocated. No frame is empty, and ZSTD_compressBound gives the
  // most that bound bytes should need: for 256 MiB that is 257 MiB.
  if (n == 0 || n > ZSTD_compressBound(static_cast<std::size_t>(bound))) {
    log_message(LOG_LEVEL_ERROR, "Refusing a compressed %s of %llu bytes", what, static_cast<unsigned long long>(n));
    return nullptr;
  }
  std::unique_ptr<ControlReader> r(new (std::nothrow) ControlReader);
  if (r) r->state_.reset(new (std::nothrow) State);
  if (!r || !r->state_) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the compressed %s", what);
    return nullptr;
  }
  State &s = *r->state_;
  s.fd = fd;
  s.what = what;
  s.bound = bound;
  s.coded_left = n;
  s.dctx = ZSTD_createDCtx();
  // A frame whose header asks for a window above 2^23 bytes (8 MiB) then fails in the decoder
  // instead of making it allocate more.
  if (!s.dctx || ZSTD_isError(ZSTD_DCtx_setParameter(s.dctx, ZSTD_d_windowLogMax, CONTROL_WINDOW_LOG))) {
    log_message(LOG_LEVEL_ERROR, "Could not start decoding the compressed %s", what);
    return nullptr;
  }
  return r;
}

ControlReader::~ControlReader() = default;

// Decodes more into out: false (logged) when the frame has no more to give.
bool ControlReader::fill() {
  State &s = *state_;
  s.out_pos = s.out_len = 0;
  // One step may yield nothing, for instance when a piece ends inside a block, so it repeats until
  // there is output.
  while (s.out_len == 0) {
    // Tested before stepping, as another decoder call after the end would expect a new frame.
    if (s.ended) {
      log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: it ends before its contents", s.what);
      return false;
    }
    if (!step()) return false;
  }
  return true;
}

// One call of the decoder into out, reading a piece first when all read
// has been taken.
bool ControlReader::step() {
  State &s = *state_;
  if (s.in_pos == s.in_len) {
    if (s.coded_left == 0) {
      log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: its frame is cut short", s.what);
      return false;
    }
    // Never asks for more than the frame has left, so bytes that follow it on the connection stay
    // there for the next read.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.coded_left, sizeof s.in));
    if (!receive_n_data(s.fd, s.in, n)) return false;
    s.coded_left -= n;
    s.in_pos = 0;
    s.in_len = n;
    if (s.first) {
      s.first = false;
      const unsigned long long declared = ZSTD_getFrameContentSize(s.in, n);
      // The two special results are very large values and must be ruled out before the comparison.
      // A frame streamed without a known size declares none, so the running count below still has
      // to enforce the bound.
      if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > s.bound) {
        log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: it declares %llu bytes, past %llu", s.what, declared,
                    static_cast<unsigned long long>(s.bound));
        return false;
      }
    }
  }
  ZSTD_inBuffer in{s.in, s.in_len, s.in_pos};
  ZSTD_outBuffer out{s.out, sizeof s.out, 0};
  const std::size_t r = ZSTD_decompressStream(s.dctx, &out, &in);
  if (ZSTD_isError(r)) {
    log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: %s", s.what, ZSTD_getErrorName(r));
    return false;
  }
  s.in_pos = in.pos;
  s.out_pos = 0;
  s.out_len = out.pos;
  s.decoded += out.pos;
  // Runs before the new output reaches a caller, so the excess is at most one piece.
  if (s.decoded > s.bound) {
    log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: it decodes past %llu bytes", s.what,
                static_cast<unsigned long long>(s.bound));
    return false;
  }
  // Zero means the frame is fully decoded and all of its output delivered.
  if (r == 0) s.ended = true;
  return true;
}

bool ControlReader::get(void *p, std::size_t n) {
  State &s = *state_;
  auto *to = static_cast<std::uint8_t *>(p);
  while (n > 0) {
    if (s.out_pos == s.out_len && !fill()) return false;
    // A value may straddle two decoded pieces: with 3 bytes left, a u64 takes those 3, then 5 from
    // the next.
    const std::size_t k = std::min(n, s.out_len - s.out_pos);
    std::memcpy(to, s.out + s.out_pos, k);
    s.out_pos += k;
    to += k;
    n -= k;
  }
  return true;
}

bool ControlReader::get_u32(std::uint32_t *v) {
  std::uint8_t b[4];
  if (!get(b, 4)) return false;
  *v = static_cast<std::uint32_t>(get_le(b, 4));
  return true;
}

bool ControlReader::get_u64(std::uint64_t *v) {
  std::uint8_t b[8];
  if (!get(b, 8)) return false;
  *v = get_le(b, 8);
  return true;
}

bool ControlReader::get_i64(std::int64_t *v) {
  std::uint64_t u = 0;
  if (!get_u64(&u)) return false;
  *v = static_cast<std::int64_t>(u);
  return true;
}

bool ControlReader::get_str(std::size_t max, std::string *s) {
  std::uint32_t n = 0;
  if (!get_u32(&n)) return false;
  // The announced length is held against max before resize, so it cannot make the string grow past
  // what the caller allows.
  if (n > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: a string of %u bytes, past %zu", state_->what, n, max);
    return false;
  }
  try {
    s->resize(n);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the compressed %s", state_->what);
    return false;
  }
  return get(s->data(), n);
}

bool ControlReader::get_path_after(const std::string &previous, std::size_t max, std::string *path) {
  std::uint32_t shared = 0;
  if (!get_u32(&shared)) return false;
  // The first test keeps the prefix inside previous; the second keeps max - shared below from
  // wrapping around to a huge limit.
  if (shared > previous.size() || shared > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: a path shares %u bytes of a path of %zu", state_->what,
                shared, previous.size());
    return false;
  }
  // Read into its own string, so a failed read leaves *path as it was.
  std::string rest;
  if (!get_str(max - shared, &rest)) return false;
  try {
    path->assign(previous, 0, shared);
    *path += rest;
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the compressed %s", state_->what);
    return false;
  }
  return true;
}

bool ControlReader::finish() {
  State &s = *state_;
  bool left_over = s.out_pos != s.out_len;
  // The frame may still hold its end, which decodes to nothing.
  while (!left_over && !s.ended) {
    // Calls step rather than fill, because here reaching the end without output is the good
    // outcome, while fill reports it as an error.
    if (!step()) return false;
    left_over = s.out_len > 0;
  }
  // Covers the three places where surplus can sit: decoded output, input read but not taken, and
  // frame bytes still on the connection.
  if (left_over || s.in_pos != s.in_len || s.coded_left != 0) {
    log_message(LOG_LEVEL_ERROR, "Refusing the compressed %s: bytes are left over after its contents", s.what);
    return false;
  }
  return true;
}

}  // namespace tarnwell
