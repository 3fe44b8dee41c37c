// One Connection per transfer: the bytes between the framing and the
// descriptors, through an I/O backend (a plain descriptor or a TLS
// session), with the gather buffer and read-ahead, the send limiter, the
// deadlines and the counters. It knows nothing of what the bytes mean.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwell {

// How a connection's bytes reach its descriptor. Each entry takes the
// backend's session (null for a plain descriptor).
struct ConnectionType {
  // One read or write of at most n bytes, as read(2) and write(2): the
  // count, 0 at the peer's end, -1 with errno. EINTR is the backend's own
  // business.
  ssize_t (*read)(void *session, int fd, void *buf, std::size_t n);
  ssize_t (*write)(void *session, int fd, const void *buf, std::size_t n);
  // Sends what the backend holds back: 0 once all of it went, -1 on
  // failure, else how much is left with errno EAGAIN (a full descriptor).
  ssize_t (*flush)(void *session);
  // Whether bytes can be read without waiting on the descriptor.
  bool (*pending)(void *session);
  // The reason of the last failed read or write, after logging it; "" when
  // errno says it all.
  std::string (*last_error)(void *session);
  std::size_t max_piece;  // the most one read or write takes
  bool kernel_copy;       // sendfile and splice may bypass the backend
};

// The plain descriptor.
extern const ConnectionType CONNECTION_FD;

struct ConnectionBackend {
  const ConnectionType *type = &CONNECTION_FD;
  void *session = nullptr;  // not owned: whoever made it ends it after the detach
};

// Bytes a connection moved through its descriptors (the kernel's copies
// included; with TLS, the bytes before encryption), counted as they move,
// and whether a wait ran out. Shared, so that whoever reads them, from any
// thread, may keep them past the connection's end.
struct WireCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> timed_out{false};
};

// What a connection is given when it is attached.
struct ConnectionOptions {
  // A read or write on which nothing moves for this long fails ("Connection
  // timed out"); 0 = none.
  int timeout = 0;
  // Every read and write fails once this many seconds have passed from the
  // attach, however much moves meanwhile (the handshake's bound); 0 = none.
  int deadline = 0;
  std::uint64_t bwlimit = 0;  // bytes per second; 0 = unlimited
  // A connection that, over min_rate_window seconds spent waiting on the
  // peer, moves some bytes (both ways) but fewer than min_rate a second
  // fails ("Connection too slow"): a peer that trickles would hold it for
  // ever under the idle deadline alone. A window in which nothing moves is
  // left to that deadline. 0 = none.
  std::uint64_t min_rate = 0;
  int min_rate_window = 0;
  // Null: the connection counts in fresh ones.
  std::shared_ptr<WireCounters> counters;
  ConnectionBackend backend;
  // The descriptors read and written; -1: the one attached (stdio mode
  // reads 0 and writes 1).
  int read_fd = -1;
  int write_fd = -1;
};

// Attaches a connection to fd, by which the primitives find it from any
// thread; one thread at a time uses it. Small writes gather until the
// buffer fills, a read begins, or io_flush. Detach before closing the
// descriptor. A descriptor without a connection is used plainly:
// unbuffered, without limits.
bool io_buffer_attach(int fd, const ConnectionOptions &options = {});
bool io_flush(int fd);          // false (logged) when the gathered bytes could not be sent
bool io_buffer_detach(int fd);  // flushes; drops what was read ahead

// The backend fd's connection was attached with (the plain one for none).
ConnectionBackend connection_backend(int fd);
// Changes the connection's idle deadline (0 = none).
void connection_set_timeout(int fd, int seconds);
int connection_timeout(int fd);  // 0 for none, or no connection
// Every read and write on the connection fails once this many seconds have
// passed from now, however much moves meanwhile (0 clears it).
void connection_set_deadline(int fd, int seconds);

// Names what the connection carries now: its first failed read or write
// then logs "Connection lost while <doing> <what>: <cause>", so that the
// line names the file it cost. doing is a literal ("sending"); null clears
// it, and then no such line is logged. Only the thread that owns the
// connection calls it.
void connection_set_activity(int fd, const char *doing, std::string_view what = {});

// The counters of fd's connection; null when fd has none.
std::shared_ptr<const WireCounters> connection_counters(int fd);

// Writes all size bytes (gathered when small); false, logged, on failure.
bool connection_write(int fd, const void *data, std::size_t size);
// Reads exactly size bytes; false, logged, on failure or an early end.
bool connection_read(int fd, void *data, std::size_t size);

// Whether a read on fd's connection would find bytes now (read ahead, held
// by the backend, or waiting on the descriptor, or the peer's end), without
// waiting. Only the thread that owns the connection calls it.
bool connection_readable(int fd);

// Gives back the last n bytes read, for the next read to return again: a
// status read where another answer was due, left for whoever handles it.
// False when they are no longer held (a read that bypassed the read-ahead).
bool connection_unread(int fd, std::size_t n);

// Copies the next n bytes already read ahead, without taking them; false
// when fewer are held (nothing is read to find them).
bool connection_peek(int fd, void *data, std::size_t n);

// Whether the kernel may copy a file straight into fd (sendfile): only on
// a backend that allows it (under a send limit, in the limiter's pieces);
// never on a descriptor without a connection under the test's limit.
bool connection_kernel_copy_allowed(int fd);
// Writes length bytes of file_fd, from offset 0, into the connection with
// sendfile, after what was gathered. Refused (false, logged) where
// connection_kernel_copy_allowed is false. On false, *copied (if given)
// holds how many bytes reached the connection; a file that ends early is
// false with errno 0.
bool send_file_contents(int fd, int file_fd, std::uint64_t length, std::uint64_t *copied = nullptr);
// The same for length bytes of file_fd from offset start.
bool send_file_range(int fd, int file_fd, std::uint64_t start, std::uint64_t length, std::uint64_t *copied = nullptr);

// Moves the next n bytes of the connection into the file out_fd, past user
// memory (splice) where the backend allows it. 0 when it does not (TLS),
// with nothing read; -1 when the connection failed (logged); 1 when all n
// bytes were read. *out_errno is 0, or the error of the first failed write
// to out_fd, after which the rest is read and dropped.
int receive_n_data_to_fd(int fd, std::uint64_t n, int out_fd, int *out_errno);

// Clock and sleep behind the bandwidth limiter, replaceable by tests.
// sleep_usec receives the whole wait, rounded up to a microsecond.
struct BwHooks {
  timespec (*now)();
  void (*sleep_usec)(std::uint64_t usec);
};
void io_set_bw_hooks(const BwHooks *hooks);  // null restores the real ones

// Each connection's send limiter: a token bucket that holds a twentieth of
// a second's worth of bytes (at least one), so that a transfer keeps to the
// rate over any few seconds. A write larger than what the bucket holds
// leaves a debt, slept off at once and carried, so that neither a short
// sleep nor a long one changes the rate.
class BwLimiter {
 public:
  static constexpr std::uint64_t BURSTS_PER_SECOND = 20;
  // The bounds of one write under a limit: small enough that a slow rate
  // is not sent in lumps, large enough that a fast one is not sent in
  // crumbs.
  static constexpr std::size_t MIN_PIECE = 256;
  static constexpr std::size_t MAX_PIECE = 65536;

  explicit BwLimiter(std::uint64_t bytes_per_sec = 0) { reset(bytes_per_sec); }
  void reset(std::uint64_t bytes_per_sec);  // a full bucket
  // After a write of w bytes: sleeps, through the hooks, until the rate holds.
  void throttle(std::size_t w);
  // The largest write to make before the next throttle (SIZE_MAX without a
  // limit).
  std::size_t piece() const;
  std::uint64_t rate() const { return rate_; }
  std::uint64_t burst() const { return burst_; }
  std::int64_t tokens() const { return tokens_; }

 private:
  std::uint64_t rate_ = 0;  // 0 = unlimited
  std::uint64_t burst_ = 0;
  std::int64_t tokens_ = 0;  // below 0: the debt a sleep is paying off
  timespec last_refill_{};
};

// The limit of descriptors used without a connection, which only tests do
// (0, the default, = none); under a limit no kernel copy is allowed there.
void connection_set_bare_limit_for_test(std::uint64_t bytes_per_sec);

}  // namespace tarnwell
