// Record senders that only tests use: one record of in-memory contents, or
// of contents read from the file by the kernel.
#pragma once

#include "check.hpp"
#include "file.hpp"
#include "record_reader.hpp"
#include "record_senders.hpp"
#include "record_writer.hpp"

namespace tarnwell {

// One per-file record of in-memory contents; compression_level > 0
// compresses unless the extension is exempt. Nothing is sent if compression
// fails or the contents are not in memory.
bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level, bool send_path);
// The same record with the contents read from path (level 0), or exactly
// file_send_single_calls when compression_level > 0. Nothing is sent when
// path cannot be opened; false when the file ends early or is removed.
bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path);

}  // namespace tarnwell
