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
#include "delta.hpp"
#include "file.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "store.hpp"

namespace tarnwell {

// Most items one batched check may hold.
inline constexpr int MAX_CHECK_BATCH = 4096;

// One file as a check names it.
struct CheckItem {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds
};

// The item's wire form: path, size, mtime.
bool check_send_item(int fd, std::string_view path, std::uint64_t size, std::int64_t mtime);
// False when it cannot be read or its path is longer than MAX_RECEIVED_PATH.
bool check_receive_item(int fd, CheckItem *item);
// The one "unchanged" test: the copy has the item's size and mtime second.
bool check_copy_unchanged(const struct stat &copy, const CheckItem &item);

// What the answer to a batched check says of one item.
enum class BatchAnswer {
  Unchanged = STATUS_OK,     // nothing more goes out for the file
  WantWhole = STATUS_NEXT,   // a whole record with its path (STATUS_NEXT) follows
  WantCheck = STATUS_CHECK,  // the per-file CHECK exchange follows, which may offer a delta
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
  Failed,
};
// clang-format on
CheckAnswer incremental_check(int fd, const File &file, std::unique_ptr<DeltaSignature> *out_sig);
// The signature the server offered for file, read after its
// STATUS_DELTA_SIGNATURE; null (logged when refused for its length) on failure.
std::unique_ptr<DeltaSignature> check_receive_signature(int fd, const File &file);

// Client role of one batched check for files[0..n): the items go out
// together and one answer comes back for all, in item order. False when
// the exchange failed.
bool check_in_batch(int fd, File *const *files, int n, std::vector<BatchAnswer> *answers);

// Server role of a batched check, after STATUS_CHECK_BATCH was read: every
// item is answered at once. False when the batch cannot be read or breaks
// its bounds; the caller then answers STATUS_ERROR.
bool receive_check_batch(int fd, const Config &config, Store &store);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Copies are
// read and files written through store. STATUS_ERROR has been sent on Failed.
Receipt receive_incremental_check(int fd, const Config &config, Store &store);

}  // namespace tarnwell
