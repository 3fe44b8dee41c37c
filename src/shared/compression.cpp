/*
 * Wraps zstd for whole buffers, for large inputs spooled to a temporary file, and for a stream
 * whose payloads share one history. It also builds the headers of raw frames, which carry contents
 * uncompressed in a form a zstd decoder reads. make_cctx sets the level and worker threads, and
 * widen adds a larger window where copies may lie far apart. A spool is written, finished and only
 * then sent, because its size goes out before its bytes. The shared encoder reports when a new
 * frame begins, and the decoder has to be restarted at that same point.
 */
#include "compression.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

// Already-compressed types gain nothing from another pass.
constexpr const char *SKIP_COMPRESSION_EXTENSIONS[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".mp4", ".mkv", ".zip", ".gz", ".xz", ".zst", nullptr,
};

// Folds ASCII letters only, whatever the locale. ".JPG" equals ".jpg".
bool equal_ignore_case(std::string_view a, const char *b) {
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    // Stops at the end of b before reading past it: ".gzip" against ".gz" ends here at index 3.
    // The test after the loop handles the other case, where a is the shorter one.
    if (b[i] == '\0') return false;
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return b[i] == '\0';
}

// Lets unique_ptr release the C contexts on every return path.
struct CCtxFree {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// Starting buffer for a frame that declares no size, or a size of 0; it doubles from here.
constexpr std::size_t DECOMPRESS_INITIAL = 1048576;
// A header may declare any size; trust it only as far as the input could
// plausibly expand, and grow by doubling past that.
constexpr std::size_t DECLARED_TRUST_BASE = 64u * 1048576u;
constexpr std::size_t DECLARED_TRUST_FACTOR = 256;

// Inputs from this size on are compressed by worker threads; the frame is
// the same single frame, only made faster. Smaller ones are not worth the
// threads' start-up.
constexpr std::uint64_t PARALLEL_INPUT_SIZE = SHARED_OWN_FRAME_MIN;
constexpr unsigned MAX_COMPRESSION_WORKERS = 4;
// Small jobs keep the workers' buffers, and so the sender's memory, small.
constexpr unsigned COMPRESSION_JOB_SIZE = 2u << 20;

// input_size only decides whether worker threads are used. Callers that want none pass 0.
CCtxPtr make_cctx(int compression_level, std::uint64_t input_size) {
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) {
    log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD compression context");
    return nullptr;
  }
  std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression_level);
  if (ZSTD_isError(r)) {
    log_message(LOG_LEVEL_ERROR, "Failed to set compression level: %s", ZSTD_getErrorName(r));
    return nullptr;
  }
  if (input_size >= PARALLEL_INPUT_SIZE) {
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which counts as a single core.
    // So 0 or 1 core gives no workers, 3 cores give 3 and 16 give 4.
    unsigned workers = cores < 2 ? 0 : (cores < MAX_COMPRESSION_WORKERS ? cores : MAX_COMPRESSION_WORKERS);
    // A library built without threads refuses this and compresses on the caller's thread.
    if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(workers))))
      ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, static_cast<int>(COMPRESSION_JOB_SIZE));
  }
  return cctx;
}

// The window that spans n bytes, up to 2^window_max, and long matching
// across it.
bool widen(ZSTD_CCtx *cctx, std::uint64_t n, int window_max = WIDE_WINDOW_LOG_MAX) {
  // Finds the smallest power of two that covers n, from 2^10 up to the limit. For n = 3000000,
  // 2^21 is too small and 2^22 fits, so the window is 22; an n of 1024 or less stays at 10.
  int window = 10;
  while (window < window_max && (std::uint64_t{1} << window) < n) ++window;
  // Replaces the window that the compression level would pick. r keeps the first error, so long
  // matching is requested only if the window was accepted.
  std::size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  if (ZSTD_isError(r)) {
    log_message(LOG_LEVEL_ERROR, "Failed to set compression window: %s", ZSTD_getErrorName(r));
    return false;
  }
  return true;
}

}  // namespace

// Must equal what raw_frame_header and raw_block_header write plus the contents, since the size is
// worked out before any of them. The block count is rounded up, so one byte over a full block
// costs another block header.
std::uint64_t raw_frame_size(std::uint64_t content_size) {
  // An empty frame still has its one (empty, last) block.
  const std::uint64_t blocks = content_size == 0 ? 1 : (content_size + RAW_BLOCK_MAX - 1) / RAW_BLOCK_MAX;
  return RAW_FRAME_HEADER_SIZE + blocks * RAW_BLOCK_HEADER_SIZE + content_size;
}

// Writes 14 bytes to out: 4 of magic, the descriptor, the window byte and 8 of content size.
// Shifting makes the order little-endian on any host, as the format requires.
void raw_frame_header(std::uint64_t content_size, std::uint8_t *out) {
  const std::uint32_t magic = ZSTD_MAGICNUMBER;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(magic >> (8 * i));
  // Descriptor: an 8-byte content size, no checksum, not a single segment,
  // so the window stays one block (128 KiB) whatever the content's size.
  out[4] = 0xC0;
  // The upper five bits hold the exponent above 10 and the lower three a fraction, here 0, so the
  // byte is 7 << 3 = 0x38.
  out[5] = static_cast<std::uint8_t>((17 - 10) << 3);  // window 2^17
  for (int i = 0; i < 8; ++i) out[6 + i] = static_cast<std::uint8_t>(content_size >> (8 * i));
}

// Packs the last flag in bit 0, the type in bits 1 and 2 and the size from bit 3 into three
// little-endian bytes. For n = 131072 and last, h is 0x100001 and the bytes are 01 00 10. n must
// stay below 2^21 to fit.
void raw_block_header(std::size_t n, bool last, std::uint8_t *out) {
  const std::uint32_t h = static_cast<std::uint32_t>(n) << 3 | (last ? 1u : 0u);  // block type 0: raw
  out[0] = static_cast<std::uint8_t>(h);
  out[1] = static_cast<std::uint8_t>(h >> 8);
  out[2] = static_cast<std::uint8_t>(h >> 16);
}

// Compresses the sample and looks at the gain. For 65536 bytes, n / 32 is 2048, so the result must
// be below 63488. Every failure, and an empty sample, answers true: the question stays open and
// compressing is the default.
bool compression_pays(const void *sample, std::size_t n, int compression_level) {
  if (n == 0) return true;
  // One context per thread, kept between calls so that probing many files does not build it anew
  // each time.
  thread_local CCtxPtr probe;
  if (!probe) probe.reset(ZSTD_createCCtx());
  const std::size_t bound = ZSTD_compressBound(n);
  Bytes out = probe ? bytes_alloc(bound) : nullptr;
  if (!out) return true;  // then just compress
  const std::size_t r = ZSTD_compressCCtx(probe.get(), out.get(), bound, sample, n, compression_level);
  if (ZSTD_isError(r)) return true;
  // Under 3% saved is not worth a full compression of the rest.
  return r < n - n / 32;
}

bool compression_should_skip(std::string_view path) {
  // Searches the whole path, not just the last component. "a.tar.gz" gives ".gz", while
  // "dir.d/name" gives ".d/name", which matches nothing in the list.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  for (const char *const *e = SKIP_COMPRESSION_EXTENSIONS; *e; ++e) {
    if (equal_ignore_case(ext, *e)) return true;
  }
  return false;
}

std::unique_ptr<Data> data_compress_bytes(const void *p, std::size_t n, int compression_level) {
  log_message(LOG_LEVEL_DEBUG, "Starting to compress data");
  // zstd returns an error code here when n is beyond the largest input it supports.
  std::size_t bound = ZSTD_compressBound(n);
  if (ZSTD_isError(bound)) {
    log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(bound));
    return nullptr;
  }
  auto out = data_create_empty(bound);
  if (!out) return nullptr;
  // Small payloads come one after another, a file at a time: each thread
  // keeps one context for them instead of building its tables anew per file.
  thread_local CCtxPtr reused;
  // Holds the context of a large input for this call only, so its worker threads and buffers are
  // freed on return.
  CCtxPtr owned;
  ZSTD_CCtx *cctx = nullptr;
  if (n < PARALLEL_INPUT_SIZE) {
    if (!reused) reused = make_cctx(compression_level, n);
    if (!reused) return nullptr;
    // Clears whatever an earlier call left behind, including a frame broken off by an error. It
    // clears the parameters too, so the level has to be set again after it; the level may differ
    // from call to call anyway.
    ZSTD_CCtx_reset(reused.get(), ZSTD_reset_session_and_parameters);
    std::size_t r = ZSTD_CCtx_setParameter(reused.get(), ZSTD_c_compressionLevel, compression_level);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Failed to set compression level: %s", ZSTD_getErrorName(r));
      return nullptr;
    }
    cctx = reused.get();
  } else {
    owned = make_cctx(compression_level, n);
    if (!owned) return nullptr;
    cctx = owned.get();
  }

  ZSTD_inBuffer in{p, n, 0};
  ZSTD_outBuffer ob{out->bytes(), out->size, 0};
  for (;;) {
    // Passing all the input with the end directive in the first call lets zstd record the content
    // size in the frame header, which data_decompress_bytes uses to size its buffer. The result is
    // the amount still to be flushed, so 0 means the frame is complete.
    std::size_t r = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(r));
      return nullptr;
    }
    if (r == 0) break;
    // The bound guarantees room for the whole frame; a full buffer here
    // would otherwise spin.
    if (ob.pos == ob.size) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", "output buffer too small");
      return nullptr;
    }
  }
  // Only the recorded size shrinks; the allocation keeps the full bound.
  out->size = ob.pos;
  log_message(LOG_LEVEL_DEBUG, "Data succesfully compressed from %zu to %zu", n, ob.pos);
  return out;
}

std::unique_ptr<Data> data_compress(const Data &in, int compression_level) {
  return data_compress_bytes(in.bytes(), in.size, compression_level);
}

// Builds its own context each time, so the wide window never reaches the context that
// data_compress_bytes reuses. The receiver's decoder must allow a window this large, or it refuses
// the frame.
std::unique_ptr<Data> data_compress_wide(const Data &in, int compression_level) {
  const std::size_t bound = ZSTD_compressBound(in.size);
  if (ZSTD_isError(bound)) {
    log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(bound));
    return nullptr;
  }
  CCtxPtr cctx = make_cctx(compression_level, in.size);
  if (!cctx || !widen(cctx.get(), in.size)) return nullptr;
  auto out = data_create_empty(bound);
  if (!out) return nullptr;
  ZSTD_inBuffer ib{in.bytes(), in.size, 0};
  ZSTD_outBuffer ob{out->bytes(), out->size, 0};
  for (;;) {
    // As in data_compress_bytes, 0 means the frame is complete, and a full buffer before that is
    // an error rather than a reason to loop on.
    const std::size_t r = ZSTD_compressStream2(cctx.get(), &ob, &ib, ZSTD_e_end);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(r));
      return nullptr;
    }
    if (r == 0) break;
    if (ob.pos == ob.size) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", "output buffer too small");
      return nullptr;
    }
  }
  out->size = ob.pos;
  return out;
}

std::unique_ptr<Data> data_decompress_bytes(const void *p, std::size_t n) {
  log_message(LOG_LEVEL_DEBUG, "Start to decompress data");
  // Reads only the frame header; nothing is decoded yet, so the size is still just a claim.
  unsigned long long declared = ZSTD_getFrameContentSize(p, n);
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    log_message(LOG_LEVEL_ERROR, "Failed to get decompressed size: %s",
                ZSTD_getErrorName(static_cast<std::size_t>(declared)));
    return nullptr;
  }
  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) {
    log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
    return nullptr;
  }

  // A declared 0 takes the unknown path, because a buffer of size 0 could not grow by doubling.
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != 0;
  std::size_t cap = DECOMPRESS_INITIAL;
  if (known) {
    // The first test keeps the multiplication from overflowing. A 1 MiB frame is trusted up to 64
    // + 256 = 320 MiB; if it declares 1 GiB, the buffer starts at 320 MiB, grows to 640 MiB and
    // then to exactly 1 GiB.
    std::size_t trust = n > (SIZE_MAX - DECLARED_TRUST_BASE) / DECLARED_TRUST_FACTOR
                            ? SIZE_MAX
                            : DECLARED_TRUST_BASE + n * DECLARED_TRUST_FACTOR;
    cap = static_cast<std::size_t>(std::min<unsigned long long>(declared, trust));
  }
  Bytes buf = bytes_alloc(cap);
  if (!buf) {
    log_message(LOG_LEVEL_ERROR, "Failed to allocate decompression buffer");
    return nullptr;
  }

  ZSTD_inBuffer in{p, n, 0};
  ZSTD_outBuffer ob{buf.get(), cap, 0};
  for (;;) {
    std::size_t in_before = in.pos;
    std::size_t out_before = ob.pos;
    std::size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", ZSTD_getErrorName(r));
      return nullptr;
    }
    // 0 means the frame is decoded and fully flushed. The loop handles a single frame.
    if (r == 0) break;
    // Has to come before the test for used-up input: the decoder may have taken all the input and
    // still hold output that needs more room.
    if (ob.pos == ob.size) {
      std::size_t next = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
      // Stop at the declared size when it lies ahead, so a frame that keeps
      // its word ends in a buffer of exactly that size.
      if (known && declared > cap && declared < next) next = static_cast<std::size_t>(declared);
      // next equals cap only when cap is already SIZE_MAX and cannot grow.
      if (next == cap || !bytes_resize(buf, cap, next)) {
        log_message(LOG_LEVEL_ERROR, "Failed to grow decompression buffer");
        return nullptr;
      }
      cap = next;
      // The resize may move the buffer, so the pointer is set again. ob.pos stays, and decoding
      // goes on behind the bytes already written.
      ob.dst = buf.get();
      ob.size = cap;
      continue;
    }
    // There is still room for output here, so used-up input means a cut frame. The second test
    // ends a loop in which neither side moved.
    if (in.pos == in.size || (in.pos == in_before && ob.pos == out_before)) {
      log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", "frame ends before its end mark");
      return nullptr;
    }
  }
  std::size_t written = ob.pos;
  log_message(LOG_LEVEL_DEBUG, "Decompressed data successfully");
  return data_create(std::move(buf), written);
}

std::unique_ptr<Data> data_decompress(const Data &in) { return data_decompress_bytes(in.bytes(), in.size); }

// ---- CompressedSpool ----------------------------------------------------

struct CompressedSpool::State {
  CCtxPtr cctx;
  // -1 means no file is open, so the destructor closes nothing when create fails early.
  int fd = -1;
  // Bytes written to the spool file so far, which is also where send_frame stops reading.
  std::uint64_t frame_size = 0;
  bool finished = false;
  bool failed = false;
  Bytes out;
  std::size_t out_cap = 0;

  ~State() {
    // The file has no name left, so closing it also gives back its disk space.
    if (fd >= 0) ::close(fd);
  }

  bool write_all(const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
      // A write may take only part of the data, so p and n move on by what was accepted. A result
      // of 0 counts as a failure, or the loop could spin.
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::perror("Could not write compression spool");
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      frame_size += static_cast<std::uint64_t>(w);
    }
    return true;
  }

  // Runs the compressor over in with the directive and writes what it emits.
  bool pump(ZSTD_inBuffer &in, ZSTD_EndDirective mode) {
    for (;;) {
      // Each round starts with an empty buffer, because write_all has already put the previous
      // output into the file.
      ZSTD_outBuffer ob{out.get(), out_cap, 0};
      std::size_t r = ZSTD_compressStream2(cctx.get(), &ob, &in, mode);
      if (ZSTD_isError(r)) {
        log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(r));
        return false;
      }
      if (!write_all(out.get(), ob.pos)) return false;
      // When continuing, the work is done once the input is taken, though zstd may keep output
      // back for later. When ending, only 0 will do, since it says that nothing is held back.
      if (mode == ZSTD_e_end ? r == 0 : in.pos == in.size) return true;
    }
  }
};

namespace {

int open_spool_file() {
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  // Creates a file that never has a name, so nothing is left behind if the process dies.
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string tmpl = std::string(dir) + "/tarnwell-spool-XXXXXX";
  // Replaces the X characters in tmpl with the chosen name, which the unlink below then uses.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    std::perror("Could not create compression spool");
    return -1;
  }
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

std::unique_ptr<CompressedSpool> CompressedSpool::create(int compression_level, std::uint64_t input_size, bool parallel,
                                                         bool wide) {
  std::unique_ptr<CompressedSpool> spool;
  try {
    // The constructor is private, so make_unique cannot reach it.
    spool = std::unique_ptr<CompressedSpool>(new CompressedSpool());
    spool->state_ = std::make_unique<State>();
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate compression spool");
    return nullptr;
  }
  State &s = *spool->state_;
  // An unknown size is a large one: small payloads never go through a spool.
  s.cctx = make_cctx(compression_level, parallel ? input_size : 0);
  if (!s.cctx) return nullptr;
  // Uses the real input size even when parallel is false, since that choice concerns only the
  // threads.
  if (wide && !widen(s.cctx.get(), input_size)) return nullptr;
  // A pledged size is stored in the frame header, and zstd fails the frame if the bytes written do
  // not add up to it. Callers that pass a size must write exactly that much.
  if (input_size != UNKNOWN_SIZE) {
    std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(s.cctx.get(), input_size);
    if (ZSTD_isError(rc)) {
      log_message(LOG_LEVEL_ERROR, "Failed to set compression size: %s", ZSTD_getErrorName(rc));
      return nullptr;
    }
  }
  // zstd's recommended output size, enough to flush one complete compressed block.
  s.out_cap = ZSTD_CStreamOutSize();
  s.out = bytes_alloc(s.out_cap);
  if (!s.out) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate compression spool");
    return nullptr;
  }
  // Opened last, so a failure in the steps above creates no file.
  s.fd = open_spool_file();
  if (s.fd < 0) return nullptr;
  return spool;
}

// Defined here, where State is complete, as unique_ptr needs in order to delete it.
CompressedSpool::~CompressedSpool() = default;

// Refused once finished, because more input would start a second frame. A failure is kept: the
// file may end in the middle of a frame, so nothing after it may succeed.
bool CompressedSpool::write(const void *p, std::size_t n) {
  State &s = *state_;
  if (s.finished || s.failed) return false;
  ZSTD_inBuffer in{p, n, 0};
  if (!s.pump(in, ZSTD_e_continue)) {
    s.failed = true;
    return false;
  }
  return true;
}

// Calling it again after success is harmless and returns true. Without any write before it, the
// spool holds a valid frame with no contents, provided no other size was pledged.
bool CompressedSpool::finish() {
  State &s = *state_;
  if (s.failed) return false;
  if (s.finished) return true;
  ZSTD_inBuffer in{nullptr, 0, 0};
  if (!s.pump(in, ZSTD_e_end)) {
    s.failed = true;
    return false;
  }
  s.finished = true;
  return true;
}

// Final only after finish; before that zstd may still hold back part of the frame.
std::uint64_t CompressedSpool::size() const { return state_->frame_size; }

bool CompressedSpool::send(int fd) {
  // The state is checked before the size goes out, so no length is announced for an incomplete
  // frame.
  return state_->finished && !state_->failed && send_u64(fd, size()) && send_frame(fd);
}

// Sends the frame without its size, for callers that announce it themselves. A failure partway
// leaves a partial frame on the connection.
bool CompressedSpool::send_frame(int fd) {
  State &s = *state_;
  if (!s.finished || s.failed) return false;
  constexpr std::size_t PIECE = 1048576;
  Bytes piece = bytes_alloc(PIECE);
  if (!piece) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate compression spool");
    return false;
  }
  std::uint64_t offset = 0;
  while (offset < s.frame_size) {
    // A frame of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB. pread takes its own offset and
    // ignores the file position, which stands at the end after writing, so the frame can also be
    // sent again.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, s.frame_size - offset));
    ssize_t r = ::pread(s.fd, piece.get(), want, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    // An end of file before frame_size bytes is a failure too, since the size is already fixed.
    if (r <= 0) {
      std::perror("Could not read compression spool");
      return false;
    }
    if (!send_n_data(fd, piece.get(), static_cast<std::size_t>(r))) return false;
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

// ---- the shared stream ---------------------------------------------------

int shared_stream_level(int compression_level) {
  constexpr int SHIFT = 4;
  return compression_level - SHIFT < 1 ? 1 : compression_level - SHIFT;
}

struct SharedStreamEncoder::State {
  CCtxPtr cctx;
  // True while no payload has been coded in the current frame, so the next output begins with a
  // frame header.
  bool fresh = true;
  std::uint64_t spanned = 0;  // bytes coded since the frame began
};

std::unique_ptr<SharedStreamEncoder> SharedStreamEncoder::create(int compression_level) {
  std::unique_ptr<SharedStreamEncoder> e(new (std::nothrow) SharedStreamEncoder());
  if (e) e->state_.reset(new (std::nothrow) State());
  if (!e || !e->state_) {
    log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD compression context");
    return nullptr;
  }
  // The 0 keeps worker threads off for this context.
  e->state_->cctx = make_cctx(shared_stream_level(compression_level), 0);
  if (!e->state_->cctx) return nullptr;
  // Copies of whole files lie a file or more apart, beyond what the level's
  // own search reaches: long matching finds them across the window.
  if (!widen(e->state_->cctx.get(), std::uint64_t{1} << SHARED_WINDOW_LOG_MAX, SHARED_WINDOW_LOG_MAX)) return nullptr;
  return e;
}

SharedStreamEncoder::~SharedStreamEncoder() = default;

// Drops the history but keeps the level and the window, so they need not be set again. The next
// call to code begins a new frame.
void SharedStreamEncoder::restart() {
  ZSTD_CCtx_reset(state_->cctx.get(), ZSTD_reset_session_only);
  state_->fresh = true;
  state_->spanned = 0;
}

// Called before a group of payloads that should share one frame, as code itself checks no limit.
// With a limit of 100 and 70 already coded, a span of 40 exceeds the remaining 30 and restarts.
// The min keeps the subtraction from wrapping once spanned has passed the limit. A fresh stream is
// left alone, since restarting it would gain nothing.
void SharedStreamEncoder::reserve(std::uint64_t span) {
  if (!state_->fresh && span > SHARED_STREAM_SPAN - std::min(state_->spanned, SHARED_STREAM_SPAN)) restart();
}

// Leaves head_room unset bytes in front of the output for the caller to fill, and counts them in
// the returned size. *fresh tells the caller that the decoder must restart before this payload.
std::unique_ptr<Data> SharedStreamEncoder::code(const void *p, std::size_t n, std::size_t head_room, bool *fresh) {
  State &s = *state_;
  // A flush adds at most a block header per block and the frame's header.
  const std::size_t bound = ZSTD_compressBound(n) + ZSTD_CStreamOutSize();
  auto out = data_create_empty(head_room + bound);
  // Nothing has reached the compressor yet, so the stream can carry on after this failure.
  if (!out) return nullptr;
  *fresh = s.fresh;
  ZSTD_inBuffer in{p, n, 0};
  ZSTD_outBuffer ob{out->bytes() + head_room, bound, 0};
  for (;;) {
    // A flush makes all the input so far decodable without ending the frame, so later payloads can
    // still refer back to it.
    const std::size_t r = ZSTD_compressStream2(s.cctx.get(), &ob, &in, ZSTD_e_flush);
    if (ZSTD_isError(r)) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(r));
      // The output is thrown away, so the decoder would lack bytes that later payloads refer to.
      // Only a new frame brings both sides back together.
      restart();
      return nullptr;
    }
    if (r == 0 && in.pos == in.size) break;
    if (ob.pos == ob.size) {
      log_message(LOG_LEVEL_ERROR, "Compression failed: %s", "output buffer too small");
      restart();
      return nullptr;
    }
  }
  s.fresh = false;
  // Counts uncompressed bytes, the same unit that reserve takes.
  s.spanned += n;
  out->size = head_room + ob.pos;
  return out;
}

struct SharedStreamDecoder::State {
  DCtxPtr dctx;
  // False until the first restart, and again after an error; decode refuses to run meanwhile.
  bool live = false;
};

std::unique_ptr<SharedStreamDecoder> SharedStreamDecoder::create() {
  std::unique_ptr<SharedStreamDecoder> d(new (std::nothrow) SharedStreamDecoder());
  if (d) d->state_.reset(new (std::nothrow) State());
  // Each step runs only if the one before succeeded, so a single check below covers all three
  // allocations.
  if (d && d->state_) d->state_->dctx.reset(ZSTD_createDCtx());
  if (!d || !d->state_ || !d->state_->dctx) {
    log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
    return nullptr;
  }
  // The same limit the encoder uses for its window. A frame that asks for more is refused, which
  // bounds the memory a peer can make this side allocate.
  const std::size_t r = ZSTD_DCtx_setParameter(d->state_->dctx.get(), ZSTD_d_windowLogMax, SHARED_WINDOW_LOG_MAX);
  if (ZSTD_isError(r)) {
    log_message(LOG_LEVEL_ERROR, "Failed to bound the decompression window: %s", ZSTD_getErrorName(r));
    return nullptr;
  }
  return d;
}

SharedStreamDecoder::~SharedStreamDecoder() = default;

void SharedStreamDecoder::restart() {
  // Only the session: the window bound stays.
  ZSTD_DCtx_reset(state_->dctx.get(), ZSTD_reset_session_only);
  state_->live = true;
}

// Lets the caller mark the stream as broken, for instance when a payload was lost before it
// reached decode. Only restart makes it usable again.
void SharedStreamDecoder::fail() { state_->live = false; }

bool SharedStreamDecoder::live() const { return state_->live; }

// Performs one decoding step. It moves *in_pos past the input taken and returns the bytes put into
// out, which may be 0, so callers have to loop. If out was filled, more output may be waiting even
// with all the input used.
long SharedStreamDecoder::decode(const std::uint8_t *in, std::size_t in_n, std::size_t *in_pos, std::uint8_t *out,
                                 std::size_t out_n) {
  State &s = *state_;
  if (!s.live) return -1;
  ZSTD_inBuffer ib{in, in_n, *in_pos};
  ZSTD_outBuffer ob{out, out_n, 0};
  const std::size_t r = ZSTD_decompressStream(s.dctx.get(), &ob, &ib);
  *in_pos = ib.pos;
  if (ZSTD_isError(r)) {
    log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", ZSTD_getErrorName(r));
    // Later payloads build on the history lost here, so they are refused until a new frame begins.
    s.live = false;
    return -1;
  }
  return static_cast<long>(ob.pos);
}

}  // namespace tarnwell
