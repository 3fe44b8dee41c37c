// Payloads read in pieces: the bytes of one length-prefixed buffer as they
// arrive on a connection, raw or as one zstd frame, so that no payload is
// ever held whole, whatever size its peer announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwell {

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
