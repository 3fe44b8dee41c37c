// File mode, owner and modification time: record, byte forms, restoring.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "data.hpp"

namespace tarnwell {

struct FileMetadata {
  std::uint32_t mode = 0;  // st_mode, file-type bits included
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

inline constexpr std::size_t METADATA_ABSENT_SIZE = 4;
inline constexpr std::size_t METADATA_PRESENT_SIZE = 32;

// Byte size of the form for m (null = absent).
inline std::size_t metadata_buf_size(const FileMetadata *m) { return m ? METADATA_PRESENT_SIZE : METADATA_ABSENT_SIZE; }
// Writes the 4- or 32-byte form.
void metadata_to_buf(ByteWriter &out, const FileMetadata *m);
// Reads one form. *ok is false when the bytes are not there (the reader is
// then left where it was); otherwise the result is null for an absent record.
// Any nonzero "present" value counts as present.
std::unique_ptr<FileMetadata> metadata_from_buf(ByteReader &in, bool *ok);

// Whether m's modification time can be given to a file at all: nanoseconds
// in [0, 10^9) (the kernel reads two values above as "now" and "leave it")
// and seconds that fit time_t. A peer's record that is not is refused.
bool metadata_mtime_valid(const FileMetadata &m);
// Whether st, read back once m's time was set, holds it. A file system
// clamps a time beyond its range to its limit without an error; rounding to
// its granularity moves the seconds by at most one.
bool metadata_mtime_kept(const FileMetadata &m, const struct stat &st);

// Wire form, one framed call per field.
bool metadata_send(int fd, const FileMetadata *m);
// *ok = 0 on a failed read; null with *ok = 1 means absent.
std::unique_ptr<FileMetadata> metadata_receive(int fd, int *ok);

}  // namespace tarnwell
