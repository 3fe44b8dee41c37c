// The File record, the per-file record on the wire, writing received files,
// and the receiver's side of the incremental check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compression.hpp"
#include "config.hpp"
#include "data.hpp"
#include "metadata.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "utils.hpp"

namespace tarnwell {

// Files up to this size are read into memory before sending.
inline constexpr std::uint64_t LOAD_LIMIT = 67108864;

// Where a file's contents wait to be sent. The scanner leaves them OnDisk;
// the client's prepare_chunk settles each file once.
enum class Contents {
  InMemory,        // data holds all data->size bytes (so does every received file)
  OnDisk,          // read from the file as the record goes out: above LOAD_LIMIT, or under -f
  LoadAfterCheck,  // read into memory once the server has asked for them (--incremental)
};

struct File {
  std::string path;                        // as scanned (sender) or as received
  std::unique_ptr<Data> data;              // never null; its size is the contents' size wherever they are
  std::unique_ptr<FileMetadata> metadata;  // may be null
  Contents contents = Contents::InMemory;
  // The contents' frame at compressed_level, made ahead of the send by a
  // worker; RecordPayload::memory takes it instead of compressing again.
  std::shared_ptr<const Data> compressed;
  int compressed_level = 0;

  bool is_stream() const { return contents != Contents::InMemory; }
};

// Record with a copy of path, an empty Data in memory and no metadata.
std::unique_ptr<File> file_create(std::string_view path);
std::unique_ptr<FileMetadata> file_metadata_create(const struct stat &st);

// perror naming the file: "message: path: strerror(errno)" on standard error.
void file_perror(const char *message, std::string_view path);

// The file's contents opened for reading, or -1 after "Could not open the
// file!: <path>: <error>".
UniqueFd file_open_contents(const File &file);
// True once the file behind in has lost its last name (it was removed).
bool file_removed(int in);
// True, with *cause, when the file behind in now holds more than the size
// bytes announced for it: what was read of it is no longer the file.
bool file_grew(int in, std::uint64_t size, std::string *cause);
// Reads data->size bytes from in into memory; the contents become
// InMemory. False, with *cause set and nothing printed, on a read error,
// an early end or a removed file.
bool file_read_contents(File &file, int in, std::string *cause);

// Opens and reads data->size bytes from path into the record; every line it
// prints names the file. A file of size 0 counts as loaded even when it
// cannot be opened.
bool file_load_data(File &file);

// How one record went out.
enum class [[nodiscard]] RecordResult{
    Sent,     // whole
    Skipped,  // not at all: its contents could not be read or compressed (reported)
    Cut,      // in part: the file stopped giving what was announced (reported). The
              // stream is out of step, so nothing more may be written to it
    Failed,   // the connection failed (logged); the stream is out of step
};

// The payload of one record (its length and bytes), made ready before any
// byte of the record is sent so that a file that cannot be read is left out
// whole. It borrows what it was made from: the File, or the open file.
class RecordPayload {
 public:
  // The in-memory contents, compressed now when level > 0 and the name is
  // not exempt. Nullopt, with *cause, when compression fails.
  static std::optional<RecordPayload> memory(const File &file, int level, std::string *cause);
  // size bytes of the open file in: copied by the kernel where the
  // connection allows it, else read and sent in pieces. A file that is
  // removed, ends early or grows meanwhile cuts the record.
  static RecordPayload disk(int in, std::uint64_t size);
  // One zstd frame of size bytes of the open file in, built in a spool now.
  // Nullopt, with *cause, when the file cannot be read whole or compressed.
  static std::optional<RecordPayload> spooled(int in, std::uint64_t size, int level, std::string *cause);
  // One frame of raw blocks around size bytes of the open file in, made as
  // it is sent: the compressed form of data that does not shrink.
  static RecordPayload raw_frame(int in, std::uint64_t size);
  // The compressed form of size bytes of the open file in: spooled when a
  // sample of it shrinks at level, else a raw frame.
  static std::optional<RecordPayload> compressed_from_disk(int in, std::uint64_t size, int level, std::string *cause);

  std::uint64_t size() const;  // the bytes that follow the length
  // Writes those bytes into the connection; path names the file in a report.
  RecordResult send(int fd, std::string_view path) const;
  // Appends them to spool (a batch being compressed); false with *cause.
  bool feed(CompressedSpool &spool, std::string *cause) const;

 private:
  enum class Source { Memory, Disk, Spool, RawFrame };
  RecordPayload() = default;
  Source source_ = Source::Memory;
  const std::uint8_t *bytes_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t content_size_ = 0;  // a raw frame's contents
  std::shared_ptr<const Data> compressed_;
  int in_ = -1;
  std::shared_ptr<CompressedSpool> spool_;
};

// The one writer of a record: the path (with send_path), the metadata form
// (with use_metadata; null goes out as absent), the payload's length, then
// the payload.
RecordResult file_send_record(int fd, const File &file, bool use_metadata, bool send_path,
                              const RecordPayload &payload);
// The one line for a record cut short: "Error: <path> changed while it was
// sent: <cause>".
void file_report_cut(std::string_view path, const std::string &cause);

// One per-file record of in-memory contents; compression_level > 0
// compresses unless the extension is exempt. Nothing is sent if compression
// fails or the contents are not in memory.
bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level, bool send_path);
// The same record with the contents read from path (level 0), or exactly
// file_send_single_calls when compression_level > 0. Nothing is sent when
// path cannot be opened; false when the file ends early or is removed.
bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path);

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

// Most items one batched check may hold.
inline constexpr int MAX_CHECK_BATCH = 4096;

// What the answer to a batched check says of one item.
enum class BatchAnswer {
  Unchanged = STATUS_OK,     // nothing more goes out for the file
  WantWhole = STATUS_NEXT,   // a whole record with its path (STATUS_NEXT) follows
  WantCheck = STATUS_CHECK,  // the per-file CHECK exchange follows, which may offer a delta
};

// Server role of a batched check, after STATUS_CHECK_BATCH was read: every
// item is answered at once. False when the batch cannot be read or breaks
// its bounds; the caller then answers STATUS_ERROR.
bool receive_check_batch(int fd, const Config &config, Store &store);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Copies are
// read and files written through store. STATUS_ERROR has been sent on FAILED.
Receipt receive_incremental_check(int fd, const Config &config, Store &store);

}  // namespace tarnwell
