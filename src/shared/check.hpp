// Both roles of the checks that let a sender skip files the receiver
// already holds: the per-file CHECK exchange (which may offer a signature
// for a delta) and the batched CHECK_BATCH. The item is written and read
// here only, and whether a copy is unchanged is decided here only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "control_frame.hpp"
#include "delta.hpp"
#include "extensions.hpp"
#include "file.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "store.hpp"

namespace tarnwell {

// Most items one batched check may hold.
inline constexpr int MAX_CHECK_BATCH = 4096;

// Under SyncPipeline: the most signature bytes one batch answer may hold
// (a signature that would pass it is left to the per-file exchange), and
// the item bytes after which a client closes its batch. Together they bound
// what either side holds of one batch.
inline constexpr std::uint64_t SYNC_WINDOW = 16u << 20;
inline constexpr std::uint64_t SYNC_ITEM_WINDOW = 1u << 20;
// The most a compressed batch's items may decode to: the item window, and
// room for the one item that may open a batch alone and for the bytes the
// window does not count.
inline constexpr std::uint64_t CONTROL_BATCH_MAX = SYNC_ITEM_WINDOW + (128u << 10);

// Whether a transfer's check items carry the file's mode and owner, and may
// be answered "metadata only": under the tree extension, with metadata. A
// transfer without it has exactly the items of 1.3.0.
bool check_carries_metadata(Capabilities agreed, bool use_metadata);

// One file as a check names it.
struct CheckItem {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds
  // Only with check_carries_metadata: st_mode (file-type bits included) and owner.
  bool with_metadata = false;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The item's wire form: path, size, mtime, then with_metadata mode, uid and
// gid; file's mtime and metadata are 0 when it has no metadata.
bool check_send_item(int fd, const File &file, bool with_metadata);
// False when it cannot be read or its path is longer than MAX_RECEIVED_PATH.
bool check_receive_item(int fd, bool with_metadata, CheckItem *item);
// The item of a pipelined batch: its path as the bytes it shares with
// previous (the batch's item before it; empty for the first) in a u32,
// then the rest as a string. False past the bounds of either.
bool check_send_item_after(int fd, const File &file, bool with_metadata, const std::string &previous);
bool check_receive_item_after(int fd, bool with_metadata, const std::string &previous, CheckItem *item);
// The same item coded into, or decoded from, a compressed frame.
bool check_code_item_after(ControlWriter &w, const File &file, bool with_metadata, const std::string &previous);
bool check_decode_item_after(ControlReader &r, bool with_metadata, const std::string &previous, CheckItem *item);

// How a copy stands against an item.
enum class CopyState {
  Unchanged,     // size and mtime second match, and so does what else the item carries
  MetadataOnly,  // size and mtime match; mode (or, with owner_settable, owner) differs
  Changed,
};
// The one "unchanged" test. The owner counts only where the receiver could
// set it (owner_settable): elsewhere a copy would never catch up.
CopyState check_copy_state(const struct stat &copy, const CheckItem &item, bool owner_settable);

// What the answer to a batched check says of one item.
enum class BatchAnswer {
  Unchanged = STATUS_OK,     // nothing more goes out for the file
  WantWhole = STATUS_NEXT,   // a whole record with its path (STATUS_NEXT) follows
  WantCheck = STATUS_CHECK,  // the per-file CHECK exchange follows, which may offer a delta
  // Only where check_carries_metadata: a metadata-only ENTRY follows.
  MetadataOnly = STATUS_ENTRY,
  // Only under SyncPipeline: the signature of the server's copy follows in
  // the answer, and the client's reply (a delta or the record) comes with
  // the others, in item order.
  Signature = STATUS_DELTA_SIGNATURE,
};

// Client role of the CHECK exchange for file, after which the server waits
// for the file in one form or another. A signature longer than a copy
// related to the file's size can have is refused before any of it is
// held, with a line naming the file.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] CheckAnswer {
  Unchanged,  // nothing more goes out for the file
  WantWhole,  // the record without its path follows
  Signature,  // a signature of the server's copy came (in *out_sig); a reply is due
  MetadataOnly,  // the metadata-only ENTRY follows (only with_metadata; refused otherwise)
  Failed,
};
// clang-format on
// with_metadata is check_carries_metadata for the transfer.
CheckAnswer incremental_check(int fd, const File &file, bool with_metadata, std::unique_ptr<DeltaSignature> *out_sig);
// The signature the server offered for file, read after its
// STATUS_DELTA_SIGNATURE; null (logged when refused for its length) on failure.
std::unique_ptr<DeltaSignature> check_receive_signature(int fd, const File &file);

// Client role of one batched check for files[0..n): the items go out
// together and one answer comes back for all, in item order. False when
// the exchange failed, or an answer is one the transfer cannot have
// (MetadataOnly without with_metadata).
bool check_in_batch(int fd, File *const *files, int n, bool with_metadata, std::vector<BatchAnswer> *answers);

// Client role of a batched check under SyncPipeline: as check_in_batch, and
// the batch names block_size (0: the server sizes blocks per file). For
// each answer Signature, (*sigs)[i] holds its signature; the others are
// null. Together they may hold at most SYNC_WINDOW bytes. A signature whose
// block size is outside [MIN_SIGNATURE_BLOCK, MAX_SIGNATURE_BLOCK] is
// refused, as is one too long for its file. After it, every item answered
// other than Unchanged is due one reply, in item order: STATUS_OK (left
// out), STATUS_NEXT and the record without its path, STATUS_DELTA_DATA and
// the delta (after a Signature), the CHECK exchange (after WantCheck), or
// the metadata-only ENTRY (after MetadataOnly).
// With control_level (> 0, under CompressedControl) the items travel as one
// frame (control_frame.hpp) coded at that level, of at most
// CONTROL_BATCH_MAX bytes decoded.
bool check_in_pipelined_batch(int fd, File *const *files, int n, bool with_metadata, std::uint32_t block_size,
                              std::vector<BatchAnswer> *answers, std::vector<std::unique_ptr<DeltaSignature>> *sigs,
                              int control_level = 0);

// Server role of a batched check, after STATUS_CHECK_BATCH was read: every
// item is answered at once, and under SyncPipeline the replies are then
// received into store, each one that could not be written counted in
// *not_written. False when the batch cannot be read, breaks its bounds or a
// reply breaks the stream; the caller then answers STATUS_ERROR.
bool receive_check_batch(int fd, const Config &config, Store &store, std::size_t *not_written);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Copies are
// read and files written through store. STATUS_ERROR has been sent on Failed.
Receipt receive_incremental_check(int fd, const Config &config, Store &store);

}  // namespace tarnwell
