#include "file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "compression.hpp"
#include "delta.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "relay.hpp"
#include "store.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

// Reads the metadata wire form when the transfer carries one; false when
// it could not be read.
bool receive_transfer_metadata(const Config &config, int fd, std::unique_ptr<FileMetadata> *out) {
  if (!config.use_metadata) return true;
  int ok = 1;
  *out = metadata_receive(fd, &ok);
  return ok != 0;
}

// Payload of a whole-file record, decompressed under the record's rule.
std::unique_ptr<Data> receive_payload(int fd, const Config &config, std::string_view path) {
  auto payload = receive_data(fd);
  if (!payload) return nullptr;
  if (config.use_compression && !compression_should_skip(path)) return data_decompress(*payload);
  return payload;
}

}  // namespace

std::unique_ptr<File> file_create(std::string_view path) {
  try {
    auto file = std::make_unique<File>();
    file->path.assign(path.data(), path.size());
    file->data = data_create_reserve(0);
    if (!file->data) return nullptr;
    return file;
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for file struct");
    return nullptr;
  }
}

std::unique_ptr<FileMetadata> file_metadata_create(const struct stat &st) {
  try {
    auto m = std::make_unique<FileMetadata>();
    m->mode = st.st_mode;
    m->uid = st.st_uid;
    m->gid = st.st_gid;
    m->mtime_sec = st.st_mtim.tv_sec;
    m->mtime_nsec = st.st_mtim.tv_nsec;
    return m;
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for file metadata");
    return nullptr;
  }
}

void file_perror(const char *message, std::string_view path) {
  const int err = errno;
  std::fprintf(stderr, "%s: %.*s: %s\n", message, static_cast<int>(path.size()), path.data(), std::strerror(err));
}

namespace {

// The scanned file opened for reading, or -1 with errno set. Its name may
// have been given to a FIFO or a device since the scan: opening a FIFO
// would wait for a writer forever, and a device need never end.
UniqueFd open_regular(const std::string &path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return in;
  const auto fail = [&in](int err) {
    in.reset();
    errno = err;
    return UniqueFd();
  };
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Of the flags F_SETFL changes, only O_NONBLOCK was set at the open.
  if (::fcntl(in.get(), F_SETFL, 0) != 0) return fail(errno);
  return in;
}

void perror_open(const char *message, const std::string &path) {
  if (errno == EINVAL) {
    std::fprintf(stderr, "%s: %s: it is no longer a regular file\n", message, path.c_str());
  } else {
    file_perror(message, path);
  }
}

}  // namespace

UniqueFd file_open_contents(const File &file) {
  UniqueFd in = open_regular(file.path);
  if (in.get() < 0) perror_open("Could not open the file!", file.path);
  return in;
}

bool file_removed(int in) {
  struct stat st;
  return ::fstat(in, &st) == 0 && st.st_nlink == 0;
}

bool file_grew(int in, std::uint64_t size, std::string *cause) {
  struct stat st;
  if (::fstat(in, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= size) return false;
  *cause = "it grew while it was read";
  return true;
}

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

std::string ended_early(std::uint64_t got, std::uint64_t size) {
  return "it ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
}

const char *const REMOVED = "it was removed";

// Exactly n bytes of in into buf, continuing from *got bytes of size;
// false with *cause on an error or an early end.
bool read_full(int in, std::uint8_t *buf, std::size_t n, std::uint64_t *got, std::uint64_t size, std::string *cause) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(in, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *cause = r < 0 ? std::strerror(errno) : ended_early(*got + done, size);
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  *got += n;
  return true;
}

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
      *cause = REMOVED;
      return -1;
    }
    const std::size_t want = size - got < cap ? static_cast<std::size_t>(size - got) : cap;
    if (!read_full(in, buf, want, &got, size, cause)) return -1;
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
    *cause = std::strerror(ENOMEM);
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
    cause = std::strerror(errno);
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
    file_report_cut(path, ended_early(copied, size));
    return RecordResult::Cut;
  }
  return RecordResult::Failed;
}

// The contents of an open file into the connection, by the kernel where
// the connection allows it.
RecordResult send_from_disk(int fd, int in, std::uint64_t size, std::string_view path) {
  if (file_removed(in)) {
    file_report_cut(path, REMOVED);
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
    file_report_cut(path, REMOVED);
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
        file_report_cut(path, REMOVED);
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

bool file_read_contents(File &file, int in, std::string *cause) {
  Data &d = *file.data;
  if (file_removed(in)) {
    *cause = REMOVED;
    return false;
  }
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      *cause = std::strerror(ENOMEM);
      return false;
    }
  }
  std::uint64_t got = 0;
  if (!read_full(in, d.bytes(), d.size, &got, d.size, cause)) return false;
  file.contents = Contents::InMemory;
  return true;
}

bool file_load_data(File &file) {
  Data &d = *file.data;
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      file_perror("Could not allocate memory for file data", file.path);
      return false;
    }
  }
  UniqueFd in = file_open_contents(file);
  bool loaded = d.size == 0;
  if (in.get() >= 0) {
    std::string cause;
    loaded = file_read_contents(file, in.get(), &cause);
    if (!loaded)
      std::fprintf(stderr, "Read unexpected number of bytes from File!: %s: %s\n", file.path.c_str(), cause.c_str());
  }
  if (loaded) {
    file.contents = Contents::InMemory;
    return true;
  }
  log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file: %s", file.path.c_str());
  return false;
}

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
    *cause = std::strerror(errno);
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

std::uint64_t RecordPayload::size() const { return size_; }

RecordResult RecordPayload::send(int fd, std::string_view path) const {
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
        *cause = std::strerror(errno);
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
  std::fprintf(stderr, "Error: %.*s changed while it was sent: %s\n", static_cast<int>(path.size()), path.data(),
               cause.c_str());
}

bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  std::string cause;
  std::optional<RecordPayload> payload = RecordPayload::memory(file, compression_level, &cause);
  if (!payload) {
    log_message(LOG_LEVEL_ERROR, "Failed to compress file data: %s: %s", file.path.c_str(), cause.c_str());
    return false;
  }
  return file_send_record(fd, file, use_metadata, send_path, *payload) == RecordResult::Sent;
}

bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  if (compression_level > 0) return file_send_single_calls(file, fd, use_metadata, compression_level, send_path);
  UniqueFd in = open_regular(file.path);
  if (in.get() < 0) {
    perror_open("Could not open file for sendfile", file.path);
    return false;
  }
  return file_send_record(fd, file, use_metadata, send_path, RecordPayload::disk(in.get(), file.data->size)) ==
         RecordResult::Sent;
}

std::unique_ptr<File> file_receive(const Config &config, int fd) {
  auto path = receive_str(fd);
  if (!path) return nullptr;
  auto file = file_create(*path);
  if (!file) return nullptr;
  if (!receive_transfer_metadata(config, fd, &file->metadata)) return nullptr;
  auto payload = receive_payload(fd, config, file->path);
  if (!payload) return nullptr;
  file->data = std::move(payload);
  return file;
}

namespace {

// A handshake block size outside these bounds gets no signature: smaller
// blocks would let the signature give the copy back, larger ones make
// every match a large read.
constexpr std::uint32_t MIN_SIGNATURE_BLOCK = 512;
constexpr std::uint32_t MAX_SIGNATURE_BLOCK = 1u << 20;
// Signatures are held and sent whole: at most 8 MiB of blocks.
constexpr std::uint64_t MAX_SIGNATURE_BLOCKS = 1u << 20;

// The file a record is written to, or null when it is dropped (no
// save_to_disk) or refused (logged by the store).
struct Landing {
  std::unique_ptr<ReceivedFile> file;
  bool refused = false;
};

Landing land(const Config &config, Store &store, std::string_view path) {
  Landing l;
  if (!config.save_to_disk) return l;
  l.file = store.create(path);
  l.refused = !l.file;
  return l;
}

Receipt finish(Landing &l, bool sink_ok, const FileMetadata *m) {
  if (l.refused || !sink_ok) return Receipt::NOT_WRITTEN;
  if (l.file && !l.file->commit(m)) return Receipt::NOT_WRITTEN;
  return Receipt::WRITTEN;
}

// The record after its path: metadata when the transfer carries it, then
// the payload, streamed to its file under the record's compression rule.
Receipt receive_record_body(const Config &config, int fd, Store &store, const std::string &path) {
  std::unique_ptr<FileMetadata> metadata;
  if (!receive_transfer_metadata(config, fd, &metadata)) return Receipt::FAILED;
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return Receipt::FAILED;
  const bool compressed = config.use_compression && !compression_should_skip(path);
  std::unique_ptr<PayloadSource> source = payload_from_connection(fd, n);
  if (compressed) source = payload_zstd(std::move(source));
  if (!source) return Receipt::FAILED;
  Receipt r =
      file_receive_payload(config, store, path, metadata.get(), *source, compressed ? PayloadSource::UNKNOWN : n);
  if (r == Receipt::FAILED || !source->drain()) return Receipt::FAILED;
  return r;
}

// The old copy a delta is applied to, and what it looked like when its
// signature was made.
struct OldCopy {
  UniqueFd fd;
  struct stat st {};
};

bool same_copy(const struct stat &a, const struct stat &b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A streamed delta: matches are read from the old copy, literals come off
// the connection, and both go to the new file in pieces.
class DeltaReceiver {
 public:
  DeltaReceiver(PayloadSource &source, const OldCopy &old, std::uint32_t block_size, PayloadSink *out)
      : source_(source), old_(old), block_size_(block_size), out_(out) {}

  // False on a malformed delta or a broken stream.
  bool run(std::uint64_t announced_size) {
    std::uint8_t head[12];
    if (!source_.read_exact(head, sizeof head)) return false;
    ByteReader r(head, sizeof head);
    std::uint64_t new_size = 0;
    std::uint32_t count = 0;
    r.u64(&new_size);
    r.u32(&count);
    // The delta rebuilds the file the check announced; anything else would
    // let a few bytes of matches announce an output of any size.
    if (new_size != announced_size) return false;
    left_ = new_size;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t type = 0;
      if (!source_.read_exact(&type, 1)) return false;
      if (type == DELTA_INSTR_BLOCK_MATCH) {
        if (!match()) return false;
      } else if (type == DELTA_INSTR_LITERAL) {
        if (!literal()) return false;
      } else {
        return false;
      }
    }
    return left_ == 0;
  }
  bool sink_ok() const { return sink_ok_; }

 private:
  bool match() {
    std::uint8_t b[12];
    if (!source_.read_exact(b, sizeof b)) return false;
    const std::uint64_t index = load_le32(b), offset = load_le32(b + 4), length = load_le32(b + 8);
    const std::uint64_t from = index * block_size_ + offset;
    const auto old_size = static_cast<std::uint64_t>(old_.st.st_size);
    if (length > left_ || from > old_size || length > old_size - from) return false;
    left_ -= length;
    if (!sink_ok_ || !out_) return true;
    if (!piece_) {
      piece_ = bytes_alloc(PAYLOAD_PIECE);
      if (!piece_) return false;
    }
    for (std::uint64_t done = 0; done < length && sink_ok_;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAYLOAD_PIECE, length - done));
      // An old copy that can no longer be read is a file not written, not a bad delta.
      if (!store_read_at(old_.fd.get(), piece_.get(), n, from + done) || !out_->write(piece_.get(), n))
        sink_ok_ = false;
      done += n;
    }
    return true;
  }

  bool literal() {
    std::uint8_t b[4];
    if (!source_.read_exact(b, sizeof b)) return false;
    const std::uint64_t length = load_le32(b);
    if (length > left_) return false;
    left_ -= length;
    PayloadCopy copy = payload_copy(source_, sink_ok_ ? out_ : nullptr, length);
    if (!copy.sink_ok) sink_ok_ = false;
    return copy.source_ok;
  }

  PayloadSource &source_;
  const OldCopy &old_;
  std::uint64_t block_size_;
  PayloadSink *out_;
  std::uint64_t left_ = 0;
  bool sink_ok_ = true;
  Bytes piece_;
};

// The delta branch after the client replied DELTA_DATA.
Receipt receive_delta(int fd, const Config &config, Store &store, const std::string &path, const OldCopy &old,
                      std::uint64_t announced_size) {
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return Receipt::FAILED;
  // A delta travels compressed whenever the transfer compresses, whatever
  // the file's name.
  std::unique_ptr<PayloadSource> source = payload_from_connection(fd, n);
  if (config.use_compression) source = payload_zstd(std::move(source));
  if (!source) return Receipt::FAILED;
  Landing l = land(config, store, path);
  DeltaReceiver delta(*source, old, config.delta_block_size, l.file.get());
  if (!delta.run(announced_size)) {
    log_message(LOG_LEVEL_ERROR, "Could not apply the delta for %s", path.c_str());
    return Receipt::FAILED;
  }
  // Bytes after the last instruction are ignored.
  if (!source->drain()) return Receipt::FAILED;
  std::unique_ptr<FileMetadata> metadata;
  if (!receive_transfer_metadata(config, fd, &metadata)) return Receipt::FAILED;
  struct stat now;
  if (::fstat(old.fd.get(), &now) != 0 || !same_copy(now, old.st)) {
    log_message(LOG_LEVEL_ERROR, "Not written, the old copy changed during the delta: %s", path.c_str());
    return Receipt::NOT_WRITTEN;
  }
  return finish(l, delta.sink_ok(), metadata.get());
}

// The signature of the copy, when one may be offered for it.
std::unique_ptr<Data> signature_of(const Config &config, Store &store, const std::string &path, std::uint64_t size,
                                   OldCopy *old) {
  const std::uint32_t bs = config.delta_block_size;
  if (!config.use_delta || bs < MIN_SIGNATURE_BLOCK || bs > MAX_SIGNATURE_BLOCK) return nullptr;
  old->fd = store.open_copy(path, &old->st);
  if (old->fd.get() < 0) return nullptr;
  const auto old_size = static_cast<std::uint64_t>(old->st.st_size);
  if (!delta_should_attempt(old_size, size, config.delta_max_file_size)) return nullptr;
  if ((old_size + bs - 1) / bs > MAX_SIGNATURE_BLOCKS) return nullptr;
  auto sig = store_signature(old->fd.get(), old_size, bs);
  if (!sig) return nullptr;
  return delta_signature_serialize(*sig);
}

Receipt check_exchange(int fd, const Config &config, Store &store) {
  auto path = receive_str(fd, MAX_RECEIVED_PATH);
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) return Receipt::FAILED;
  connection_set_activity(fd, "checking", *path);

  // An unsafe path, or one behind a link, has no copy: the store says so
  // without looking outside the root.
  bool reply_next_read = false;  // the client already said NEXT after a signature
  struct stat st;
  if (store.stat_copy(*path, &st)) {
    if (static_cast<std::uint64_t>(st.st_size) == size && st.st_mtim.tv_sec == mtime)
      return send_status(fd, STATUS_OK) ? Receipt::SKIPPED : Receipt::FAILED;
    OldCopy old;
    std::unique_ptr<Data> sig = signature_of(config, store, *path, size, &old);
    Status reply = STATUS_ERROR;
    if (sig && send_status(fd, STATUS_DELTA_SIGNATURE) && send_data(fd, *sig)) {
      sig.reset();
      if (receive_status(fd, &reply)) {
        if (reply == STATUS_DELTA_DATA) return receive_delta(fd, config, store, *path, old, size);
        if (reply == STATUS_NEXT) reply_next_read = true;
      }
    }
  }
  if (!reply_next_read && !send_status(fd, STATUS_NEXT)) return Receipt::FAILED;
  return receive_record_body(config, fd, store, *path);
}

}  // namespace

Receipt file_receive_payload(const Config &config, Store &store, std::string_view path, const FileMetadata *m,
                             PayloadSource &source, std::uint64_t n) {
  Landing l = land(config, store, path);
  PayloadCopy copy = payload_copy(source, l.file.get(), n);
  if (!copy.source_ok) return Receipt::FAILED;
  return finish(l, copy.sink_ok, m);
}

bool file_save_to_disk(Store &store, const File &file) {
  if (file.is_stream()) {
    log_message(LOG_LEVEL_ERROR, "Cannot write a file whose contents are not loaded: %s", file.path.c_str());
    return false;
  }
  std::unique_ptr<ReceivedFile> out = store.create(file.path);
  if (!out) return false;
  if (file.data->size > 0 && !out->write(file.data->bytes(), file.data->size)) return false;
  return out->commit(file.metadata.get());
}

Receipt file_receive_to_store(const Config &config, int fd, Store &store) {
  auto path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path) return Receipt::FAILED;
  connection_set_activity(fd, "receiving", *path);
  const Receipt r = receive_record_body(config, fd, store, *path);
  connection_set_activity(fd, nullptr);
  return r;
}

Receipt receive_incremental_check(int fd, const Config &config, Store &store) {
  Receipt r = check_exchange(fd, config, store);
  connection_set_activity(fd, nullptr);
  // An error after the client's last item reaches it as the answer to its
  // next message.
  if (r == Receipt::FAILED) send_status(fd, STATUS_ERROR);
  return r;
}

bool receive_check_batch(int fd, const Config &config, Store &store) {
  int count = 0;
  if (!receive_int(fd, &count)) return false;
  if (count < 1 || count > MAX_CHECK_BATCH) {
    log_message(LOG_LEVEL_ERROR, "Invalid check batch: %d items", count);
    return false;
  }
  // Answers are kept, not items: a path is looked at as it arrives.
  std::vector<BatchAnswer> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto path = receive_str(fd, MAX_RECEIVED_PATH);
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) return false;
    struct stat st;
    BatchAnswer a = BatchAnswer::WantWhole;
    if (store.stat_copy(*path, &st)) {
      if (static_cast<std::uint64_t>(st.st_size) == size && st.st_mtim.tv_sec == mtime)
        a = BatchAnswer::Unchanged;
      else if (config.use_delta)
        a = BatchAnswer::WantCheck;
    }
    answers.push_back(a);
  }
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, count)) return false;
  for (BatchAnswer a : answers)
    if (!send_status(fd, static_cast<Status>(a))) return false;
  return true;
}

}  // namespace tarnwell
