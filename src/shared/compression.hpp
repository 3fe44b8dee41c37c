// zstd payloads: one frame per buffer, or one stream shared by the
// payloads of a chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "data.hpp"

namespace tarnwell {

// True for paths whose text from the last '.' is an already-compressed type.
bool compression_should_skip(std::string_view path);

// One zstd frame of in at level; null (logged) on failure. in is unchanged.
std::unique_ptr<Data> data_compress(const Data &in, int compression_level);
std::unique_ptr<Data> data_compress_bytes(const void *p, std::size_t n, int compression_level);
// One frame whose window spans the input (up to 2^WIDE_WINDOW_LOG_MAX),
// with long matching, so that copies far apart in it still match: for a
// receiver that takes the shared context. Such a receiver holds the whole
// input anyway, so the window costs it nothing more.
std::unique_ptr<Data> data_compress_wide(const Data &in, int compression_level);
inline constexpr int WIDE_WINDOW_LOG_MAX = 27;

// Decodes the first frame of in. A frame that ends early, or that is not a
// frame, fails with an error line; it never loops.
std::unique_ptr<Data> data_decompress(const Data &in);
std::unique_ptr<Data> data_decompress_bytes(const void *p, std::size_t n);

// The window of a stream shared by a chunk's payloads, and the most its
// receiver accepts: what a client can make a server hold for a connection.
// A smaller one (16 MiB) loses the copies that documentation trees repeat
// further apart; a larger one costs every server child its size.
inline constexpr int SHARED_WINDOW_LOG_MAX = 25;

// The zstd level a stream takes for the level asked for. Matches across
// files are worth more than the deeper search within one that the higher
// levels buy, and cost far less time: the default level (5) codes the
// stream at 1, and the top levels still search deep.
int shared_stream_level(int compression_level);

// A frame of raw (stored) blocks: what any decoder reads as the bytes
// themselves, for data that does not shrink. It costs a copy, not a
// compression, and its size is known before its first byte is made.
inline constexpr std::size_t RAW_BLOCK_MAX = 128u << 10;
inline constexpr std::size_t RAW_FRAME_HEADER_SIZE = 14;
inline constexpr std::size_t RAW_BLOCK_HEADER_SIZE = 3;
std::uint64_t raw_frame_size(std::uint64_t content_size);
// The frame header for content_size bytes, into out[RAW_FRAME_HEADER_SIZE].
void raw_frame_header(std::uint64_t content_size, std::uint8_t *out);
// The header of one raw block of n (at most RAW_BLOCK_MAX) bytes.
void raw_block_header(std::size_t n, bool last, std::uint8_t *out);

// Whether compressing data like sample at level saves enough to be worth
// its CPU: a sample that shrinks by less than a few percent says no.
bool compression_pays(const void *sample, std::size_t n, int compression_level);

// Streaming compressor for payloads too large to hold in memory: one zstd
// frame written to an unlinked temporary file, then sent as one framed buffer
// (8-byte length, then the frame) read back in pieces. Memory stays bounded.
class CompressedSpool {
 public:
  // With the input's size known up front the frame declares it, so the
  // receiver allocates once instead of growing by doubling. Not parallel,
  // it compresses on the caller's thread alone, without the workers' buffers.
  // wide: a window that spans the input, as data_compress_wide's.
  static std::unique_ptr<CompressedSpool> create(int compression_level, std::uint64_t input_size = UNKNOWN_SIZE,
                                                 bool parallel = true, bool wide = false);  // null on failure
  static constexpr std::uint64_t UNKNOWN_SIZE = ~0ULL;
  ~CompressedSpool();
  CompressedSpool(const CompressedSpool &) = delete;
  CompressedSpool &operator=(const CompressedSpool &) = delete;
  bool write(const void *p, std::size_t n);  // feeds input
  bool finish();                             // ends the frame
  std::uint64_t size() const;                // frame bytes, after finish()
  bool send(int fd);                         // send_data form of the frame, after finish()
  bool send_frame(int fd);                   // the frame alone, after finish()

 private:
  CompressedSpool() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// The contents a shared stream spans before it begins anew: its chunk, the
// unit of independence, made of whole chunks of the sender's files. Memory
// is one window on each side, however long the span: a restart each window
// would lose the copies that lie across it.
inline constexpr std::uint64_t SHARED_STREAM_SPAN = std::uint64_t{1} << 28;
static_assert(SHARED_STREAM_SPAN >= std::uint64_t{1} << SHARED_WINDOW_LOG_MAX);

// In-memory contents from this size on go as frames of their own, which
// worker threads compress, rather than through the stream, which one does.
inline constexpr std::uint64_t SHARED_OWN_FRAME_MIN = 8u << 20;

// Payloads coded as one zstd stream. Each payload ends on a flush, so that
// it decodes whole as it arrives, while later payloads still match against
// earlier ones. restart() drops the context: the next payload begins a new
// frame, as the first of a stream's chunk does.
class SharedStreamEncoder {
 public:
  static std::unique_ptr<SharedStreamEncoder> create(int compression_level);  // null (logged) on failure
  ~SharedStreamEncoder();
  SharedStreamEncoder(const SharedStreamEncoder &) = delete;
  SharedStreamEncoder &operator=(const SharedStreamEncoder &) = delete;
  void restart();
  // Restarts unless span more bytes still fit in the stream's chunk.
  void reserve(std::uint64_t span);
  // The coded bytes of n bytes at p, after head_room bytes left for the
  // caller; *fresh says whether they begin a new frame. Null (logged) on
  // failure, after which the stream restarts.
  std::unique_ptr<Data> code(const void *p, std::size_t n, std::size_t head_room, bool *fresh);

 private:
  SharedStreamEncoder() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// The receiving side: one per connection, live from a payload that begins a
// new frame until a failure.
class SharedStreamDecoder {
 public:
  static std::unique_ptr<SharedStreamDecoder> create();  // null (logged) on failure
  ~SharedStreamDecoder();
  SharedStreamDecoder(const SharedStreamDecoder &) = delete;
  SharedStreamDecoder &operator=(const SharedStreamDecoder &) = delete;
  void restart();  // a new frame begins with the next bytes
  void fail();     // the context is lost until the next restart
  bool live() const;
  // Decodes from in[*in_pos, in_n) into out[0, out_n): the bytes made, or
  // -1 (logged) on a malformed stream, which also fails the decoder.
  long decode(const std::uint8_t *in, std::size_t in_n, std::size_t *in_pos, std::uint8_t *out, std::size_t out_n);

 private:
  SharedStreamDecoder() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell
