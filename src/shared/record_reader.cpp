#include "record_reader.hpp"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>

#include "compression.hpp"
#include "delta.hpp"
#include "log.hpp"
#include "protocol.hpp"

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

// The file a record is written to, or null when it is dropped (no
// save_to_disk) or refused (logged by the store).
struct Landing {
  std::unique_ptr<ReceivedFile> file;
  bool refused = false;
};

Landing land(const Config &config, Store &store, std::string_view path, std::uint64_t declared) {
  Landing l;
  if (!config.save_to_disk) return l;
  l.file = store.create(path);
  l.refused = !l.file;
  // A size above the store's limits is refused before any byte lands.
  if (l.file && declared != PayloadSource::UNKNOWN) l.refused = !l.file->declare_size(declared);
  return l;
}

Receipt finish(Landing &l, bool sink_ok, const FileMetadata *m) {
  if (l.refused || !sink_ok) return Receipt::NotWritten;
  if (l.file && !l.file->commit(m)) return Receipt::NotWritten;
  return Receipt::Written;
}

// The delta's output on its way to the file, hashed as it goes: every byte
// passes through write, none past it by the descriptor.
class HashedSink final : public PayloadSink {
 public:
  explicit HashedSink(PayloadSink *out) : out_(out) {}
  bool write(const std::uint8_t *p, std::size_t n) override {
    hash_.update(p, n);
    return !out_ || out_->write(p, n);
  }
  int file_descriptor() const override { return -1; }
  void moved_write_failed(int err) override {
    if (out_) out_->moved_write_failed(err);
  }
  // Reads the sender's hash (a 32-byte buffer) and compares; received
  // says whether it could be read at all.
  bool matches(int fd) {
    std::uint64_t n = 0;
    std::uint8_t theirs[DELTA_FILE_HASH_SIZE];
    std::uint8_t ours[DELTA_FILE_HASH_SIZE];
    received = receive_u64(fd, &n) && n == DELTA_FILE_HASH_SIZE && receive_n_data(fd, theirs, sizeof theirs);
    return received && hash_.finish(ours) && std::memcmp(ours, theirs, sizeof ours) == 0;
  }
  bool received = false;

 private:
  PayloadSink *out_;
  DeltaFileHash hash_;
};

bool same_copy(const struct stat &a, const struct stat &b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A compressed payload of n bytes under the shared-context extension: its
// head, then its bytes of the chunk's stream, or a frame of its own.
Receipt receive_shared_payload(const Config &config, int fd, Store &store, const std::string &path,
                               const FileMetadata *m, std::uint64_t n, const PartialKey *partial) {
  SharedStreamDecoder &decoder = *config.shared_stream;
  std::uint64_t head = 0;
  if (n < SHARED_HEAD_SIZE || !receive_u64(fd, &head)) {
    if (n < SHARED_HEAD_SIZE)
      log_message(LOG_LEVEL_ERROR, "Invalid payload for %s: no room for its head", escape_name(path).c_str());
    decoder.fail();
    return Receipt::Failed;
  }
  const std::uint64_t size = head & SHARED_HEAD_SIZE_MASK;
  std::unique_ptr<PayloadSource> raw = payload_from_connection(fd, n - SHARED_HEAD_SIZE);
  std::unique_ptr<PayloadSource> source;
  if (head & SHARED_HEAD_OWN_FRAME) {
    // A fresh mark here means nothing: the stream is not touched.
    source = payload_zstd(std::move(raw));
  } else {
    if (head & SHARED_HEAD_FRESH) {
      decoder.restart();
    } else if (!decoder.live()) {
      log_message(LOG_LEVEL_ERROR, "Invalid payload for %s: it continues a stream that was never begun",
                  escape_name(path).c_str());
      return Receipt::Failed;
    }
    source = payload_shared_stream(std::move(raw), decoder);
  }
  source = payload_exact(std::move(source), size);
  if (!source) {
    decoder.fail();
    return Receipt::Failed;
  }
  // An empty payload is copied without a read: its end is checked first.
  if (size == 0 && !source->drain()) return Receipt::Failed;
  // The head gives the file's size: a cut one can be kept without a check.
  PartialKey own{size, m ? m->mtime_sec : 0};
  if (!partial && config.agreed.has(Capability::Partial) && m) partial = &own;
  Receipt r = file_receive_payload(config, store, path, m, *source, size, partial);
  if (r == Receipt::Failed || !source->drain()) {
    decoder.fail();
    return Receipt::Failed;
  }
  return r;
}

}  // namespace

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

// the payload, streamed to its file under the record's compression rule.
Receipt file_receive_body(const Config &config, int fd, Store &store, const std::string &path,
                          const PartialKey *partial) {
  std::unique_ptr<FileMetadata> metadata;
  if (!receive_transfer_metadata(config, fd, &metadata)) return Receipt::Failed;
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return Receipt::Failed;
  // In a shared stream every payload is coded, whatever its name.
  if (config.use_compression && config.shared_stream)
    return receive_shared_payload(config, fd, store, path, metadata.get(), n, partial);
  const bool compressed = config.use_compression && !compression_should_skip(path);
  std::unique_ptr<PayloadSource> source = payload_from_connection(fd, n);
  if (compressed) source = payload_zstd(std::move(source));
  if (!source) return Receipt::Failed;
  // Without a check's key, the record's own size and mtime, where known.
  PartialKey own{n, metadata ? metadata->mtime_sec : 0};
  if (!partial && config.agreed.has(Capability::Partial) && metadata && !compressed) partial = &own;
  Receipt r = file_receive_payload(config, store, path, metadata.get(), *source,
                                   compressed ? PayloadSource::UNKNOWN : n, partial);
  if (r == Receipt::Failed || !source->drain()) return Receipt::Failed;
  return r;
}

// The old copy a delta is applied to, and what it looked like when its

Receipt file_receive_delta(int fd, const Config &config, Store &store, const std::string &path, const OldCopy &old,
                           std::uint64_t announced_size, const PartialKey *partial) {
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return Receipt::Failed;
  // A delta travels compressed whenever the transfer compresses, whatever
  // the file's name.
  std::unique_ptr<PayloadSource> source = payload_from_connection(fd, n);
  if (config.use_compression) source = payload_zstd(std::move(source));
  if (!source) return Receipt::Failed;
  Landing l = land(config, store, path, announced_size);
  if (l.file && partial) l.file->keep_if_cut(*partial);
  const bool verify = config.agreed.has(Capability::Partial);
  HashedSink hashed(l.file.get());
  DeltaApplier delta(DeltaCopy::descriptor(old.fd.get(), static_cast<std::uint64_t>(old.st.st_size)),
                     old.block_size ? old.block_size : config.delta_block_size,
                     verify ? static_cast<PayloadSink *>(&hashed) : l.file.get(), announced_size);
  const bool source_ok = delta_apply_from(*source, delta);
  if (delta.status() != DeltaStatus::Done) {
    log_message(LOG_LEVEL_ERROR, "Could not apply the delta for %s", escape_name(path).c_str());
    return Receipt::Failed;
  }
  if (!source_ok) return Receipt::Failed;
  std::unique_ptr<FileMetadata> metadata;
  if (!receive_transfer_metadata(config, fd, &metadata)) return Receipt::Failed;
  const bool same = !verify || hashed.matches(fd);
  if (verify && !hashed.received) return Receipt::Failed;
  // A file that could not be written is not written whatever its hash.
  if (!same && delta.output_ok()) {
    log_message(LOG_LEVEL_ERROR, "Not written, the rebuilt file does not match the one sent: %s",
                escape_name(path).c_str());
    if (old.partial) store.drop_partials(path);
    return Receipt::NotWritten;
  }
  struct stat now;
  if (::fstat(old.fd.get(), &now) != 0 || !same_copy(now, old.st)) {
    log_message(LOG_LEVEL_ERROR, "Not written, the old copy changed during the delta: %s", escape_name(path).c_str());
    return Receipt::NotWritten;
  }
  return finish(l, delta.output_ok(), metadata.get());
}

Receipt file_receive_payload(const Config &config, Store &store, std::string_view path, const FileMetadata *m,
                             PayloadSource &source, std::uint64_t n, const PartialKey *partial) {
  Landing l = land(config, store, path, n);
  if (l.file && partial) l.file->keep_if_cut(*partial);
  PayloadCopy copy = payload_copy(source, l.file.get(), n);
  if (!copy.source_ok) return Receipt::Failed;
  return finish(l, copy.sink_ok, m);
}

bool file_save_to_disk(Store &store, const File &file) {
  if (file.is_stream()) {
    log_message(LOG_LEVEL_ERROR, "Cannot write a file whose contents are not loaded: %s",
                escape_name(file.path).c_str());
    return false;
  }
  std::unique_ptr<ReceivedFile> out = store.create(file.path);
  if (!out) return false;
  if (file.data->size > 0 && !out->write(file.data->bytes(), file.data->size)) return false;
  return out->commit(file.metadata.get());
}

Receipt file_receive_to_store(const Config &config, int fd, Store &store) {
  auto path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path) return Receipt::Failed;
  connection_set_activity(fd, "receiving", *path);
  const Receipt r = file_receive_body(config, fd, store, *path);
  connection_set_activity(fd, nullptr);
  return r;
}

}  // namespace tarnwell
