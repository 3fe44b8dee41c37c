// The ENTRY item of the tree extension: a directory, a symbolic link or a
// hard link, sent whole in one item and made beneath the receiver's root
// through the store; or the new metadata of a regular file already there,
// the client's reply to a check answered "metadata only".
//
//   int32  status = 13 (ENTRY)
//   uint32 kind            1 directory, 2 symbolic link, 3 hard link,
//                          4 metadata only
//   string path            at most 64 KiB, the form of a record's path
//   metadata form          when the transfer carries metadata (kind 4 only
//                          in such a transfer)
//   string target          links only: the link's text (at most 4095
//                          bytes), or the path of the hard link's first name
#pragma once

#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "file.hpp"
#include "record_reader.hpp"

namespace tarnwell {

// Longest symbolic link text a receiver takes: the kernel's own limit.
inline constexpr std::size_t MAX_LINK_TARGET = 4095;

// The kind of an ENTRY that carries a regular file's metadata alone.
inline constexpr std::uint32_t ENTRY_METADATA_ONLY = 4;

// Sends file, which is_entry(), as one ENTRY item. False when the
// connection failed.
bool entry_send(int fd, const File &file, bool use_metadata);
// Sends the regular file's path and metadata as a metadata-only ENTRY.
bool entry_send_metadata_only(int fd, const File &file);

class Store;

// Server side of an ENTRY, after its status was read: every length bounded
// before it is read (the path by MAX_RECEIVED_PATH, a symbolic link's
// target by MAX_LINK_TARGET, a hard link's by MAX_RECEIVED_PATH), then the
// entry made (or the metadata applied) through store. An unknown kind, one
// the transfer did not agree on (metadata only needs the tree and
// metadata) or an overlong target is logged with the entry's name and
// Failed; an entry the store refused, or a metadata-only one without its
// metadata, is NotWritten, the stream in step.
Receipt entry_receive_to_store(int fd, const Config &config, Store &store);

}  // namespace tarnwell
