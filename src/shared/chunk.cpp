/*
 * Turns batches of files into one flat buffer and back, or parses a batch from a connection
 * straight into a store. A single parser pulls bytes from a PayloadSource and passes each entry to
 * a handler, which either builds File objects in memory or writes the contents out as they arrive.
 * Writing first sums the entry sizes, then fills one buffer in the field order the parser expects.
 * A batch carries no entry count and no metadata flag, so it ends where its source ends, and both
 * sides must use the same use_metadata setting.
 */
#include "chunk.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "compression.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

// Returns false so that a check can log and fail in one return statement.
bool malformed(const char *what) {
  log_message(LOG_LEVEL_ERROR, "Invalid chunk format: %s", what);
  return false;
}

// Up to n bytes: how many arrived before the end, or -1 when the source failed.
long fill(PayloadSource &in, void *buf, std::size_t n) {
  auto *p = static_cast<std::uint8_t *>(buf);
  std::size_t got = 0;
  // A read may deliver less than asked, so the loop goes on until n bytes, the end or a failure.
  // For n = 8 and a first read of 5, the second asks for 3 at p + 5.
  while (got < n) {
    long r = in.read(p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

// Takes each entry of a batch as it is parsed. It must read exactly size
// bytes of contents from in; false stops the batch.
class EntryHandler {
 public:
  virtual ~EntryHandler() = default;
  virtual bool entry(std::string path, std::unique_ptr<FileMetadata> metadata, std::uint64_t size,
                     PayloadSource &in) = 0;
};

// Walks a batch entry by entry as its bytes arrive, checking every length
// against what remains (where that is known) before reading or allocating.
bool parse_batch(PayloadSource &in, bool use_metadata, EntryHandler &handler) {
  // When the source cannot tell what is left, the checks against remaining() are skipped and a
  // short read is what reveals a cut batch.
  const bool known = in.remaining() != PayloadSource::UNKNOWN;
  for (;;) {
    std::uint8_t b[ENTRY_PATH_LEN_SIZE];
    long got = fill(in, b, ENTRY_PATH_LEN_SIZE);
    if (got < 0) return false;
    // No bytes at an entry boundary is the normal end, so an empty source is a valid batch of no
    // entries. Between 1 and 7 bytes means the length field was cut.
    if (got == 0) return true;
    if (got < static_cast<long>(ENTRY_PATH_LEN_SIZE)) return malformed("not enough data for path length");
    const std::uint64_t path_len = load_le64(b);
    if (known && path_len > in.remaining()) return malformed("not enough data for path");
    // The announced length only bounds what may follow, not what has arrived.
    if (path_len > MAX_RECEIVED_PATH) return malformed("path too long");
    if (path_len == 0) return malformed("empty path");
    std::string path;
    // Running out of memory becomes a false result here, like the other failures, instead of an
    // exception leaving the parser.
    try {
      path.resize(static_cast<std::size_t>(path_len));
    } catch (const std::bad_alloc &) {
      std::perror("Could not allocate memory for file path");
      return false;
    }
    got = fill(in, path.data(), path.size());
    if (got < 0) return false;
    if (static_cast<std::uint64_t>(got) < path_len) return malformed("not enough data for path");

    std::unique_ptr<FileMetadata> metadata;
    if (use_metadata) {
      // Sized for the longer form. The short form is read first, and only a nonzero flag in it
      // makes the rest follow, appended behind it.
      std::uint8_t m[METADATA_PRESENT_SIZE];
      got = fill(in, m, METADATA_ABSENT_SIZE);
      if (got < 0) return false;
      if (got < static_cast<long>(METADATA_ABSENT_SIZE)) return malformed("not enough data for metadata");
      std::size_t form = METADATA_ABSENT_SIZE;
      if (load_le32(m) != 0) {
        got = fill(in, m + METADATA_ABSENT_SIZE, METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE);
        if (got < 0) return false;
        if (got < static_cast<long>(METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE))
          return malformed("not enough data for metadata body");
        form = METADATA_PRESENT_SIZE;
      }
      // The reader is limited to the bytes really read, since the tail of m is unset when the
      // short form came.
      ByteReader r(m, form);
      bool ok = true;
      metadata = metadata_from_buf(r, &ok);
      if (!ok) return false;  // the bytes were checked: only memory can fail here
    }

    // b is used again for the second length field, so both fields must have the same size.
    static_assert(ENTRY_DATA_SIZE_SIZE == sizeof b);
    got = fill(in, b, ENTRY_DATA_SIZE_SIZE);
    if (got < 0) return false;
    if (got < static_cast<long>(ENTRY_DATA_SIZE_SIZE)) return malformed("not enough data for data size");
    const std::uint64_t size = load_le64(b);
    if (known && size > in.remaining()) return malformed("not enough data for file content");
    // No batch holds that many bytes, and to the readers below it would
    // mean "whatever is left".
    if (size == PayloadSource::UNKNOWN) return malformed("not enough data for file content");
    // The handler takes over path and metadata. When it returns true the source must stand just
    // past the contents, because the next round reads a path length from there.
    if (!handler.entry(std::move(path), std::move(metadata), size, in)) return false;
  }
}

// Builds in-memory files; every size was checked against the span.
class ChunkBuilder final : public EntryHandler {
 public:
  // A file joins the list only once its contents are complete; one that fails midway is freed on
  // return.
  bool entry(std::string path, std::unique_ptr<FileMetadata> metadata, std::uint64_t size, PayloadSource &in) override {
    auto file = file_create(path);
    if (!file) return false;
    file->metadata = std::move(metadata);
    Bytes buf;
    // An empty file keeps a null buffer with size 0, which chunk_serialize accepts: it refuses a
    // null buffer only when the size is above 0.
    if (size > 0) {
      buf = bytes_alloc(static_cast<std::size_t>(size));
      if (!buf) {
        std::perror("Could not allocate memory for file data");
        return false;
      }
      if (!in.read_exact(buf.get(), static_cast<std::size_t>(size)))
        return malformed("not enough data for file content");
    }
    auto data = data_create(std::move(buf), static_cast<std::size_t>(size));
    if (!data) return false;
    file->data = std::move(data);
    files.push_back(std::move(file));
    return true;
  }
  std::vector<std::unique_ptr<File>> files;
};

// Writes each entry's contents to its file as they arrive.
class StoreWriter final : public EntryHandler {
 public:
  // Config and store are held by reference, so both must outlive the writer.
  StoreWriter(const Config &config, Store &store, int fd) : config_(config), store_(store), fd_(fd) {}
  bool entry(std::string path, std::unique_ptr<FileMetadata> metadata, std::uint64_t size, PayloadSource &in) override {
    connection_set_activity(fd_, "receiving", path);
    Receipt r = file_receive_payload(config_, store_, path, metadata.get(), in, size);
    connection_set_activity(fd_, "receiving the batch after", path);
    if (r == Receipt::Failed) return malformed("not enough data for file content");
    // A file that could not be written is counted and the batch goes on. This relies on its size
    // bytes having been taken from the source all the same, or the next entry would start in the
    // wrong place.
    if (r == Receipt::NotWritten) ++not_written;
    return true;
  }
  std::size_t not_written = 0;

 private:
  const Config &config_;
  Store &store_;
  int fd_;
};

}  // namespace

// Takes ownership of the files; if the allocation fails they are freed with the parameter.
std::unique_ptr<Chunk> chunk_create(std::vector<std::unique_ptr<File>> items) {
  try {
    auto chunk = std::make_unique<Chunk>();
    chunk->items = std::move(items);
    return chunk;
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for chunk structure");
    return nullptr;
  }
}

// Without metadata, a 5-byte path gives 8 + 5 + 8 = 21 bytes; with 100 bytes of contents the whole
// entry is 121.
std::uint64_t chunk_entry_head_size(const File &file, bool use_metadata) {
  std::uint64_t size = ENTRY_PATH_LEN_SIZE + file.path.size() + ENTRY_DATA_SIZE_SIZE;
  if (use_metadata) size += metadata_buf_size(file.metadata.get());
  return size;
}

// The order of these writes must match the reads in parse_batch, and their total must match
// chunk_entry_head_size, or the buffer in chunk_serialize is missized.
void chunk_write_entry_head(ByteWriter &out, const File &file, bool use_metadata) {
  out.u64(file.path.size());
  out.bytes(file.path.data(), file.path.size());
  if (use_metadata) metadata_to_buf(out, file.metadata.get());
  out.u64(file.data->size);
}

std::uint64_t chunk_entry_size(const File &file, bool use_metadata) {
  return chunk_entry_head_size(file, use_metadata) + file.data->size;
}

std::unique_ptr<Data> chunk_serialize(const Chunk &chunk, bool use_metadata) {
  // The first pass checks each file and adds up the sizes, so nothing is allocated for a batch
  // that cannot be written. Both passes must skip the same null slots.
  std::uint64_t total = 0;
  for (const auto &file : chunk.items) {
    if (!file) continue;
    // A buffer that is not there is never read, whatever the record claims.
    if (file->contents != Contents::InMemory || (!file->data->data && file->data->size > 0)) {
      log_message(LOG_LEVEL_ERROR, "Cannot serialize a file whose contents are not loaded: %s",
                  escape_name(file->path).c_str());
      return nullptr;
    }
    total += chunk_entry_size(*file, use_metadata);
  }
  auto out = data_create_empty(static_cast<std::size_t>(total));
  if (!out) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate memory for chunk serialization");
    return nullptr;
  }
  ByteWriter w(out->bytes(), out->size);
  for (const auto &file : chunk.items) {
    if (!file) continue;
    chunk_write_entry_head(w, *file, use_metadata);
    w.bytes(file->data->bytes(), file->data->size);
  }
  // Catches any disagreement between the size functions and the write functions before a wrong
  // batch leaves here.
  if (!w.ok() || w.written() != out->size) {
    log_message(LOG_LEVEL_ERROR, "Chunk serialization did not fill its buffer");
    return nullptr;
  }
  return out;
}

// Gives back the whole batch or null: entries parsed before a failure are dropped with the
// builder. The try also covers the growth of the builder's list during the parse.
std::unique_ptr<Chunk> chunk_deserialize_bytes(const std::uint8_t *p, std::size_t n, bool use_metadata) {
  try {
    std::unique_ptr<PayloadSource> in = payload_from_memory(p, n);
    if (!in) return nullptr;
    ChunkBuilder builder;
    if (!parse_batch(*in, use_metadata, builder)) return nullptr;
    return chunk_create(std::move(builder.files));
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for chunk structure");
    return nullptr;
  }
}

std::unique_ptr<Chunk> chunk_deserialize(const Data &data, bool use_metadata) {
  return chunk_deserialize_bytes(data.bytes(), data.size, use_metadata);
}

std::unique_ptr<Data> chunk_compress(const Chunk &chunk, int compression_level, bool use_metadata, bool wide) {
  log_message(LOG_LEVEL_DEBUG, "Starting to compress chunk");
  // The serialized form stays in memory until compression is done, so both buffers exist at once.
  auto serialized = chunk_serialize(chunk, use_metadata);
  if (!serialized) return nullptr;
  auto compressed =
      wide ? data_compress_wide(*serialized, compression_level) : data_compress(*serialized, compression_level);
  if (compressed) log_message(LOG_LEVEL_DEBUG, "Chunk successfully compressed");
  return compressed;
}

std::unique_ptr<Chunk> receive_chunk_data(int fd, const Config &config) {
  auto batch = receive_data(fd);
  if (!batch) {
    log_message(LOG_LEVEL_ERROR, "Failed to receive chunk data");
    return nullptr;
  }
  if (config.use_compression) {
    // The compressed buffer is released only when the decompressed one replaces it.
    batch = data_decompress(*batch);
    if (!batch) {
      log_message(LOG_LEVEL_ERROR, "Failed to decompress chunk");
      return nullptr;
    }
  }
  auto chunk = chunk_deserialize(*batch, config.use_metadata);
  if (!chunk) {
    log_message(LOG_LEVEL_ERROR, "Failed to deserialize chunk, skipping");
    return nullptr;
  }
  return chunk;
}

bool receive_chunk_to_store(int fd, const Config &config, Store &store, std::size_t *not_written) {
  std::uint64_t n = 0;
  // The count covers the payload as it travels, so with compression it is the compressed size.
  if (!receive_u64(fd, &n)) {
    log_message(LOG_LEVEL_ERROR, "Failed to receive chunk data");
    return false;
  }
  std::unique_ptr<PayloadSource> in = payload_from_connection(fd, n);
  if (in && config.use_compression) in = payload_zstd(std::move(in));
  if (!in) return false;
  StoreWriter writer(config, store, fd);
  // drain runs only after a complete parse. After a malformed batch part of the payload may still
  // be unread, so the caller cannot take the next message from this connection.
  const bool ok = parse_batch(*in, config.use_metadata, writer) && in->drain();
  // Reached on success and failure alike, so the activity is cleared and the files not written are
  // added even when the batch broke off.
  connection_set_activity(fd, nullptr);
  *not_written += writer.not_written;
  if (!ok) log_message(LOG_LEVEL_ERROR, "Failed to receive chunk, stopping");
  return ok;
}

}  // namespace tarnwell
