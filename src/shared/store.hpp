// The receiver's file system: every file a peer sends, every directory made
// for it and every old copy read for it, resolved beneath one root directory
// descriptor without following a link (store_resolve). A received file is
// written whole or not at all, and placed even if its directories were
// removed while it arrived. Deletion is store_delete's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delta.hpp"
#include "metadata.hpp"
#include "payload.hpp"
#include "utils.hpp"
#include "xattr.hpp"

namespace tarnwell {

struct StoreOptions {
  // Write through named temporaries even where unnamed ones work (the path
  // taken on file systems without O_TMPFILE).
  bool named_temporaries = false;
  // Resolve every path one component at a time, the path taken on kernels
  // without openat2.
  bool walk_components = false;
};

// What a server lets one connection do, beyond staying beneath its root.
struct StoreLimits {
  // One directory beneath the server root that is this connection's root
  // instead: a single component, made (mode 0700) when missing, never
  // reached through a link. Empty for none; needs a server root.
  std::string area;
  // The most bytes one received file may hold, and the most that all the
  // files of this store may write together, counted as they are written,
  // kept or not (0: no limit). A file that would pass either fails, logged,
  // with EFBIG or EDQUOT. Under a limit every byte goes through write().
  std::uint64_t max_file_size = 0;
  std::uint64_t max_connection_bytes = 0;
  // Deletion is not allowed: delete_extras removes nothing and says so.
  bool refuse_delete = false;
};

// Partial files (--partial): a large file cut part way is kept beneath
// the root, in a directory of the store's own that no deletion walks, for
// a later run to use as the old copy of a delta and never as a copy of its
// own. Each is known by its path and the source file's size and mtime; one
// that does not match, or is older than PARTIAL_MAX_AGE, is removed.
inline constexpr const char *PARTIAL_DIR = ".tarnwell-partial";
inline constexpr std::uint64_t PARTIAL_MIN_SIZE = std::uint64_t{64} << 20;  // smaller files start again
inline constexpr std::int64_t PARTIAL_MAX_AGE = 7 * 24 * 3600;              // seconds since it was cut

// What a partial is kept under besides its path: the size and mtime
// seconds the sender gave for the file.
struct PartialKey {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

class ManifestIndex;
struct DeleteSpared;
class ReceivedFile;
class ReceiverPipeline;
class Report;

// One connection's destination. Used by one thread at a time; a committer's
// write thread shares it through the store's own lock.
class Store {
 public:
  // Without a server root the destination is used as named: relative to the
  // working directory ("" is the working directory itself), a link to it
  // followed, as the user asked for it. With one, the destination is taken
  // beneath server_root (an absolute one relative to it) and no link is
  // followed on the way; null (logged) when it would leave server_root or
  // server_root cannot be opened. Nothing is created until a file is written.
  static std::unique_ptr<Store> open(std::string_view server_root, std::string_view destination,
                                     StoreOptions options = {}, StoreLimits limits = {});
  // Places what a committer still holds first.
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // The regular file at a received path: false when there is none there,
  // including behind a link or under an unsafe path. Never logs.
  bool stat_copy(std::string_view received, struct stat *st);
  // The same copy opened for reading, with its stat; an invalid descriptor
  // when there is none.
  UniqueFd open_copy(std::string_view received, struct stat *st);
  // The old copy a delta for received is built against: with key, the
  // partial kept for it under key when there is one (*partial set), else
  // what open_copy gives. Mismatched or stale partials of received go.
  UniqueFd open_basis(std::string_view received, const PartialKey *key, struct stat *st, bool *partial);
  // Whether a partial is kept for received under key (one to sign).
  bool has_partial(std::string_view received, const PartialKey &key);
  // Removes every partial kept for received: it is whole now, or its
  // partial proved wrong.
  void drop_partials(std::string_view received);
  // Starts a received file, making its missing parent directories. Null,
  // with a log line naming the path, when it cannot be written there.
  std::unique_ptr<ReceivedFile> create(std::string_view received);
  // Removes beneath the root what index does not name (store_delete_walk
  // says how), after waiting until every file handed to a committer is in
  // place. How many entries could not be removed or looked at, each
  // logged; 0 when everything went, or when there was no destination.
  // With dry_run nothing is removed; what would go is recorded as deleted.
  std::size_t delete_extras(const ManifestIndex &index, const DeleteSpared *spared = nullptr, bool dry_run = false);
  // Whether a deletion was asked of a store that refuses it.
  bool deletion_refused() const;

  // Tree entries. Each makes one entry beneath the root, never through a
  // link, and is false with a log line naming the path when the entry was
  // refused or could not be made. The receiving thread's, like create;
  // with a committer each first waits for the files handed over before
  // it that it depends on.
  //
  // The directory received, with its missing parents. The root itself is
  // refused; a directory already there is kept; a file or link in its way
  // is swapped for it atomically. With m, owner and mode now (the mode
  // with u+rwx until the end, so that its contents can still be written)
  // and the exact mode and mtime at finish_directories.
  bool make_directory(std::string_view received, const FileMetadata *m);
  // A symbolic link at received holding target verbatim (never resolved).
  // Replaces what is there atomically unless it is a directory (refused)
  // or already this link (kept). With m, its own owner and mtime.
  bool make_symlink(std::string_view received, std::string_view target, const FileMetadata *m);
  // A second name at received for first, a received path that must name a
  // regular file this transfer wrote (or that a check of it looked at),
  // waiting for the committer to place it. Replaces what is at received
  // atomically; already the same file is nothing to do.
  bool make_hardlink(std::string_view received, std::string_view first);
  // Gives the regular file already at received m's owner, mode & 07777 and
  // mtime, without touching its contents and never through a link; waits
  // first for a file at received the committer still holds. False, logged
  // by name, when there is no regular file there (a link, a directory,
  // nothing, an unsafe path) or m's time cannot be stored; a chown or chmod
  // the receiver may not do is a warning, as for a received file.
  bool apply_metadata(std::string_view received, const FileMetadata &m);
  // Makes the handled extended attributes (xattr_handled, privileged as
  // this process is) of the regular file or directory at received exactly
  // list, on its own descriptor and never through a link; waits first for
  // a file at received the committer still holds. False, logged by name,
  // when neither is there or the path is unsafe; an attribute the receiver
  // may not set is a warning.
  bool apply_xattrs(std::string_view received, const XattrList &list);
  // From now on notes the paths make_hardlink may name. Off by default:
  // the set grows with every file.
  void track_hard_link_sources();
  // Under --delete with the tree extension: a directory where a file or a
  // link arrives is extra, with everything beneath it, and is removed to
  // make way, never through a link.
  void replace_directories_in_the_way();
  // Gives the directories made with metadata their mode and mtime, deepest
  // first, once everything inside them is in place (after settle). How
  // many could not be given them, each logged. Forgets them.
  std::size_t finish_directories();

  // From now on commit hands each complete file to pipeline, whose thread
  // puts them in place in the order committed. Set before the first file;
  // null keeps placing in line. Copies looked at and directories made later
  // wait for a pending file they depend on, so the result on disk is the
  // one of placing in line.
  void set_committer(std::unique_ptr<ReceiverPipeline> pipeline);
  // Waits until every file handed to the committer is in place or has
  // failed (logged); how many could not be placed since the last settle.
  // 0 at once without a committer.
  std::size_t settle();
  // Files put in place so far, and the bytes they hold; with a committer,
  // complete once settle has returned. Any thread.
  std::uint64_t files_placed() const;
  std::uint64_t bytes_placed() const;
  // What could not be written or deleted, recorded where each failure is
  // logged (a full disk among them: Report::stopped), and what was deleted.
  // Lives as long as the store; any thread.
  Report &report();

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class ReceivedFile;
};

// A file being received. Its bytes reach the file system under no name
// until commit; destroying it uncommitted leaves no trace. Must not outlive
// its Store.
class ReceivedFile final : public PayloadSink {
 public:
  ~ReceivedFile() override;
  ReceivedFile(const ReceivedFile &) = delete;
  ReceivedFile &operator=(const ReceivedFile &) = delete;

  // Appends; the first failure is logged, and so are later calls' none.
  // Bytes past a limit of the store are not written: errno EFBIG or EDQUOT.
  bool write(const std::uint8_t *p, std::size_t n) override;
  // The size the sender says the file will have: false, with the file
  // failed (errno EFBIG or EDQUOT) as a write past the limits would fail
  // it, when that is more than the store's limits leave.
  bool declare_size(std::uint64_t size);
  // Writes n bytes at offset, and sets the size, for a file with holes;
  // counted against the store's limits as write() is.
  bool write_at(std::uint64_t offset, const std::uint8_t *p, std::size_t n);
  bool set_size(std::uint64_t size);
  int file_descriptor() const override;
  void moved_write_failed(int err) override;
  // Applies m on the descriptor (owner, mode & 07777, mtime), or without m
  // keeps the owner and mode of the copy it replaces, then puts the file
  // under its name. True when it is there; on false the old copy is intact.
  // With a committer, m is applied here (a time the file cannot hold
  // refused at once, as in line), then true once the file is handed over
  // (blocking while the committer is full): the committer does the rest,
  // its failures counted by Store::settle, and this object is left empty.
  bool commit(const FileMetadata *m);
  // A file of at least PARTIAL_MIN_SIZE under key that is destroyed
  // uncommitted with fewer bytes written, and no write failed, is kept as
  // received's partial instead of discarded. A committed file of that size
  // removes the partials of its path.
  void keep_if_cut(PartialKey key);

  struct Impl;
  explicit ReceivedFile(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The signature of an open old copy of size bytes, read in pieces; null when
// it cannot be read whole.
std::unique_ptr<DeltaSignature> store_signature(int fd, std::uint64_t size, std::uint32_t block_size);
// Exactly n bytes of fd at offset; false on an error or an early end.
bool store_read_at(int fd, void *buf, std::size_t n, std::uint64_t offset);

}  // namespace tarnwell
