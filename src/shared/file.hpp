// The File record: a scanned or received file's path, contents and
// metadata, and reading a file's contents from disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data.hpp"
#include "metadata.hpp"
#include "utils.hpp"
#include "xattr.hpp"

namespace tarnwell {

// Files up to this size are read into memory before sending.
inline constexpr std::uint64_t LOAD_LIMIT = 67108864;

// Longest received path accepted: far beyond what a file system resolves,
// and a bound on what a peer can make the receiver hold.
inline constexpr std::size_t MAX_RECEIVED_PATH = 65536;

// Where a file's contents wait to be sent. The scanner leaves them OnDisk;
// the client's prepare_chunk settles each file once.
enum class Contents {
  InMemory,        // data holds all data->size bytes (so does every received file)
  OnDisk,          // read from the file as the record goes out: above LOAD_LIMIT, or under -f
  LoadAfterCheck,  // read into memory once the server has asked for them (--incremental)
};

// What a File stands for. Only Regular exists without the tree extension.
enum class FileKind : std::uint32_t {
  Regular = 0,
  Directory = 1,  // an entry of its own, so that empty ones and their metadata arrive
  Symlink = 2,    // link_target is the link's text, carried verbatim
  HardLink = 3,   // link_target is the path, as sent, of the name this transfer sent first
  Sparse = 5,     // a regular file with holes, sent as its data extents (-S)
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
  FileKind kind = FileKind::Regular;
  std::string link_target;  // Symlink and HardLink only
  // Set by a walk in tree mode: the contents are read beneath this open
  // source root, at source_relative, never through a link.
  std::shared_ptr<const UniqueFd> source_root;
  std::string source_relative;
  // Set by a walk under -H for a regular file with more than one name.
  XattrList xattrs;  // under -X: a regular file's or directory's, read by the walk
  bool shared_inode = false;
  dev_t inode_dev = 0;
  ino_t inode_ino = 0;

  bool is_entry() const { return kind != FileKind::Regular; }
  bool is_stream() const { return contents != Contents::InMemory; }
};

// Record with a copy of path, an empty Data in memory and no metadata.
std::unique_ptr<File> file_create(std::string_view path);
std::unique_ptr<FileMetadata> file_metadata_create(const struct stat &st);

// perror naming the file: "message: path: strerror(errno)" on standard
// error, the name escaped.
void file_perror(const char *message, std::string_view path);
// The same after a failed file_open_regular, which says EINVAL for a name
// that is no longer a regular file.
void file_perror_open(const char *message, const std::string &path);
// The scanned file at path opened for reading, or -1 with errno set. A
// name given to a FIFO or a device since the scan is refused (EINVAL), so
// that the open never waits for a writer.
UniqueFd file_open_regular(const std::string &path);
// relative (names below root, no "..", never empty) opened with flags
// beneath the open directory root, following no link on the way nor at the
// end, or -1 with errno set (ELOOP for a link, EXDEV for a way out).
// O_CLOEXEC is added.
UniqueFd file_open_beneath(int root, const std::string &relative, int flags);
// The same one name at a time, each with O_NOFOLLOW, for kernels without
// openat2 (file_open_beneath falls back on it); a ".." is refused (EXDEV).
UniqueFd file_open_beneath_by_names(int root, const std::string &relative, int flags);

// The file's contents opened for reading, or -1 after "Could not open the
// file!: <path>: <error>".
UniqueFd file_open_contents(const File &file);
// True once the file behind in has lost its last name (it was removed).
bool file_removed(int in);
// True, with *cause, when the file behind in now holds more than the size
// bytes announced for it: what was read of it is no longer the file.
bool file_grew(int in, std::uint64_t size, std::string *cause);
// The cause of a file cut short: removed, or ended after got of size bytes.
inline constexpr const char *FILE_REMOVED = "it was removed";
std::string file_ended_early(std::uint64_t got, std::uint64_t size);
// Exactly n bytes of in into buf, continuing from *got bytes of size (for
// the cause); false with *cause on an error or an early end.
bool file_read_full(int in, std::uint8_t *buf, std::size_t n, std::uint64_t *got, std::uint64_t size,
                    std::string *cause);
// Reads data->size bytes from in into memory; the contents become
// InMemory. False, with *cause set and nothing printed, on a read error,
// an early end or a removed file.
bool file_read_contents(File &file, int in, std::string *cause);

// Opens and reads data->size bytes from path into the record; every line it
// prints names the file. A file of size 0 counts as loaded even when it
// cannot be opened.
bool file_load_data(File &file);

}  // namespace tarnwell
