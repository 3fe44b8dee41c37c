// The record reader: a record read off the connection, its payload streamed
// to its file through the store, in whole form or as a delta of an old copy.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "file.hpp"
#include "payload.hpp"
#include "store.hpp"

namespace tarnwell {

// Reads one record with its path; null on any failure.
std::unique_ptr<File> file_receive(const Config &config, int fd);

// What became of one record the server read.
enum class Receipt {
  Written,     // read whole and written (or dropped, without save_to_disk)
  NotWritten,  // read whole, but it could not be written; the stream is in step
  Skipped,     // the check found the copy unchanged
  Failed,      // the stream is broken or out of step; the connection ends
};

// n bytes of source (all of it, with PayloadSource::UNKNOWN) written to
// path through store with metadata m, or read and dropped without
// save_to_disk. Failed only when the source fails or ends early. With
// partial, a file cut part way may be kept under it (ReceivedFile::keep_if_cut).
Receipt file_receive_payload(const Config &config, Store &store, std::string_view path, const FileMetadata *m,
                             PayloadSource &source, std::uint64_t n, const PartialKey *partial = nullptr);

// Writes an in-memory file through store: whole or not at all, metadata
// applied on the way. True when written; a refusal is logged.
bool file_save_to_disk(Store &store, const File &file);

// Server side of a NEXT record, after STATUS_NEXT was read: the payload goes
// to its file in pieces as it arrives (dropped without save_to_disk).
Receipt file_receive_to_store(const Config &config, int fd, Store &store);

// The record after its path: metadata when the transfer carries it, then
// the payload, streamed to its file under the record's compression rule.
// Under Capability::Partial a cut file is kept under partial (the check's
// size and mtime) or, without it, the record's own where they are known.
Receipt file_receive_body(const Config &config, int fd, Store &store, const std::string &path,
                          const PartialKey *partial = nullptr);

// The old copy a delta is applied to, and what it looked like when its
// signature was made.
struct OldCopy {
  UniqueFd fd;
  struct stat st {};
  bool partial = false;          // a kept partial file, not the copy at the path
  std::uint32_t block_size = 0;  // the signature's; 0 for the handshake's
};

// The delta form of a record after the sender replied STATUS_DELTA_DATA:
// the delta, streamed through the applier into path's file, then the
// metadata. announced_size is the size the check gave; a copy that changed
// meanwhile leaves the file not written. Under Capability::Partial the
// sender's whole-file hash follows, and a rebuilt file that does not match
// it is not written (its partial, when old was one, dropped); a cut file is
// kept under partial when given.
Receipt file_receive_delta(int fd, const Config &config, Store &store, const std::string &path, const OldCopy &old,
                           std::uint64_t announced_size, const PartialKey *partial = nullptr);

}  // namespace tarnwell
