// Payloads read in pieces: the bytes of one length-prefixed buffer as they
// arrive on a connection, raw or as one zstd frame, so that no payload is
// ever held whole, whatever size its peer announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwell {

class SharedStreamDecoder;

// Piece size of every streamed payload: a received file costs this much
// memory whatever its size.
inline constexpr std::size_t PAYLOAD_PIECE = 1u << 20;
// Largest zstd window accepted from a peer (the library's default limit, the
// largest a sender without long-distance mode produces, at level 22).
inline constexpr int PAYLOAD_WINDOW_LOG_MAX = 27;

// A bounded stream of bytes. Used by one thread at a time.
class PayloadSource {
 public:
  static constexpr std::uint64_t UNKNOWN = ~0ULL;
  virtual ~PayloadSource() = default;
  // Up to max bytes into buf: the count, 0 at the end, -1 on failure (logged).
  virtual long read(std::uint8_t *buf, std::size_t max) = 0;
  // Bytes still to come, or UNKNOWN when only the end will tell (a frame).
  virtual std::uint64_t remaining() const = 0;
  // Bytes still to come off the underlying connection or span: remaining()
  // for raw bytes, the rest of the frame for a decoder.
  virtual std::uint64_t encoded_remaining() const { return remaining(); }
  // Consumes whatever is left of the underlying bytes, so that the
  // connection stays in step; false when that fails.
  virtual bool drain() = 0;

  // Exactly n bytes. False on failure or an early end; *got (if given)
  // says how many arrived.
  bool read_exact(void *buf, std::size_t n, std::size_t *got = nullptr);

  // Moves the next n bytes straight into the file out_fd, where this source
  // can do that faster than through a buffer; *out_errno as for
  // receive_n_data_to_fd. 0 when it cannot (nothing read), 1 done, -1 failed.
  virtual int move_to_fd(int out_fd, std::uint64_t n, int *out_errno);
};

// The next n bytes of the connection fd, through the framing layer.
std::unique_ptr<PayloadSource> payload_from_connection(int fd, std::uint64_t n);
// A span the caller keeps alive.
std::unique_ptr<PayloadSource> payload_from_memory(const std::uint8_t *p, std::size_t n);
// The decoded contents of the one zstd frame at the start of raw. Bytes of
// raw after the frame are ignored (and drained); a raw end before the frame's
// end is a failure. Null (logged) when no decoder can be made.
std::unique_ptr<PayloadSource> payload_zstd(std::unique_ptr<PayloadSource> raw);

// A compressed payload under the shared-context extension opens with this
// 8-byte head: its decoded size in the low 62 bits, and two flags.
inline constexpr std::size_t SHARED_HEAD_SIZE = 8;
// The payload begins a new frame of the chunk's stream.
inline constexpr std::uint64_t SHARED_HEAD_FRESH = std::uint64_t{1} << 63;
// The payload is one zstd frame of its own, outside the stream (a file too
// large to be held in memory).
inline constexpr std::uint64_t SHARED_HEAD_OWN_FRAME = std::uint64_t{1} << 62;
inline constexpr std::uint64_t SHARED_HEAD_SIZE_MASK = SHARED_HEAD_OWN_FRAME - 1;

// The bytes raw holds of the chunk's stream, decoded through decoder (which
// outlives the source). Its end is raw's end; a raw end inside a coded
// block, or a malformed stream, is a failure and fails the decoder.
std::unique_ptr<PayloadSource> payload_shared_stream(std::unique_ptr<PayloadSource> raw, SharedStreamDecoder &decoder);
// Exactly size bytes of inner: fewer is an early end, and more a failure
// ("decodes past its declared size") met on the read that reaches size, so
// that no file is committed from it.
std::unique_ptr<PayloadSource> payload_exact(std::unique_ptr<PayloadSource> inner, std::uint64_t size);

// Where streamed bytes go. A sink that fails is given no more bytes.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  virtual bool write(const std::uint8_t *p, std::size_t n) = 0;
  // The file behind the sink, for PayloadSource::move_to_fd, or -1.
  virtual int file_descriptor() const { return -1; }
  // Records a write error met while bytes were moved into the descriptor.
  virtual void moved_write_failed(int) {}
};

// Outcome of copying a source into a sink. A source that fails leaves the
// connection out of step; a sink that fails does not, since the rest of the
// source is still read and dropped.
struct PayloadCopy {
  bool source_ok = true;
  bool sink_ok = true;
  std::uint64_t copied = 0;  // bytes the source delivered
};

// Copies n bytes (or all, with PayloadSource::UNKNOWN) from source to sink in
// pieces, or moves them past user memory where both allow it; an early end
// of the source is a source failure when n was given.
PayloadCopy payload_copy(PayloadSource &source, PayloadSink *sink, std::uint64_t n = PayloadSource::UNKNOWN);

}  // namespace tarnwell
