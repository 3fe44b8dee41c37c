#include "chunk.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "compression.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

constexpr std::uint64_t ENTRY_FIXED_SIZE = 16;  // path_len + file_data_size

std::unique_ptr<Chunk> malformed(const char *what) {
  log_message(LOG_LEVEL_ERROR, "Invalid chunk format: %s", what);
  return nullptr;
}

std::unique_ptr<Chunk> deserialize(const std::uint8_t *p, std::size_t n, bool use_metadata) {
  ByteReader in(p, n);
  std::vector<std::unique_ptr<File>> files;
  while (!in.at_end()) {
    std::uint64_t path_len = 0;
    if (!in.u64(&path_len)) return malformed("not enough data for path length");
    // Compare before taking, so a huge announced length never moves the
    // cursor nor sizes an allocation.
    if (path_len > in.remaining()) return malformed("not enough data for path");
    const std::uint8_t *path = in.take(static_cast<std::size_t>(path_len));
    auto file = file_create(std::string_view(reinterpret_cast<const char *>(path), static_cast<std::size_t>(path_len)));
    if (!file) return nullptr;

    if (use_metadata) {
      std::uint32_t present = 0;
      if (!in.peek_u32(&present)) return malformed("not enough data for metadata");
      if (present != 0 && in.remaining() < METADATA_PRESENT_SIZE) {
        return malformed("not enough data for metadata body");
      }
      bool ok = true;
      file->metadata = metadata_from_buf(in, &ok);
      if (!ok) return nullptr;  // the bytes were checked: only memory can fail here
    }

    std::uint64_t data_size = 0;
    if (!in.u64(&data_size)) return malformed("not enough data for data size");
    if (data_size > in.remaining()) return malformed("not enough data for file content");
    const std::uint8_t *contents = in.take(static_cast<std::size_t>(data_size));
    Bytes buf;
    if (data_size > 0) {
      buf = bytes_alloc(static_cast<std::size_t>(data_size));
      if (!buf) {
        std::perror("Could not allocate memory for file data");
        return nullptr;
      }
      std::memcpy(buf.get(), contents, static_cast<std::size_t>(data_size));
    }
    auto data = data_create(std::move(buf), static_cast<std::size_t>(data_size));
    if (!data) return nullptr;
    file->data = std::move(data);
    files.push_back(std::move(file));
  }
  return chunk_create(std::move(files));
}

}  // namespace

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

std::uint64_t chunk_entry_size(const File &file, bool use_metadata) {
  std::uint64_t size = ENTRY_FIXED_SIZE + file.path.size() + file.data->size;
  if (use_metadata) size += metadata_buf_size(file.metadata.get());
  return size;
}

std::unique_ptr<Data> chunk_serialize(const Chunk &chunk, bool use_metadata) {
  std::uint64_t total = 0;
  for (const auto &file : chunk.items) {
    if (!file) continue;
    if (file->is_stream()) {
      log_message(LOG_LEVEL_ERROR, "Cannot serialize a file whose contents are not loaded: %s",
                  file->path.c_str());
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
    w.u64(file->path.size());
    w.bytes(file->path.data(), file->path.size());
    if (use_metadata) metadata_to_buf(w, file->metadata.get());
    w.u64(file->data->size);
    w.bytes(file->data->bytes(), file->data->size);
  }
  if (!w.ok() || w.written() != out->size) {
    log_message(LOG_LEVEL_ERROR, "Chunk serialization did not fill its buffer");
    return nullptr;
  }
  return out;
}

std::unique_ptr<Chunk> chunk_deserialize_bytes(const std::uint8_t *p, std::size_t n, bool use_metadata) {
  try {
    return deserialize(p, n, use_metadata);
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for chunk structure");
    return nullptr;
  }
}

std::unique_ptr<Chunk> chunk_deserialize(const Data &data, bool use_metadata) {
  return chunk_deserialize_bytes(data.bytes(), data.size, use_metadata);
}

std::unique_ptr<Data> chunk_compress(const Chunk &chunk, int compression_level, bool use_metadata) {
  log_message(LOG_LEVEL_DEBUG, "Starting to compress chunk");
  auto serialized = chunk_serialize(chunk, use_metadata);
  if (!serialized) return nullptr;
  auto compressed = data_compress(*serialized, compression_level);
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

}  // namespace tarnwell
