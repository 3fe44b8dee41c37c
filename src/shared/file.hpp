// The File record, the per-file record on the wire, writing received files,
// and the receiver's side of the incremental check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "data.hpp"
#include "metadata.hpp"

namespace tarnwell {

// Files up to this size are read into memory before sending.
inline constexpr std::uint64_t LOAD_LIMIT = 67108864;

struct File {
  std::string path;             // as scanned (sender) or as received
  std::unique_ptr<Data> data;   // never null; reserved form until loaded
  std::unique_ptr<FileMetadata> metadata;  // may be null

  // Contents not in memory: no buffer and a nonzero size.
  bool is_stream() const { return !data->data && data->size > 0; }
};

// Record with a copy of path, an empty reserved Data and no metadata.
std::unique_ptr<File> file_create(std::string_view path);
std::unique_ptr<FileMetadata> file_metadata_create(const struct stat &st);

// Reads data->size bytes from path into the record. A file of size 0 counts
// as loaded even when it cannot be opened.
bool file_load_data(File &file);

// One per-file record with framed calls; compression_level > 0 compresses
// unless the extension is exempt. Nothing is sent if compression fails.
bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level,
                            bool send_path);
// The same record with the contents written by sendfile from path (level 0),
// or exactly file_send_single_calls when compression_level > 0. Fails if
// sendfile stops short of data->size (the file shrank).
bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level,
                        bool send_path);

// Reads one record with its path; null on any failure.
std::unique_ptr<File> file_receive(const Config &config, int fd);

// Writes size bytes at path, creating its parent directories (0755).
bool to_disk(const char *path, const void *data, std::uint64_t size);
// Writes a received file under root (path_under_root), then restores its
// metadata. Refuses unsafe paths (path_is_safe). True when written.
bool file_save_to_disk(std::string_view root_directory, const File &file);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Returns the
// received File; or null with *skipped true (unchanged); or null with
// *skipped false on failure (the caller ends the connection).
std::unique_ptr<File> receive_incremental_check(int fd, const Config &config, bool *skipped);

}  // namespace tarnwell
