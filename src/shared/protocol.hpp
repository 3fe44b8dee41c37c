// The framed primitives over a connection: every byte on a connection goes
// through these (except the kernel's sendfile path). All integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "data.hpp"

namespace tarnwell {

enum Status : std::int32_t {
  STATUS_OK = 0,
  STATUS_ERROR = 1,
  STATUS_FINISHED = 2,
  STATUS_NEXT = 3,
  STATUS_CHUNK = 4,
  STATUS_MANIFEST = 5,
  STATUS_CHECK = 6,
  STATUS_DELTA_SIGNATURE = 7,
  STATUS_DELTA_DATA = 8,
  STATUS_KEEPALIVE = 9,
  STATUS_ABORT = 10,
  STATUS_CHECK_BATCH = 11,
  // The handshake's answer of a server that takes the extension offer.
  STATUS_EXTENSIONS = 12,
  // An entry of the tree extension: a directory, a symbolic or a hard link.
  STATUS_ENTRY = 13,
  // The handshake's answer of a server that will not serve a client that
  // offered the extensions, followed by a string: why (at most 1 KiB).
  STATUS_REFUSED = 14,
  // Under Capability::Report, the server's last answer: a report (report.hpp)
  // that holds the final status. Sent early, before FINISHED, when nothing
  // more can be written.
  STATUS_REPORT = 15,
};
using NET_STATUS = Status;

// Name for debug lines; "UNKNOWN" for 5 and for 9 and above.
const char *status_to_string(Status status);

bool send_n_data(int fd, const void *data, std::size_t size);
bool receive_n_data(int fd, void *data, std::size_t size);

bool send_str(int fd, std::string_view s);
// Empty (not nullopt) for a zero length. A length above max, or one that
// cannot be held, fails without allocating it.
std::optional<std::string> receive_str(int fd, std::size_t max = SIZE_MAX);

bool send_data(int fd, const Data &data);
bool send_buffer(int fd, const void *p, std::size_t n);  // same bytes as send_data
std::unique_ptr<Data> receive_data(int fd);

bool send_int(int fd, int value);
bool receive_int(int fd, int *value);
bool send_status(int fd, Status status);
bool receive_status(int fd, Status *status);
// Raw 4- and 8-byte little-endian blocks.
bool send_u32(int fd, std::uint32_t value);
bool receive_u32(int fd, std::uint32_t *value);
bool send_u64(int fd, std::uint64_t value);
bool receive_u64(int fd, std::uint64_t *value);
bool send_i64(int fd, std::int64_t value);
bool receive_i64(int fd, std::int64_t *value);

}  // namespace tarnwell
