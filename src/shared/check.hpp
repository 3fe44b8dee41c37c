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

#include "config.hpp"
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

// Server role of a batched check, after STATUS_CHECK_BATCH was read: every
// item is answered at once. False when the batch cannot be read or breaks
// its bounds; the caller then answers STATUS_ERROR.
bool receive_check_batch(int fd, const Config &config, Store &store);

// Server role of the CHECK exchange, after STATUS_CHECK was read. Copies are
// read and files written through store. STATUS_ERROR has been sent on Failed.
Receipt receive_incremental_check(int fd, const Config &config, Store &store);

}  // namespace tarnwell
