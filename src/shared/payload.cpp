/*
 * Serves a payload as a stack of byte sources and copies it to a sink one piece at a time. A
 * decoding source owns or borrows what it needs, pulls encoded bytes from the source beneath into
 * its own buffer, and decodes when its reader asks, so the outermost read drives the whole stack.
 * After reading, drain() on the outermost source passes down and uses up the raw bytes, leaving
 * the connection at the next message. payload_copy tries a direct move into the file, then a relay
 * with a writing thread, then a plain loop.
 */
#include "payload.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "compression.hpp"
#include "data.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "relay.hpp"

namespace tarnwell {

// read may return fewer bytes than asked, as a decoder does when its block runs out, so the loop
// keeps asking. With n of 0 it succeeds without touching the source.
bool PayloadSource::read_exact(void *buf, std::size_t n, std::size_t *got) {
  auto *p = static_cast<std::uint8_t *>(buf);
  std::size_t have = 0;
  bool ok = true;
  while (have < n) {
    long r = read(p + have, n - have);
    if (r <= 0) {
      ok = false;
      break;
    }
    have += static_cast<std::size_t>(r);
  }
  if (got) *got = have;
  return ok;
}

// Zero tells payload_copy that nothing was consumed, so it can start over with a buffer.
int PayloadSource::move_to_fd(int, std::uint64_t, int *) { return 0; }

namespace {

// Below this a payload is not worth a pipe of its own.
constexpr std::uint64_t MOVE_MIN = 256u << 10;
// Payloads of at least this many bytes on the wire are written on a thread
// of their own while the next piece arrives.
constexpr std::uint64_t RELAY_MIN = 4 * PAYLOAD_PIECE;
// Pieces up to this size are allocated for the copy they serve.
constexpr std::size_t SMALL_PIECE = 64u << 10;

// left_ is the border between this payload and the next message. It drops only after a whole read
// or move has succeeded.
class ConnectionSource final : public PayloadSource {
 public:
  ConnectionSource(int fd, std::uint64_t n) : fd_(fd), left_(n) {}
  long read(std::uint8_t *buf, std::size_t max) override {
    if (left_ == 0 || max == 0) return 0;
    // The minimum is taken in 64 bits, so a large left_ is not cut short before the comparison;
    // the result never exceeds max.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, max));
    if (!receive_n_data(fd_, buf, n)) {
      failed_ = true;
      return -1;
    }
    left_ -= n;
    return static_cast<long>(n);
  }
  std::uint64_t remaining() const override { return left_; }
  int move_to_fd(int out_fd, std::uint64_t n, int *out_errno) override {
    // Moving more than left_ would eat into the next message. Declining sends the caller to the
    // buffered path, where the shortage shows up as an early end.
    if (n > left_) return 0;
    int r = receive_n_data_to_fd(fd_, n, out_fd, out_errno);
    if (r < 0) failed_ = true;
    if (r > 0) left_ -= n;
    return r;
  }
  bool drain() override {
    // After a failed receive the position in the connection is unknown, so skipping left_ more
    // bytes could not bring it back in step.
    if (failed_) return false;
    std::uint8_t scratch[65536];
    while (left_ > 0)
      if (read(scratch, sizeof scratch) <= 0) return false;
    return true;
  }

 private:
  int fd_;
  std::uint64_t left_;
  bool failed_ = false;
};

class MemorySource final : public PayloadSource {
 public:
  MemorySource(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
  long read(std::uint8_t *buf, std::size_t max) override {
    std::size_t n = std::min(max, n_ - pos_);
    // An empty span may come with a null pointer, which memcpy must not be given.
    if (n > 0) std::memcpy(buf, p_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  std::uint64_t remaining() const override { return n_ - pos_; }
  bool drain() override {
    pos_ = n_;
    return true;
  }

 private:
  const std::uint8_t *p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Small records come one after another: a thread keeps the last decoder it
// used, since making one costs more than decoding a small frame.
thread_local ZSTD_DCtx *spare_dctx = nullptr;
struct SpareDCtxFree {
  ~SpareDCtxFree() { ZSTD_freeDCtx(spare_dctx); }
};
// DCtxFree names this object so that its destructor is set up on each thread that keeps a spare.
thread_local SpareDCtxFree spare_dctx_owner;

// Retires a decoder into the thread's spare slot if that is empty, and frees it otherwise, so a
// thread keeps at most one.
struct DCtxFree {
  void operator()(ZSTD_DCtx *c) const {
    (void)&spare_dctx_owner;  // frees the spare when the thread ends
    // A session-only reset drops a half-decoded frame but keeps the parameters, so the window
    // limit set in take_dctx still holds on reuse.
    if (!spare_dctx && !ZSTD_isError(ZSTD_DCtx_reset(c, ZSTD_reset_session_only))) {
      spare_dctx = c;
      return;
    }
    ZSTD_freeDCtx(c);
  }
};

// A decoder with the window limit set: the spare, or a new one.
ZSTD_DCtx *take_dctx() {
  if (ZSTD_DCtx *c = spare_dctx) {
    // Emptying the slot gives the caller sole use: a second source made meanwhile on this thread
    // gets a decoder of its own.
    spare_dctx = nullptr;
    return c;
  }
  ZSTD_DCtx *c = ZSTD_createDCtx();
  if (!c) return nullptr;
  // The window is the decoder's only memory that a frame header chooses.
  const std::size_t rc = ZSTD_DCtx_setParameter(c, ZSTD_d_windowLogMax, PAYLOAD_WINDOW_LOG_MAX);
  // Freed directly and not through DCtxFree, which could keep a decoder without the limit as the
  // spare.
  if (ZSTD_isError(rc)) {
    log_message(LOG_LEVEL_ERROR, "Failed to limit the decompression window: %s", ZSTD_getErrorName(rc));
    ZSTD_freeDCtx(c);
    return nullptr;
  }
  return c;
}

// The bytes of in_ from in_pos_ up to in_len_ have been fetched from raw_ but not yet decoded.
// done_ and failed_ are final: later reads return 0 or -1 without calling the decoder.
class ZstdSource final : public PayloadSource {
 public:
  ZstdSource(std::unique_ptr<PayloadSource> raw, std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx, Bytes in,
             std::size_t in_cap)
      : raw_(std::move(raw)), dctx_(std::move(dctx)), in_(std::move(in)), in_cap_(in_cap) {}

  long read(std::uint8_t *buf, std::size_t max) override {
    if (failed_) return -1;
    if (done_ || max == 0) return 0;
    for (;;) {
      if (in_pos_ == in_len_) {
        long r = raw_->read(in_.get(), in_cap_);
        // A negative result was already logged by the source below, so no second reason is given.
        if (r < 0) return fail(nullptr);
        if (r == 0) return fail("frame ends before its end mark");
        in_pos_ = 0;
        in_len_ = static_cast<std::size_t>(r);
      }
      ZSTD_inBuffer in{in_.get(), in_len_, in_pos_};
      ZSTD_outBuffer out{buf, max, 0};
      std::size_t r = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(r)) return fail(ZSTD_getErrorName(r));
      const bool moved = in.pos != in_pos_ || out.pos > 0;
      in_pos_ = in.pos;
      // Zero from the decoder means the frame is complete and all its output handed over.
      if (r == 0) done_ = true;
      // Input can be consumed without giving output, as with a frame header. Returning 0 then
      // would look like the end, so the loop goes on until there are bytes or the frame is done.
      if (out.pos > 0 || done_) return static_cast<long>(out.pos);
      // With input left and room for output, no progress would spin.
      if (!moved && in_pos_ < in_len_) return fail("decoder made no progress");
    }
  }
  std::uint64_t remaining() const override { return done_ ? 0 : UNKNOWN; }
  std::uint64_t encoded_remaining() const override {
    // Fetched but undecoded bytes count too, or the figure would drop by a whole buffer at each
    // refill.
    return done_ ? 0 : raw_->encoded_remaining() + (in_len_ - in_pos_);
  }
  bool drain() override {
    if (failed_) return false;
    // The rest of the frame is read (and dropped) so that its end is checked.
    if (!done_) {
      Bytes scratch = bytes_alloc(PAYLOAD_PIECE);
      if (!scratch) return false;
      for (;;) {
        long r = read(scratch.get(), PAYLOAD_PIECE);
        if (r < 0) return false;
        if (r == 0) break;
      }
    }
    // What follows the frame in raw_ is dropped here.
    return raw_->drain();
  }

 private:
  long fail(const char *why) {
    if (why) log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", why);
    failed_ = true;
    return -1;
  }

  std::unique_ptr<PayloadSource> raw_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Bytes in_;
  std::size_t in_cap_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// The chunk's stream, one payload's worth of its bytes.
class SharedSource final : public PayloadSource {
 public:
  // raw must be able to count down to 0 in remaining(): one that answers UNKNOWN would be read
  // past its end and fail as ending early.
  SharedSource(std::unique_ptr<PayloadSource> raw, SharedStreamDecoder &decoder, Bytes in, std::size_t in_cap)
      : raw_(std::move(raw)), decoder_(decoder), in_(std::move(in)), in_cap_(in_cap) {}
  long read(std::uint8_t *buf, std::size_t max) override {
    if (failed_) return -1;
    if (max == 0) return 0;
    for (;;) {
      if (in_pos_ == in_len_ && raw_->remaining() > 0) {
        const long r = raw_->read(in_.get(), in_cap_);
        if (r <= 0) return fail(r == 0 ? "the payload ends early" : nullptr);
        in_pos_ = 0;
        in_len_ = static_cast<std::size_t>(r);
      }
      const std::size_t before = in_pos_;
      // decode is called even when no input is left, so the end is reported only after a call that
      // makes nothing with the buffer and raw_ both used up.
      const long made = decoder_.decode(in_.get(), in_len_, &in_pos_, buf, max);
      if (made < 0) return fail(nullptr);
      if (made > 0) return made;
      if (in_pos_ == in_len_ && raw_->remaining() == 0) return 0;
      // With input left and room for output, no progress would spin.
      if (in_pos_ == before && in_pos_ < in_len_) return fail("decoder made no progress");
    }
  }
  std::uint64_t remaining() const override { return UNKNOWN; }
  std::uint64_t encoded_remaining() const override { return raw_->encoded_remaining() + (in_len_ - in_pos_); }
  bool drain() override {
    if (failed_) return false;
    // Bytes left unread leave the stream's context behind the sender's.
    if (in_pos_ < in_len_ || raw_->remaining() > 0) decoder_.fail();
    // raw_ is drained even when the decoder has just been failed, because the connection must stay
    // in step either way.
    return raw_->drain();
  }

 private:
  long fail(const char *why) {
    if (why) log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", why);
    // Later payloads continue the same stream, so the failure has to reach the shared decoder and
    // not just this source.
    decoder_.fail();
    failed_ = true;
    return -1;
  }

  std::unique_ptr<PayloadSource> raw_;
  SharedStreamDecoder &decoder_;
  Bytes in_;
  std::size_t in_cap_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool failed_ = false;
};

// Holds inner to size_ bytes. With a size of 10, an inner of 12 and reads of 4, the calls return 4
// and 4; the third asks for 2, reaches 10, finds one more byte and returns -1.
class ExactSource final : public PayloadSource {
 public:
  ExactSource(std::unique_ptr<PayloadSource> inner, std::uint64_t size) : inner_(std::move(inner)), size_(size) {}
  long read(std::uint8_t *buf, std::size_t max) override {
    if (failed_) return -1;
    // A size of 0 comes straight here on the first read, so even an empty payload is checked for
    // extra bytes.
    if (got_ == size_) return past_end() ? -1 : 0;
    const long r = inner_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - got_)));
    if (r < 0) failed_ = true;
    // An early end passes through as 0 with remaining() still above 0; read_exact and a
    // payload_copy with a count turn that into a failure.
    if (r <= 0) return r;
    got_ += static_cast<std::uint64_t>(r);
    if (got_ == size_ && past_end()) return -1;
    return r;
  }
  std::uint64_t remaining() const override { return size_ - got_; }
  std::uint64_t encoded_remaining() const override { return inner_->encoded_remaining(); }
  bool drain() override {
    if (failed_) return false;
    // With all bytes delivered the end check must hold as well. A source given up midway is just
    // drained, without judging its size.
    if (got_ == size_) return !past_end() && inner_->drain();
    return inner_->drain();
  }

 private:
  // Whether inner gives anything past size (logged); checked once.
  bool past_end() {
    // The check consumes a byte of inner, so its answer is remembered and not asked for twice.
    if (checked_) return failed_;
    checked_ = true;
    std::uint8_t extra;
    const long r = inner_->read(&extra, 1);
    if (r > 0)
      log_message(LOG_LEVEL_ERROR, "Invalid payload: it decodes past its declared size of %llu bytes",
                  static_cast<unsigned long long>(size_));
    // An extra byte and a read error both fail; only a clean end passes.
    failed_ = r != 0;
    return failed_;
  }

  std::unique_ptr<PayloadSource> inner_;
  std::uint64_t size_;
  std::uint64_t got_ = 0;
  bool checked_ = false;
  bool failed_ = false;
};

// Turns a failed allocation into a logged null. The arguments are not moved from in that case, so
// the calling function still owns and releases them.
template <typename T, typename... Args>
std::unique_ptr<PayloadSource> make_source(Args &&...args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate a payload reader");
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<PayloadSource> payload_from_connection(int fd, std::uint64_t n) {
  return make_source<ConnectionSource>(fd, n);
}

std::unique_ptr<PayloadSource> payload_from_memory(const std::uint8_t *p, std::size_t n) {
  return make_source<MemorySource>(p, n);
}

std::unique_ptr<PayloadSource> payload_zstd(std::unique_ptr<PayloadSource> raw) {
  // Null passes through, so sources can be nested in one expression and checked once at the end.
  if (!raw) return nullptr;
  // Owned from here on, so the early return below hands the decoder back for reuse.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(take_dctx());
  if (!dctx) {
    log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
    return nullptr;
  }
  const std::size_t in_cap = ZSTD_DStreamInSize();
  Bytes in = bytes_alloc(in_cap);
  if (!in) {
    log_message(LOG_LEVEL_ERROR, "Failed to allocate decompression buffer");
    return nullptr;
  }
  return make_source<ZstdSource>(std::move(raw), std::move(dctx), std::move(in), in_cap);
}

std::unique_ptr<PayloadSource> payload_shared_stream(std::unique_ptr<PayloadSource> raw, SharedStreamDecoder &decoder) {
  if (!raw) return nullptr;
  const std::size_t in_cap = ZSTD_DStreamInSize();
  Bytes in = bytes_alloc(in_cap);
  if (!in) {
    log_message(LOG_LEVEL_ERROR, "Failed to allocate decompression buffer");
    return nullptr;
  }
  return make_source<SharedSource>(std::move(raw), decoder, std::move(in), in_cap);
}

std::unique_ptr<PayloadSource> payload_exact(std::unique_ptr<PayloadSource> inner, std::uint64_t size) {
  if (!inner) return nullptr;
  return make_source<ExactSource>(std::move(inner), size);
}

PayloadCopy payload_copy(PayloadSource &source, PayloadSink *sink, std::uint64_t n) {
  PayloadCopy result;
  if (n == 0) return result;
  // The move needs an exact count. UNKNOWN is the largest 64-bit value and would pass the size
  // test, so it is ruled out by name.
  if (sink && n != PayloadSource::UNKNOWN && n >= MOVE_MIN && sink->file_descriptor() >= 0) {
    int err = 0;
    int r = source.move_to_fd(sink->file_descriptor(), n, &err);
    if (r != 0) {
      result.source_ok = r > 0;
      result.copied = r > 0 ? n : 0;
      // A write error is reported apart from r: the source may have delivered all n bytes although
      // the file did not take them.
      if (err != 0) {
        result.sink_ok = false;
        sink->moved_write_failed(err);
      }
      return result;
    }
  }
  const bool bounded = n != PayloadSource::UNKNOWN;
  // The relay and the plain loop both pull through this, so copied and source_ok are kept in one
  // place.
  auto next_piece = [&source, &result, bounded, n](std::uint8_t *buf, std::size_t cap) -> long {
    if (bounded && result.copied == n) return 0;
    const std::size_t want = bounded ? static_cast<std::size_t>(std::min<std::uint64_t>(cap, n - result.copied)) : cap;
    long r = source.read(buf, want);
    if (r < 0 || (r == 0 && bounded)) {
      result.source_ok = false;
      return -1;
    }
    result.copied += static_cast<std::uint64_t>(r);
    return r;
  };
  // Both sizes must reach 4 MiB. UNKNOWN passes the first test, leaving the encoded size to
  // decide: 100 MiB that arrive as 1 MiB stay with the plain loop.
  if (sink && n >= RELAY_MIN && source.encoded_remaining() >= RELAY_MIN) {
    // The file is written on a thread of its own while the next piece is
    // received; a sink that fails drops the rest, as below.
    RelayOptions options;
    options.piece = PAYLOAD_PIECE;
    // The source must be read to its end even after a failed write.
    options.stop_on_consumer_failure = false;
    const RelayConsume consume = [sink](const std::uint8_t *p, std::size_t k) { return sink->write(p, k); };
    // An empty result means the relay did not run, and the plain loop takes over.
    if (auto r = relay_pieces(next_piece, consume, options)) {
      result.sink_ok = r->consumed_ok;
      return result;
    }
  }
  // A raw file of 10,000 bytes gets a buffer of 10,000; where neither size is known, the cap is a
  // whole piece.
  const std::size_t cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(PAYLOAD_PIECE, std::min(n, source.remaining())));
  // A decoder's output has no size to go by, and a buffer of a whole piece
  // per small file costs a mapping of its own: each thread keeps one.
  thread_local Bytes kept;
  // Guards against a sink whose write starts another copy on this thread: that one must not
  // overwrite the piece still being written.
  thread_local bool kept_in_use = false;
  Bytes own;
  std::uint8_t *piece = nullptr;
  const bool use_kept = cap > SMALL_PIECE && !kept_in_use;
  if (use_kept) {
    // Allocated at full piece size even if cap is smaller, since later copies on this thread may
    // need all of it.
    if (!kept) kept = bytes_alloc(PAYLOAD_PIECE);
    piece = kept.get();
  } else {
    // At least one byte is requested, so that null can only mean a failed allocation.
    own = bytes_alloc(cap == 0 ? 1 : cap);
    piece = own.get();
  }
  if (!piece) {
    log_message(LOG_LEVEL_ERROR, "Failed to allocate a payload buffer");
    result.source_ok = false;
    return result;
  }
  // Clears the flag on every way out, an exception from write included. It holds null when the
  // copy uses its own buffer, so a nested copy does not release the outer one's.
  struct InUse {
    bool *flag;
    ~InUse() {
      if (flag) *flag = false;
    }
  } in_use{use_kept ? &kept_in_use : nullptr};
  if (use_kept) kept_in_use = true;
  for (;;) {
    const long r = next_piece(piece, cap);
    if (r <= 0) break;
    // After a failed write the loop keeps reading and drops the pieces. A null sink discards
    // everything in the same way.
    if (result.sink_ok && sink && !sink->write(piece, static_cast<std::size_t>(r))) result.sink_ok = false;
  }
  return result;
}

}  // namespace tarnwell
