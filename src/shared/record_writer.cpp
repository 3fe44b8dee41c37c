#include "record_writer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "compression.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "relay.hpp"
#include "store.hpp"

namespace tarnwell {

namespace {

// Pieces of contents read from disk while a large file streams.
constexpr std::size_t READ_PIECE = PAYLOAD_PIECE;
// A kernel copy longer than this is watched for the file's removal: a
// shorter one is over before a watch would see anything.
constexpr std::uint64_t WATCH_MIN = PAYLOAD_PIECE;
// Bytes of a large file compressed on trial before the whole is.
constexpr std::size_t COMPRESSION_SAMPLE = 1u << 20;
// Files at least this large are read on a thread of their own.
constexpr std::uint64_t RELAY_MIN = 4 * PAYLOAD_PIECE;
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(2);

// Hands size bytes of the open file to sink in pieces, from its current
// position. A removal between pieces ends it like an early end does: the
// name no longer holds what is being sent.
template <class Sink>
bool for_each_piece(int in, std::uint64_t size, Sink &&sink, std::string *cause) {
  if (size == 0) return true;
  std::uint64_t got = 0;
  auto next_piece = [in, size, &got, cause](std::uint8_t *buf, std::size_t cap) -> long {
    if (got == size) return 0;
    if (file_removed(in)) {
      *cause = FILE_REMOVED;
      return -1;
    }
    const std::size_t want = size - got < cap ? static_cast<std::size_t>(size - got) : cap;
    if (!file_read_full(in, buf, want, &got, size, cause)) return -1;
    // The last piece is held back from a file that grew, so the record is cut.
    if (got == size && file_grew(in, size, cause)) return -1;
    return static_cast<long>(want);
  };
  if (size >= RELAY_MIN) {
    // The next piece is read while this one is sent or compressed.
    RelayOptions options;
    options.piece = READ_PIECE;
    options.producer_on_worker = true;
    const RelayConsume consume = [&sink](const std::uint8_t *p, std::size_t n) { return sink(p, n); };
    if (auto r = relay_pieces(next_piece, consume, options)) return r->produced_ok && r->consumed_ok;
  }
  const std::size_t cap = size < READ_PIECE ? static_cast<std::size_t>(size) : READ_PIECE;
  Bytes buf = bytes_alloc(cap);
  if (!buf) {
    *cause = errno_text(ENOMEM);
    return false;
  }
  for (;;) {
    const long n = next_piece(buf.get(), cap);
    if (n <= 0) return n == 0;
    if (!sink(buf.get(), static_cast<std::size_t>(n))) return false;
  }
}

// Watches a file the kernel is copying into a connection. sendfile keeps
// reading an open file whose name is gone, so a removal is seen here and
// the connection shut down, which ends the copy at once.
class RemovalWatch {
 public:
  RemovalWatch(int in, int connection) : in_(in), connection_(connection), thread_([this] { run(); }) {}
  ~RemovalWatch() { finish(); }
  RemovalWatch(const RemovalWatch &) = delete;
  RemovalWatch &operator=(const RemovalWatch &) = delete;

  // Stops watching; true when the file was removed and the connection shut.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return removed_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, WATCH_INTERVAL, [this] { return stop_; })) {
      if (file_removed(in_)) {
        removed_ = true;
        ::shutdown(connection_, SHUT_RDWR);
        return;
      }
    }
  }

  int in_;
  int connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool removed_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

// The contents of the open file handed to to_wire in pieces, from its
// start. A failed connection (connection_ok false) is Failed; the file's own
// failure cuts the record, reported.
template <class ToWire>
RecordResult send_in_pieces(int in, std::uint64_t size, std::string_view path, ToWire &&to_wire,
                            const bool &connection_ok) {
  std::string cause;
  if (::lseek(in, 0, SEEK_SET) != 0) {
    cause = errno_text(errno);
  } else if (for_each_piece(in, size, to_wire, &cause)) {
    return RecordResult::Sent;
  }
  if (!connection_ok) return RecordResult::Failed;
  file_report_cut(path, cause);
  return RecordResult::Cut;
}

// What a kernel copy that failed with err after copied of size bytes means:
// errno 0 is the file's early end; an error may be the file's or the
// connection's, and a file shorter than announced tells them apart.
RecordResult kernel_copy_failed(int in, std::uint64_t size, int err, std::uint64_t copied, std::string_view path) {
  struct stat st;
  if (err == 0 || (::fstat(in, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size)) {
    file_report_cut(path, file_ended_early(copied, size));
    return RecordResult::Cut;
  }
  return RecordResult::Failed;
}

// The contents of an open file into the connection, by the kernel where
// the connection allows it.
RecordResult send_from_disk(int fd, int in, std::uint64_t size, std::string_view path) {
  if (file_removed(in)) {
    file_report_cut(path, FILE_REMOVED);
    return RecordResult::Cut;
  }
  if (!connection_kernel_copy_allowed(fd)) {
    bool connection_ok = true;
    auto to_wire = [fd, &connection_ok](const std::uint8_t *p, std::size_t n) {
      return connection_ok = send_n_data(fd, p, n);
    };
    return send_in_pieces(in, size, path, to_wire, connection_ok);
  }
  std::optional<RemovalWatch> watch;
  if (size > WATCH_MIN) watch.emplace(in, fd);
  // The last byte waits until the file is known not to have grown: a
  // record that ends holds the file as it was announced.
  const std::uint64_t head = size > 0 ? size - 1 : 0;
  std::uint64_t copied = 0;
  bool ok = send_file_contents(fd, in, head, &copied);
  int err = errno;
  std::string grew;
  const bool longer = ok && size > 0 && file_grew(in, size, &grew);
  if (ok && size > 0 && !longer) {
    std::uint64_t last = 0;
    ok = send_file_range(fd, in, head, 1, &last);
    err = errno;
    copied = head + last;
  }
  if (watch && watch->finish()) {
    file_report_cut(path, FILE_REMOVED);
    return RecordResult::Cut;
  }
  if (longer) {
    file_report_cut(path, grew);
    return RecordResult::Cut;
  }
  return ok ? RecordResult::Sent : kernel_copy_failed(in, size, err, copied, path);
}

// A raw frame around the open file's contents: its header, then each
// block's three-byte header before the block, read in pieces. An early end
// or a removal cuts the record as it would a plain one.
RecordResult send_raw_frame(int fd, int in, std::uint64_t size, std::string_view path) {
  std::uint8_t head[RAW_FRAME_HEADER_SIZE];
  raw_frame_header(size, head);
  if (!send_n_data(fd, head, sizeof head)) return RecordResult::Failed;
  std::uint8_t block_head[RAW_BLOCK_HEADER_SIZE];
  if (size == 0) {
    raw_block_header(0, true, block_head);
    return send_n_data(fd, block_head, sizeof block_head) ? RecordResult::Sent : RecordResult::Failed;
  }
  if (connection_kernel_copy_allowed(fd)) {
    // Each block by the kernel, behind its header from the gather buffer.
    for (std::uint64_t at = 0; at < size;) {
      if (file_removed(in)) {
        file_report_cut(path, FILE_REMOVED);
        return RecordResult::Cut;
      }
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, RAW_BLOCK_MAX));
      if (std::string grew; at + k == size && file_grew(in, size, &grew)) {
        file_report_cut(path, grew);
        return RecordResult::Cut;
      }
      raw_block_header(k, at + k == size, block_head);
      if (!send_n_data(fd, block_head, sizeof block_head)) return RecordResult::Failed;
      std::uint64_t copied = 0;
      if (!send_file_range(fd, in, at, k, &copied)) return kernel_copy_failed(in, size, errno, at + copied, path);
      at += k;
    }
    return RecordResult::Sent;
  }
  bool connection_ok = true;
  std::uint64_t sent = 0;
  auto to_wire = [&](const std::uint8_t *p, std::size_t n) {
    while (n > 0 && connection_ok) {
      const std::size_t k = n < RAW_BLOCK_MAX ? n : RAW_BLOCK_MAX;
      sent += k;
      raw_block_header(k, sent == size, block_head);
      connection_ok = send_n_data(fd, block_head, sizeof block_head) && send_n_data(fd, p, k);
      p += k;
      n -= k;
    }
    return connection_ok;
  };
  return send_in_pieces(in, size, path, to_wire, connection_ok);
}

}  // namespace

std::optional<RecordPayload> RecordPayload::memory(const File &file, int level, std::string *cause) {
  RecordPayload p;
  p.source_ = Source::Memory;
  p.bytes_ = file.data->bytes();
  p.size_ = file.data->size;
  if (file.contents != Contents::InMemory || (!p.bytes_ && p.size_ > 0)) {
    *cause = "its contents are not in memory";
    return std::nullopt;
  }
  if (level > 0 && !compression_should_skip(file.path)) {
    std::shared_ptr<const Data> compressed =
        file.compressed && file.compressed_level == level ? file.compressed : data_compress(*file.data, level);
    if (!compressed) {
      *cause = "compression failed";
      return std::nullopt;
    }
    p.bytes_ = compressed->bytes();
    p.size_ = compressed->size;
    p.compressed_ = std::move(compressed);
  }
  return p;
}

std::optional<RecordPayload> RecordPayload::shared(const File &file, SharedStreamEncoder &stream, int level,
                                                   std::string *cause) {
  if (file.contents != Contents::InMemory || (!file.data->bytes() && file.data->size > 0)) {
    *cause = "its contents are not in memory";
    return std::nullopt;
  }
  if (file.data->size >= SHARED_OWN_FRAME_MIN && !compression_should_skip(file.path)) {
    std::optional<RecordPayload> own = memory(file, level, cause);
    if (!own) return own;
    return std::move(*own).with_own_frame_head(file.data->size);
  }
  bool fresh = false;
  std::unique_ptr<Data> coded = stream.code(file.data->bytes(), file.data->size, SHARED_HEAD_SIZE, &fresh);
  if (!coded) {
    *cause = "compression failed";
    return std::nullopt;
  }
  // The head sits in the room left before the coded bytes.
  ByteWriter w(coded->bytes(), SHARED_HEAD_SIZE);
  w.u64((file.data->size & SHARED_HEAD_SIZE_MASK) | (fresh ? SHARED_HEAD_FRESH : 0));
  RecordPayload p;
  p.source_ = Source::Memory;
  p.bytes_ = coded->bytes();
  p.size_ = coded->size;
  p.compressed_ = std::move(coded);
  return p;
}

RecordPayload RecordPayload::with_own_frame_head(std::uint64_t content_size) && {
  headed_ = true;
  shared_head_ = (content_size & SHARED_HEAD_SIZE_MASK) | SHARED_HEAD_OWN_FRAME;
  return std::move(*this);
}

RecordPayload RecordPayload::disk(int in, std::uint64_t size) {
  RecordPayload p;
  p.source_ = Source::Disk;
  p.in_ = in;
  p.size_ = size;
  return p;
}

std::optional<RecordPayload> RecordPayload::spooled(int in, std::uint64_t size, int level, std::string *cause) {
  std::shared_ptr<CompressedSpool> spool = CompressedSpool::create(level, size);
  if (!spool) {
    *cause = "compression failed";
    return std::nullopt;
  }
  auto to_spool = [&spool](const std::uint8_t *p, std::size_t n) { return spool->write(p, n); };
  if (::lseek(in, 0, SEEK_SET) != 0) {
    *cause = errno_text(errno);
    return std::nullopt;
  }
  if (!for_each_piece(in, size, to_spool, cause)) {
    if (cause->empty()) *cause = "compression failed";
    return std::nullopt;
  }
  if (!spool->finish()) {
    *cause = "compression failed";
    return std::nullopt;
  }
  RecordPayload p;
  p.source_ = Source::Spool;
  p.size_ = spool->size();
  p.spool_ = std::move(spool);
  return p;
}

RecordPayload RecordPayload::raw_frame(int in, std::uint64_t size) {
  RecordPayload p;
  p.source_ = Source::RawFrame;
  p.in_ = in;
  p.size_ = raw_frame_size(size);
  p.content_size_ = size;
  return p;
}

std::optional<RecordPayload> RecordPayload::compressed_from_disk(int in, std::uint64_t size, int level,
                                                                 std::string *cause) {
  // The start of the file stands for the rest: large files are mostly of
  // one kind (archives, media, images of disks).
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, COMPRESSION_SAMPLE));
  Bytes sample = bytes_alloc(n == 0 ? 1 : n);
  if (sample && store_read_at(in, sample.get(), n, 0) && !compression_pays(sample.get(), n, level))
    return raw_frame(in, size);
  return spooled(in, size, level, cause);
}

std::uint64_t RecordPayload::size() const { return size_ + (headed_ ? SHARED_HEAD_SIZE : 0); }

RecordResult RecordPayload::send(int fd, std::string_view path) const {
  if (headed_ && !send_u64(fd, shared_head_)) return RecordResult::Failed;
  switch (source_) {
    case Source::Memory:
      return size_ == 0 || send_n_data(fd, bytes_, static_cast<std::size_t>(size_)) ? RecordResult::Sent
                                                                                    : RecordResult::Failed;
    case Source::Disk:
      return send_from_disk(fd, in_, size_, path);
    case Source::Spool:
      return spool_->send_frame(fd) ? RecordResult::Sent : RecordResult::Failed;
    case Source::RawFrame:
      return send_raw_frame(fd, in_, content_size_, path);
  }
  return RecordResult::Failed;
}

bool RecordPayload::feed(CompressedSpool &spool, std::string *cause) const {
  auto to_spool = [&spool](const std::uint8_t *p, std::size_t n) { return spool.write(p, n); };
  bool ok = false;
  switch (source_) {
    case Source::Memory:
      ok = size_ == 0 || spool.write(bytes_, static_cast<std::size_t>(size_));
      break;
    case Source::Disk:
      if (::lseek(in_, 0, SEEK_SET) != 0) {
        *cause = errno_text(errno);
        return false;
      }
      ok = for_each_piece(in_, size_, to_spool, cause);
      break;
    case Source::Spool:
    case Source::RawFrame:
      break;  // a frame is never put inside another
  }
  if (!ok && cause->empty()) *cause = "compression failed";
  return ok;
}

RecordResult file_send_record(int fd, const File &file, bool use_metadata, bool send_path,
                              const RecordPayload &payload) {
  if (send_path && !send_str(fd, file.path)) return RecordResult::Failed;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return RecordResult::Failed;
  if (!send_u64(fd, payload.size())) return RecordResult::Failed;
  return payload.send(fd, file.path);
}

void file_report_cut(std::string_view path, const std::string &cause) {
  std::fprintf(stderr, "Error: %s changed while it was sent: %s\n", escape_name(path).c_str(), cause.c_str());
}

}  // namespace tarnwell
