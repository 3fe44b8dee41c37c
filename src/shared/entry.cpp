/*
 * Carries the entries of a transfer that are not plain file contents: directories, links, sparse
 * files, metadata-only and attribute-only updates. The send functions write a status, a kind, a
 * path, then what the kind needs; entry_receive_to_store reads from the kind onward, so the status
 * must already have been taken off the connection. Both sides must agree on use_metadata, since
 * nothing in the stream says whether metadata follows the path. On receipt, Failed covers a broken
 * connection or a refusal that leaves bytes unread, while NotWritten means the entry was read to
 * its end but not stored, so the next one can follow.
 */
#include "entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "extensions.hpp"
#include "log.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "xattr.hpp"

namespace tarnwell {

namespace {

bool send_head(int fd, std::uint32_t kind, const File &file, bool use_metadata) {
  return send_status(fd, STATUS_ENTRY) && send_u32(fd, kind) && send_str(fd, file.path) &&
         (!use_metadata || metadata_send(fd, file.metadata.get()));
}

}  // namespace

bool entry_send(int fd, const File &file, bool use_metadata) {
  // The kind goes out as the FileKind value itself, which kind_rule casts back on the other side.
  if (!send_head(fd, static_cast<std::uint32_t>(file.kind), file, use_metadata)) return false;
  // A directory ends with its metadata; only the two link kinds have a target after it, which
  // receive_target reads.
  if (file.kind == FileKind::Symlink || file.kind == FileKind::HardLink) return send_str(fd, file.link_target);
  return true;
}

// Sends no metadata whatever the transfer uses, which is why receive_entry handles this kind
// before it reads metadata.
bool entry_send_xattrs(int fd, const File &file) {
  return send_status(fd, STATUS_ENTRY) && send_u32(fd, ENTRY_XATTRS) && send_str(fd, file.path) &&
         xattr_send(fd, file.xattrs);
}

// Metadata is sent unconditionally here, so this belongs only in a transfer that uses it:
// receive_entry refuses the kind otherwise.
bool entry_send_metadata_only(int fd, const File &file) { return send_head(fd, ENTRY_METADATA_ONLY, file, true); }

// Walks the file by asking for the next data, then for the hole that ends it. With a size of
// 100000, data in the first 8192 bytes and again from 65536 on, the result is {0, 8192} and
// {65536, 34464}. A file that is all hole gives an empty list.
std::vector<Extent> entry_extents(int in, std::uint64_t size) {
  std::vector<Extent> extents;
  std::uint64_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // ENXIO: only a hole remains. Anything else: the file system cannot
      // say, and what is left goes as data.
      if (errno != ENXIO) extents.push_back({at, size - at});
      break;
    }
    const auto start = static_cast<std::uint64_t>(data);
    // The file may have grown since size was taken; data past that size is left out.
    if (start >= size) break;
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    // When the hole cannot be found, or lies past size, the extent runs to size.
    std::uint64_t end = hole < 0 ? size : std::min(static_cast<std::uint64_t>(hole), size);
    // An end not past start would leave the loop without progress, or give an extent of no length,
    // which entry_extents_valid refuses.
    if (end <= start) end = size;
    // With the list full, the last extent is stretched over the hole and the new data, so nothing
    // is lost and the hole's zeros are sent as data. A last extent {1000, 500} followed by data
    // from 4000 to 5000 becomes {1000, 4000}.
    if (extents.size() == MAX_SPARSE_EXTENTS) {
      extents.back().length = end - extents.back().offset;
    } else {
      extents.push_back({start, end - start});
    }
    at = end;
  }
  return extents;
}

bool entry_extents_valid(const std::vector<Extent> &extents, std::uint64_t size, std::string *cause) {
  if (extents.size() > MAX_SPARSE_EXTENTS) {
    *cause = std::to_string(extents.size()) + " extents (at most " + std::to_string(MAX_SPARSE_EXTENTS) + ")";
    return false;
  }
  std::uint64_t end = 0;
  for (const Extent &e : extents) {
    // The length is compared with size first so that size - e.length cannot wrap, and offset +
    // length is never formed before it is known to fit. For a size of 100, {0, 40} then {40, 60}
    // passes, as touching extents are allowed; {90, 20} fails because 90 is more than 80.
    if (e.length == 0 || e.offset < end || e.length > size || e.offset > size - e.length) {
      *cause = "an extent of " + std::to_string(e.length) + " bytes at " + std::to_string(e.offset) +
               " overlaps another or passes the size of " + std::to_string(size) + " bytes";
      return false;
    }
    end = e.offset + e.length;
  }
  return true;
}

namespace {

// Piece in which extents are read and written.
constexpr std::size_t SPARSE_PIECE = 256 * 1024;

}  // namespace

RecordResult entry_send_sparse(int fd, const File &file, bool use_metadata) {
  UniqueFd in = file_open_contents(file);
  if (in.get() < 0) return RecordResult::Skipped;
  std::vector<Extent> extents;
  std::vector<std::uint8_t> piece;
  struct stat st;
  // Everything that can run out of memory is done before the first byte is sent, so the file can
  // still be skipped with the stream in step.
  try {
    if (::fstat(in.get(), &st) != 0) {
      file_perror("Could not read the file", file.path);
      return RecordResult::Skipped;
    }
    extents = entry_extents(in.get(), static_cast<std::uint64_t>(st.st_size));
    piece.resize(SPARSE_PIECE);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s", escape_name(file.path).c_str());
    return RecordResult::Skipped;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!send_head(fd, static_cast<std::uint32_t>(FileKind::Sparse), file, use_metadata) || !send_u64(fd, size) ||
      !send_u32(fd, static_cast<std::uint32_t>(extents.size())))
    return RecordResult::Failed;
  // The whole list goes ahead of the data, so the receiver can check every extent before it
  // creates the file.
  for (const Extent &e : extents)
    if (!send_u64(fd, e.offset) || !send_u64(fd, e.length)) return RecordResult::Failed;
  std::uint64_t got = 0;
  const std::uint64_t total = [&] {
    std::uint64_t t = 0;
    for (const Extent &e : extents) t += e.length;
    return t;
  }();
  for (const Extent &e : extents) {
    for (std::uint64_t done = 0; done < e.length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), e.length - done));
      // Reads at explicit offsets, so the file position that entry_extents moved does not matter.
      // A short read is sent as it is and the loop asks for the rest.
      const ssize_t r = ::pread(in.get(), piece.data(), n, static_cast<off_t>(e.offset + done));
      if (r < 0 && errno == EINTR) continue;
      // The extent lengths are already announced, so a read error or an early end of file can no
      // longer be a skip: the receiver still expects the missing bytes.
      if (r <= 0) {
        file_report_cut(file.path, r < 0 ? errno_text(errno) : file_ended_early(got, total));
        return RecordResult::Cut;
      }
      if (!send_n_data(fd, piece.data(), static_cast<std::size_t>(r))) return RecordResult::Failed;
      done += static_cast<std::uint64_t>(r);
      got += static_cast<std::uint64_t>(r);
    }
  }
  return RecordResult::Sent;
}

namespace {

// What a kind of entry is called in a log line, and what the transfer must
// have agreed on to carry it; null for a kind there is none of.
struct KindRule {
  const char *name;
  Capability needs;
};

// The extra kinds are tested before the cast to FileKind. Regular shares the empty result with
// unknown values, so a regular file sent as an entry is refused.
std::optional<KindRule> kind_rule(std::uint32_t kind) {
  if (kind == ENTRY_METADATA_ONLY) return KindRule{"metadata", Capability::Tree};
  if (kind == ENTRY_XATTRS) return KindRule{"file attributes", Capability::Xattrs};
  switch (static_cast<FileKind>(kind)) {
    case FileKind::Directory:
      return KindRule{"directory", Capability::Tree};
    case FileKind::Symlink:
      return KindRule{"symbolic link", Capability::Links};
    case FileKind::HardLink:
      return KindRule{"hard link", Capability::HardLinks};
    case FileKind::Sparse:
      return KindRule{"sparse file", Capability::Sparse};
    case FileKind::Regular:
      break;
  }
  return std::nullopt;
}

// A link's target, at most max bytes: one that announces more is refused
// by the entry's name before a byte of it is held.
std::optional<std::string> receive_target(int fd, std::size_t max, const std::string &path) {
  std::uint64_t len = 0;
  if (!receive_u64(fd, &len)) return std::nullopt;
  if (len > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing a link target of %llu bytes (at most %zu): %s",
                static_cast<unsigned long long>(len), max, escape_name(path).c_str());
    return std::nullopt;
  }
  // Allocated only after the bound above, so the peer's number cannot ask for more than max bytes.
  // A length of 0 gives an empty target and reads nothing.
  std::string target(static_cast<std::size_t>(len), '\0');
  if (len > 0 && !receive_n_data(fd, target.data(), target.size())) return std::nullopt;
  return target;
}

// n bytes off the connection, dropped; false when it fails.
bool drain(int fd, std::uint64_t n, std::vector<std::uint8_t> &piece) {
  // piece must not be empty, or n would never shrink.
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
    if (!receive_n_data(fd, piece.data(), k)) return false;
    n -= k;
  }
  return true;
}

// A sparse file's size, extents and bytes, after its metadata: the extents
// written at their offsets and the size set, so that the holes stay holes.
Receipt receive_sparse(int fd, const Config &config, Store &store, const std::string &path, const FileMetadata *m) {
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  if (!receive_u64(fd, &size) || !receive_u32(fd, &count)) return Receipt::Failed;
  // Checked before the vector is sized from a count the peer chose.
  if (count > MAX_SPARSE_EXTENTS) {
    log_message(LOG_LEVEL_ERROR, "Refusing a sparse file of %u extents (at most %u): %s", count, MAX_SPARSE_EXTENTS,
                escape_name(path).c_str());
    return Receipt::Failed;
  }
  std::vector<Extent> extents(count);
  for (Extent &e : extents)
    if (!receive_u64(fd, &e.offset) || !receive_u64(fd, &e.length)) return Receipt::Failed;
  std::string cause;
  if (!entry_extents_valid(extents, size, &cause)) {
    log_message(LOG_LEVEL_ERROR, "Refusing a sparse file with %s: %s", cause.c_str(), escape_name(path).c_str());
    return Receipt::Failed;
  }
  std::vector<std::uint8_t> piece(SPARSE_PIECE);
  std::unique_ptr<ReceivedFile> out;
  if (config.save_to_disk) {
    connection_set_activity(fd, "receiving", path);
    out = store.create(path);
  }
  for (const Extent &e : extents) {
    // Without an output file, because saving is off or the store gave none, the extents are still
    // read off so that the next entry starts where it should.
    if (!out) {
      if (!drain(fd, e.length, piece)) return Receipt::Failed;
      continue;
    }
    // An extent of 600000 bytes arrives as two pieces of 262144 and one of 75712.
    for (std::uint64_t done = 0; done < e.length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), e.length - done));
      if (!receive_n_data(fd, piece.data(), n)) return Receipt::Failed;
      out->write_at(e.offset + done, piece.data(), n);
      done += n;
    }
  }
  connection_set_activity(fd, nullptr);
  if (!config.save_to_disk) return Receipt::Written;
  if (!out) return Receipt::NotWritten;
  // Writes reach only to the end of the last extent, so a hole at the end, or a file without
  // extents, gets its length from this call.
  out->set_size(size);
  return out->commit(m) ? Receipt::Written : Receipt::NotWritten;
}

Receipt receive_entry(int fd, const Config &config, Store &store) {
  std::uint32_t kind = 0;
  if (!receive_u32(fd, &kind)) return Receipt::Failed;
  std::optional<std::string> path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path) return Receipt::Failed;
  // Without a rule the rest of the item has no known length: the stream
  // cannot be kept in step.
  const std::optional<KindRule> rule = kind_rule(kind);
  if (!rule) {
    log_message(LOG_LEVEL_ERROR, "Refusing an entry of unknown kind %u: %s", kind, escape_name(*path).c_str());
    return Receipt::Failed;
  }
  // New metadata means nothing in a transfer that carries none.
  const bool metadata_only = kind == ENTRY_METADATA_ONLY;
  // Tree is required for every entry, on top of what its own kind needs.
  if (!config.agreed.has(Capability::Tree) || !config.agreed.has(rule->needs) ||
      (metadata_only && !config.use_metadata)) {
    log_message(LOG_LEVEL_ERROR, "Refusing a %s entry this transfer did not agree on: %s", rule->name,
                escape_name(*path).c_str());
    return Receipt::Failed;
  }
  if (kind == ENTRY_XATTRS) {
    std::optional<XattrList> list = xattr_receive(fd, *path);
    if (!list) return Receipt::Failed;
    if (!config.save_to_disk) return Receipt::Written;
    connection_set_activity(fd, "updating", *path);
    const bool applied = store.apply_xattrs(*path, *list);
    connection_set_activity(fd, nullptr);
    return applied ? Receipt::Written : Receipt::NotWritten;
  }
  std::unique_ptr<FileMetadata> metadata;
  if (config.use_metadata) {
    int ok = 1;
    metadata = metadata_receive(fd, &ok);
    if (!ok) return Receipt::Failed;
  }
  if (metadata_only) {
    if (!metadata) {
      // The entry has been read to its end here, so only this one is given up, not the connection.
      log_message(LOG_LEVEL_ERROR, "Refusing a metadata entry without metadata: %s", escape_name(*path).c_str());
      return Receipt::NotWritten;
    }
    connection_set_activity(fd, "updating", *path);
    const bool applied = store.apply_metadata(*path, *metadata);
    connection_set_activity(fd, nullptr);
    return applied ? Receipt::Written : Receipt::NotWritten;
  }
  const auto k = static_cast<FileKind>(kind);
  if (k == FileKind::Sparse) return receive_sparse(fd, config, store, *path, metadata.get());
  std::string target;
  if (k != FileKind::Directory) {
    // A symbolic link's target has its own limit; a hard link's is held to the same limit as the
    // entry's path.
    std::optional<std::string> t =
        receive_target(fd, k == FileKind::Symlink ? MAX_LINK_TARGET : MAX_RECEIVED_PATH, *path);
    if (!t) return Receipt::Failed;
    target = std::move(*t);
  }
  connection_set_activity(fd, "receiving", *path);
  bool made = false;
  switch (k) {
    case FileKind::Directory:
      made = store.make_directory(*path, metadata.get());
      break;
    case FileKind::Symlink:
      made = store.make_symlink(*path, target, metadata.get());
      break;
    // Only HardLink arrives here: Sparse returned above, and kind_rule gave no rule for Regular or
    // unknown values. Its metadata was still read, as the sender includes it for every link.
    default:
      // A hard link's metadata is its first name's, already applied.
      made = store.make_hardlink(*path, target);
      break;
  }
  connection_set_activity(fd, nullptr);
  return made ? Receipt::Written : Receipt::NotWritten;
}

}  // namespace

Receipt entry_receive_to_store(int fd, const Config &config, Store &store) {
  try {
    return receive_entry(fd, config, store);
  } catch (const std::bad_alloc &) {
    // Memory may run out with the entry half read, so the position in the stream is unknown and
    // the result has to be Failed.
    log_message(LOG_LEVEL_ERROR, "Could not hold an entry");
    return Receipt::Failed;
  }
}

}  // namespace tarnwell
