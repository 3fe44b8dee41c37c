// The framed primitives: every byte on a connection goes through these
// (except the kernel's sendfile path). All integers are little-endian.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data.hpp"

struct ssl_st;  // OpenSSL's SSL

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
};
using NET_STATUS = Status;

// Name for debug lines; "UNKNOWN" for 5 and for 9 and above.
const char *status_to_string(Status status);

// Process-wide send limit in bytes per second for connections attached from
// now on; 0 = unlimited. Also fills the bucket of unattached descriptors.
void io_set_bwlimit(std::uint64_t bytes_per_sec);
std::uint64_t io_get_bwlimit();

// Idle deadline, in seconds, for connections attached from now on: a read
// or write on which nothing moves for this long fails ("Connection timed
// out"). 0 = none (the default).
void io_set_timeout(int seconds);
int io_get_timeout();

// Whether the kernel may copy a file straight into fd (sendfile): only on
// a plain descriptor, without TLS and without a send limit.
bool connection_kernel_copy_allowed(int fd);
// Writes length bytes of file_fd, from offset 0, into the connection with
// sendfile, after what was gathered. Refused (false, logged) where
// connection_kernel_copy_allowed is false. On false, *copied (if given)
// holds how many bytes reached the connection; a file that ends early is
// false with errno 0.
bool send_file_contents(int fd, int file_fd, std::uint64_t length, std::uint64_t *copied = nullptr);
// The same for length bytes of file_fd from offset start.
bool send_file_range(int fd, int file_fd, std::uint64_t start, std::uint64_t length, std::uint64_t *copied = nullptr);

// Clock and sleep behind the bandwidth limiter, replaceable by tests.
// sleep_usec receives the wait actually slept, after the millisecond rule.
struct BwHooks {
  timespec (*now)();
  void (*sleep_usec)(std::uint64_t usec);
};
void io_set_bw_hooks(const BwHooks *hooks);  // null restores the real ones
// One limiter step after a write of w bytes (exposed for tests).
void bw_throttle(std::size_t w);
std::int64_t bw_tokens_for_test();

// One Connection per transfer holds what belongs to it: its descriptors,
// the gather buffer and read-ahead, the send limiter, the TLS session and
// the idle deadline. It is found by the descriptor the primitives are given,
// from any thread, but used by one thread at a time. A descriptor without a
// connection is used plainly: unbuffered, with the process's limiter.
//
// Attaches a connection to fd, reading read_fd and writing write_fd (both
// fd by default; stdio mode reads 0 and writes 1). It takes the process's
// limit and timeout settings. Small sends gather until the buffer fills, a
// receive begins, or io_flush. Detach before closing the descriptor.
bool io_buffer_attach(int fd, int read_fd = -1, int write_fd = -1);
bool io_flush(int fd);          // false (logged) when the gathered bytes could not be sent
bool io_buffer_detach(int fd);  // flushes; drops what was read ahead
// The TLS session the connection's bytes go through; null for none. False
// when fd has no connection.
bool connection_set_tls(int fd, ssl_st *ssl);
// Sends what a session's write batch holds; false when that failed.
bool tls_flush_batch(ssl_st *ssl);
ssl_st *connection_tls(int fd);
// Changes the connection's idle deadline (0 = none).
void connection_set_timeout(int fd, int seconds);
// Every read and write on the connection fails once this many seconds have
// passed from now, however much moves meanwhile (0 clears it).
void connection_set_deadline(int fd, int seconds);

// Names what the connection carries now: its first failed read or write
// then logs "Connection lost while <doing> <what>: <cause>", so that the
// line names the file it cost. doing is a literal ("sending"); null clears
// it, and then no such line is logged. Only the thread that owns the
// connection calls it.
void connection_set_activity(int fd, const char *doing, std::string_view what = {});

// Bytes a connection moved through its descriptors (the kernel's copies
// included; with TLS, the bytes before encryption), counted as they move.
// Shared, so that whoever reads them, from any thread, may keep them past
// the connection's end.
struct WireCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};
// The counters of fd's connection; null when fd has none.
std::shared_ptr<const WireCounters> connection_counters(int fd);

bool send_n_data(int fd, const void *data, std::size_t size);
bool receive_n_data(int fd, void *data, std::size_t size);

// Moves the next n bytes of the connection into the file out_fd, past user
// memory (splice) where the connection is a plain descriptor. 0 when it is
// not (TLS), with nothing read; -1 when the connection failed (logged); 1
// when all n bytes were read. *out_errno is 0, or the error of the first
// failed write to out_fd, after which the rest is read and dropped.
int receive_n_data_to_fd(int fd, std::uint64_t n, int out_fd, int *out_errno);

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
