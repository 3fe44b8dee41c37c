// The ENTRY item of the tree extension: a directory, a symbolic link or a
// hard link, sent whole in one item and made beneath the receiver's root
// through the store.
//
//   int32  status = 13 (ENTRY)
//   uint32 kind            1 directory, 2 symbolic link, 3 hard link
//   string path            at most 64 KiB, the form of a record's path
//   metadata form          when the transfer carries metadata
//   string target          links only: the link's text (at most 4095
//                          bytes), or the path of the hard link's first name
#pragma once

#include <cstddef>

#include "config.hpp"
#include "file.hpp"
#include "record_reader.hpp"

namespace tarnwell {

// Longest symbolic link text a receiver takes: the kernel's own limit.
inline constexpr std::size_t MAX_LINK_TARGET = 4095;

// Sends file, which is_entry(), as one ENTRY item. False when the
// connection failed.
bool entry_send(int fd, const File &file, bool use_metadata);

class Store;

// Server side of an ENTRY, after its status was read: every length bounded
// before it is read (the path by MAX_RECEIVED_PATH, a symbolic link's
// target by MAX_LINK_TARGET, a hard link's by MAX_RECEIVED_PATH), then the
// entry made through store. An unknown kind, one the transfer did not
// agree on or an overlong target is logged with the entry's name and
// Failed; an entry the store refused is NotWritten, the stream in step.
Receipt entry_receive_to_store(int fd, const Config &config, Store &store);

}  // namespace tarnwell
