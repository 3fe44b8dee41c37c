#include "file.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "compression.hpp"
#include "delta.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

// Reads a metadata wire form, mapping a failed read to false.
bool receive_metadata_into(int fd, File &file) {
  int ok = 1;
  file.metadata = metadata_receive(fd, &ok);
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

bool file_load_data(File &file) {
  Data &d = *file.data;
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      std::perror("Could not allocate memory for file data");
      return false;
    }
  }
  std::size_t got = 0;
  UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::perror("Could not open the file!");
  } else {
    while (got < d.size) {
      ssize_t r = ::read(in.get(), d.bytes() + got, d.size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != d.size) {
      std::perror("Read unexpected number of bytes from File!");
      got = 0;
    }
  }
  if (got == d.size) return true;
  log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
  return false;
}

bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level,
                            bool send_path) {
  if (file.is_stream()) {
    log_message(LOG_LEVEL_ERROR, "Cannot send a file whose contents are not loaded: %s", file.path.c_str());
    return false;
  }
  std::unique_ptr<Data> compressed;
  if (compression_level > 0 && !compression_should_skip(file.path)) {
    compressed = data_compress(*file.data, compression_level);
    if (!compressed) {
      log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
      return false;
    }
  }
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;
  return send_data(fd, compressed ? *compressed : *file.data);
}

bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  if (compression_level > 0) return file_send_single_calls(file, fd, use_metadata, compression_level, send_path);
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;

  UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::perror("Could not open file for sendfile");
    return false;
  }
  const std::uint64_t length = file.data->size;
  // The kernel writes past the framing layer: what it gathered goes first.
  if (!send_u64(fd, length) || !io_flush(fd)) return false;
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    ssize_t r = ::sendfile(fd, in.get(), &offset, static_cast<std::size_t>(length - static_cast<std::uint64_t>(offset)));
    if (r < 0) {
      std::perror("sendfile failed");
      return false;
    }
    if (r == 0) {
      // The file is shorter than when it was scanned; calling again would
      // spin on end-of-file.
      log_message(LOG_LEVEL_ERROR, "sendfile stopped early: file changed while sending: %s", file.path.c_str());
      return false;
    }
  }
  return true;
}

std::unique_ptr<File> file_receive(const Config &config, int fd) {
  auto path = receive_str(fd);
  if (!path) return nullptr;
  auto file = file_create(*path);
  if (!file) return nullptr;
  if (config.use_metadata && !receive_metadata_into(fd, *file)) return nullptr;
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
  if (config.use_metadata) {
    int ok = 1;
    metadata = metadata_receive(fd, &ok);
    if (!ok) return Receipt::FAILED;
  }
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return Receipt::FAILED;
  const bool compressed = config.use_compression && !compression_should_skip(path);
  std::unique_ptr<PayloadSource> source = payload_from_connection(fd, n);
  if (compressed) source = payload_zstd(std::move(source));
  if (!source) return Receipt::FAILED;
  Receipt r = file_receive_payload(config, store, path, metadata.get(), *source,
                                   compressed ? PayloadSource::UNKNOWN : n);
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
  if (config.use_metadata) {
    int ok = 1;
    metadata = metadata_receive(fd, &ok);
    if (!ok) return Receipt::FAILED;
  }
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
  return receive_record_body(config, fd, store, *path);
}

Receipt receive_incremental_check(int fd, const Config &config, Store &store) {
  Receipt r = check_exchange(fd, config, store);
  // An error after the client's last item reaches it as the answer to its
  // next message.
  if (r == Receipt::FAILED) send_status(fd, STATUS_ERROR);
  return r;
}

}  // namespace tarnwell
