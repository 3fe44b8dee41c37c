// The ENTRY item of the tree extension: a directory, a symbolic link or a
// hard link, sent whole in one item and made beneath the receiver's root
// through the store; or the new metadata of a regular file already there,
// the client's reply to a check answered "metadata only".
//
//   int32  status = 13 (ENTRY)
//   uint32 kind            1 directory, 2 symbolic link, 3 hard link,
//                          4 metadata only, 5 sparse file, 6 attributes
//   string path            at most 64 KiB, the form of a record's path
//   metadata form          when the transfer carries metadata (kind 4 only
//                          in such a transfer)
//   string target          links only: the link's text (at most 4095
//                          bytes), or the path of the hard link's first name
//
// A sparse file (kind 5, with Sparse agreed) follows its metadata form with
//   uint64 size            the file's size, holes included
//   uint32 count           at most MAX_SPARSE_EXTENTS
//   count x (uint64 offset, uint64 length)
//                          its data extents: each non-empty, in increasing
//                          order, not overlapping, within size
//   the extents' bytes, in that order
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "file.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"

namespace tarnwell {

// Longest symbolic link text a receiver takes: the kernel's own limit.
inline constexpr std::size_t MAX_LINK_TARGET = 4095;

// The kind of an ENTRY that carries a regular file's metadata alone.
inline constexpr std::uint32_t ENTRY_METADATA_ONLY = 4;
// The kind of an ENTRY that carries the extended attributes of a file or
// directory sent before it (xattr.hpp's form, no metadata form).
inline constexpr std::uint32_t ENTRY_XATTRS = 6;

// Most data extents a sparse file's entry carries; a file with more goes
// with its last ones merged, holes between them sent as zeros.
inline constexpr std::uint32_t MAX_SPARSE_EXTENTS = 65536;

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Extent &) const = default;
};

// The data extents of the first size bytes of the open file in, found with
// SEEK_DATA and SEEK_HOLE, at most MAX_SPARSE_EXTENTS of them; the whole
// size as one extent where the file system cannot tell. Throws
// std::bad_alloc.
std::vector<Extent> entry_extents(int in, std::uint64_t size);
// Whether extents are a sparse file's valid list for size (see above);
// else false with *cause.
bool entry_extents_valid(const std::vector<Extent> &extents, std::uint64_t size, std::string *cause);

// Sends file, which is_entry() and not Sparse, as one ENTRY item. False
// when the connection failed.
bool entry_send(int fd, const File &file, bool use_metadata);
// Sends the Sparse file as its extents. Skipped (reported) when it cannot
// be opened or read before the item began; Cut (reported) when it ended
// while it was sent; Failed when the connection failed.
RecordResult entry_send_sparse(int fd, const File &file, bool use_metadata);
// Sends file.xattrs as an attributes ENTRY; false when the connection failed.
bool entry_send_xattrs(int fd, const File &file);
// Sends the regular file's path and metadata as a metadata-only ENTRY.
bool entry_send_metadata_only(int fd, const File &file);

class Store;

// Server side of an ENTRY, after its status was read: every length bounded
// before it is read (the path by MAX_RECEIVED_PATH, a symbolic link's
// target by MAX_LINK_TARGET, a hard link's by MAX_RECEIVED_PATH), then the
// entry made (or the metadata applied) through store. An unknown kind, one
// the transfer did not agree on (metadata only needs the tree and
// metadata) or an overlong target, a sparse file's extent list out of
// bounds, is logged with the entry's name and Failed; an entry the store refused, or a metadata-only one without its
// metadata, is NotWritten, the stream in step.
Receipt entry_receive_to_store(int fd, const Config &config, Store &store);

}  // namespace tarnwell
