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
#include "payload.hpp"
#include "store.hpp"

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

// What became of one record the server read.
enum class Receipt {
  WRITTEN,      // read whole and written (or dropped, without save_to_disk)
  NOT_WRITTEN,  // read whole, but it could not be written; the stream is in step
  SKIPPED,      // the check found the copy unchanged
  FAILED,       // the stream is broken or out of step; the connection ends
};

// Longest received path accepted: far beyond what a file system resolves,
// and a bound on what a peer can make the receiver hold.
inline constexpr std::size_t MAX_RECEIVED_PATH = 65536;

// n bytes of source (all of it, with PayloadSource::UNKNOWN) written to
// path through store with metadata m, or read and dropped without
// save_to_disk. FAILED only when the source fails or ends early.
Receipt file_receive_payload(const Config &config, Store &store, std::string_view path, const FileMetadata *m,
                             PayloadSource &source, std::uint64_t n);

// Writes an in-memory file through store: whole or not at all, metadata
// applied on the way. True when written; a refusal is logged.
bool file_save_to_disk(Store &store, const File &file);

// Server side of a NEXT record, after STATUS_NEXT was read: the payload goes
// to its file in pieces as it arrives (dropped without save_to_disk).
Receipt file_receive_to_store(const Config &config, int fd, Store &store);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Copies are
// read and files written through store. STATUS_ERROR has been sent on FAILED.
Receipt receive_incremental_check(int fd, const Config &config, Store &store);

}  // namespace tarnwell
