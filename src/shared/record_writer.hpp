// The record writer: a record's payload made ready before its first byte
// goes out, and the one writer of a record (path, metadata, length, payload).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compression.hpp"
#include "file.hpp"

namespace tarnwell {

// How one record went out.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] RecordResult {
  Sent,     // whole
  Skipped,  // not at all: its contents could not be read or compressed (reported)
  Cut,      // in part: the file stopped giving what was announced (reported). The
            // stream is out of step, so nothing more may be written to it
  Failed,   // the connection failed (logged); the stream is out of step
};
// clang-format on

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

  // The shared-context form (see payload.hpp): in-memory contents coded in
  // the stream behind their head, or from SHARED_OWN_FRAME_MIN on (names
  // not exempt) a frame of their own at level. Nullopt, with *cause, when
  // coding fails (the stream then restarts).
  static std::optional<RecordPayload> shared(const File &file, SharedStreamEncoder &stream, int level,
                                             std::string *cause);
  // The shared-context form of a compressed payload made as its own frame
  // (spooled or raw): the head then the frame, content_size bytes decoded.
  RecordPayload with_own_frame_head(std::uint64_t content_size) &&;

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
  bool headed_ = false;  // shared_head_ goes before the bytes
  std::uint64_t shared_head_ = 0;
};

// The one writer of a record: the path (with send_path), the metadata form
// (with use_metadata; null goes out as absent), the payload's length, then
// the payload.
RecordResult file_send_record(int fd, const File &file, bool use_metadata, bool send_path,
                              const RecordPayload &payload);
// The one line for a record cut short: "Error: <path> changed while it was
// sent: <cause>".
void file_report_cut(std::string_view path, const std::string &cause);

}  // namespace tarnwell
