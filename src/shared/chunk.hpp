// Batches of files and their serialized form.
#pragma once

#include <memory>
#include <vector>

#include "config.hpp"
#include "data.hpp"
#include "file.hpp"
#include "record_reader.hpp"

namespace tarnwell {

struct Chunk {
  std::vector<std::unique_ptr<File>> items;  // a slot may be null; readers skip it
  int element_count() const { return static_cast<int>(items.size()); }
};

std::unique_ptr<Chunk> chunk_create(std::vector<std::unique_ptr<File>> items);

// One entry of a batch: an 8-byte path_len, the path, the metadata form
// (only with use_metadata), an 8-byte file_data_size, then the contents.
// These are the one definition of that layout, for every writer and reader.
inline constexpr std::size_t ENTRY_PATH_LEN_SIZE = 8;
inline constexpr std::size_t ENTRY_DATA_SIZE_SIZE = 8;
// Bytes of the entry before its contents.
std::uint64_t chunk_entry_head_size(const File &file, bool use_metadata);
// Writes those bytes, announcing data->size bytes of contents.
void chunk_write_entry_head(ByteWriter &out, const File &file, bool use_metadata);
// Byte size of the whole entry.
std::uint64_t chunk_entry_size(const File &file, bool use_metadata);

// Serialized batch of every non-null file. Every file must be in memory: any
// other fails the batch (logged) and its absent buffer is never read.
std::unique_ptr<Data> chunk_serialize(const Chunk &chunk, bool use_metadata);
// Parses a batch, checking every length before reading or allocating.
std::unique_ptr<Chunk> chunk_deserialize(const Data &data, bool use_metadata);
std::unique_ptr<Chunk> chunk_deserialize_bytes(const std::uint8_t *p, std::size_t n, bool use_metadata);
// One zstd frame of the serialized batch; wide, one whose window spans it
// (data_compress_wide), for a receiver that takes the shared context.
std::unique_ptr<Data> chunk_compress(const Chunk &chunk, int compression_level, bool use_metadata, bool wide = false);
// Reads one batch (decompressing under use_compression); null on failure.
std::unique_ptr<Chunk> receive_chunk_data(int fd, const Config &config);

// Server side of a CHUNK batch, after STATUS_CHUNK was read: parsed entry by
// entry as it arrives, each file's contents going to it in pieces (dropped
// without save_to_disk). Adds the files that could not be written to
// *not_written. False (logged) when the batch is malformed or the stream
// broke; files completed before that stay written.
bool receive_chunk_to_store(int fd, const Config &config, Store &store, std::size_t *not_written);

}  // namespace tarnwell
