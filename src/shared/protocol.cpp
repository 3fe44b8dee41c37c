#include "protocol.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "log.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

constexpr std::size_t BW_MAX_PIECE = 65536;
// SSL_read and SSL_write take an int count.
constexpr std::size_t TLS_MAX_PIECE = 1u << 30;
// A write to a pipe of at most this size never blocks once poll says the
// pipe is writable.
constexpr std::size_t PIPE_PIECE = PIPE_BUF;
constexpr std::size_t IO_BUFFER_SIZE = 65536;
constexpr std::size_t KERNEL_COPY_PIECE = 4u << 20;

timespec real_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

void real_sleep_usec(std::uint64_t usec) {
  if (usec <= 999) {
    usleep(static_cast<useconds_t>(usec));
  } else {
    poll(nullptr, 0, static_cast<int>(usec / 1000));
  }
}

const BwHooks real_hooks{real_now, real_sleep_usec};
std::atomic<const BwHooks *> bw_hooks{&real_hooks};

// Settings taken by each connection when it is attached.
std::atomic<std::uint64_t> default_bwlimit{0};
std::atomic<int> default_timeout_sec{0};

// A token bucket of one second's worth of bytes.
struct Limiter {
  std::uint64_t rate = 0;  // bytes per second; 0 = unlimited
  std::int64_t tokens = 0;
  timespec last_refill{};

  void reset(std::uint64_t bytes_per_sec) {
    rate = bytes_per_sec;
    tokens = static_cast<std::int64_t>(bytes_per_sec);
    last_refill = bw_hooks.load()->now();
  }

  void throttle(std::size_t w) {
    if (rate == 0) return;
    const BwHooks *hooks = bw_hooks.load();
    timespec now = hooks->now();
    double elapsed_ns = static_cast<double>(now.tv_sec - last_refill.tv_sec) * 1e9 +
                        static_cast<double>(now.tv_nsec - last_refill.tv_nsec);
    last_refill = now;
    const double limit = static_cast<double>(rate);
    std::int64_t credit = static_cast<std::int64_t>(elapsed_ns * limit / 1e9) + tokens;
    if (credit > static_cast<std::int64_t>(rate)) credit = static_cast<std::int64_t>(rate);
    tokens = credit - static_cast<std::int64_t>(w);
    if (tokens >= 0) return;
    auto wait_us = static_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(w) - credit) / limit * 1e6);
    // Waits above a millisecond are slept in whole milliseconds.
    hooks->sleep_usec(wait_us <= 999 ? wait_us : wait_us / 1000 * 1000);
    tokens = 0;
    last_refill = hooks->now();
  }
};

// The bucket of descriptors that no connection owns (tests that drive the
// primitives on a bare socket). It follows the process's setting.
Limiter unattached_limiter;
std::mutex unattached_mutex;

}  // namespace

// Everything that belongs to one connection. Only the thread that owns the
// connection at the moment uses it, so none of it is locked.
struct Connection {
  int read_fd = -1;
  int write_fd = -1;
  bool is_socket = false;
  SSL *ssl = nullptr;
  Bytes out;  // gathered sends
  std::size_t out_len = 0;
  Bytes in;  // read ahead
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  Limiter limiter;
  int timeout_sec = 0;
  // An end by which the exchange must be over, whatever moves (the
  // handshake's), or none.
  bool has_deadline = false;
  timespec deadline{};
  int deadline_sec = 0;
  std::shared_ptr<WireCounters> counters;
  // What the connection carries now (connection_set_activity), for the one
  // line that reports its first failure; lost once that failure came.
  mutable const char *doing = nullptr;
  mutable std::string what;
  mutable bool lost = false;
};

namespace {

// Connections by the descriptor the primitives are called with.
std::mutex registry_mutex;
std::unordered_map<int, std::unique_ptr<Connection>> registry;

Connection *find(int fd) {
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry.find(fd);
  return it == registry.end() ? nullptr : it->second.get();
}

int out_fd(const Connection *c, int fd) { return c ? c->write_fd : fd; }
int in_fd(const Connection *c, int fd) { return c ? c->read_fd : fd; }

bool limited(const Connection *c) { return c && (c->timeout_sec > 0 || c->has_deadline); }

// Milliseconds the next operation may wait: the idle deadline or what is
// left to the connection's end, whichever is sooner; -1 for no limit.
long wait_budget_ms(const Connection &c) {
  long ms = c.timeout_sec > 0 ? c.timeout_sec * 1000L : -1;
  if (c.has_deadline) {
    timespec now = real_now();
    long left = (c.deadline.tv_sec - now.tv_sec) * 1000L + (c.deadline.tv_nsec - now.tv_nsec) / 1000000L;
    if (left < 1) left = 1;
    if (ms < 0 || left < ms) ms = left;
  }
  return ms;
}

void set_socket_timeout(const Connection &c, long ms) {
  if (!c.is_socket) return;
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  for (int fd : {c.read_fd, c.write_fd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// The first failure of a connection, named with what it carried: the lines
// of the framing layer say what failed, not which file it cost.
void report_lost(const Connection *c, const std::string &cause) {
  if (!c || c->lost) return;
  c->lost = true;
  if (c->doing)
    log_message(LOG_LEVEL_ERROR, "Connection lost while %s%s%s: %s", c->doing, c->what.empty() ? "" : " ",
                c->what.c_str(), cause.c_str());
}

// The cause of a failed read or write that returned r with errno err.
std::string failure_cause(ssize_t r, int err, const std::string &tls_error) {
  if (!tls_error.empty()) return tls_error;
  return r == 0 ? "the peer closed it" : std::strerror(err);
}

void log_timeout(const Connection *c) {
  if (c && c->has_deadline && wait_budget_ms(*c) <= 1) {
    log_message(LOG_LEVEL_ERROR, "Connection timed out: the exchange did not end within %d s", c->deadline_sec);
    report_lost(c, "it timed out");
  } else {
    log_message(LOG_LEVEL_ERROR, "Connection timed out: nothing moved for %d s", c ? c->timeout_sec : 0);
    report_lost(c, "it timed out");
  }
}

// True when the descriptor became ready within the connection's limits.
// Sockets carry their limit themselves (a blocking sendfile or splice must
// stop too); other descriptors are polled.
bool wait_ready(const Connection *c, int fd, short events) {
  if (!limited(c)) return true;
  if (c->is_socket) {
    if (c->has_deadline) set_socket_timeout(*c, wait_budget_ms(*c));
    return true;
  }
  if (events == POLLIN && c->ssl && SSL_pending(c->ssl) > 0) return true;
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(wait_budget_ms(*c)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      log_timeout(c);
      errno = ETIMEDOUT;
      return false;
    }
    return true;
  }
}

// A socket's own limit passed.
bool timed_out(const Connection *c, int err) { return limited(c) && (err == EAGAIN || err == EWOULDBLOCK); }

// What the TLS library said about a failed read or write: an alert from
// the peer, or a close without a TLS close, is only named there. The first
// reason, or empty.
std::string log_tls_errors() {
  std::string first;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    log_message(LOG_LEVEL_ERROR, "SSL error: %s", text);
    if (first.empty()) first = text;
  }
  return first;
}

void log_flush_failure(const Connection *c) {
  const int err = errno;
  if (timed_out(c, err)) {
    log_timeout(c);
  } else {
    log_message(LOG_LEVEL_ERROR, "Could not send data");
  }
  report_lost(c, failure_cause(-1, err, log_tls_errors()));
}

// Writes every byte, in limiter-sized pieces when a limit is set.
bool write_all(Connection *c, int fd, const std::uint8_t *p, std::size_t size) {
  const int out = out_fd(c, fd);
  Limiter *limiter = c ? &c->limiter : &unattached_limiter;
  std::size_t sent = 0;
  while (sent < size) {
    std::size_t piece = size - sent;
    if (limiter->rate != 0 && piece > BW_MAX_PIECE) piece = BW_MAX_PIECE;
    if (limited(c) && !c->is_socket && piece > PIPE_PIECE) piece = PIPE_PIECE;
    if (!wait_ready(c, out, POLLOUT)) return false;
    ssize_t w;
    if (c && c->ssl) {
      if (piece > TLS_MAX_PIECE) piece = TLS_MAX_PIECE;
      ERR_clear_error();
      w = SSL_write(c->ssl, p + sent, static_cast<int>(piece));
    } else {
      w = ::write(out, p + sent, piece);
      if (w < 0 && errno == EINTR) continue;
    }
    if (w <= 0) {
      const int err = errno;
      if (w < 0 && timed_out(c, err)) {
        log_timeout(c);
      } else {
        log_message(LOG_LEVEL_ERROR, "Could not send data");
      }
      report_lost(c, failure_cause(-1, err, c && c->ssl ? log_tls_errors() : std::string()));
      return false;
    }
    sent += static_cast<std::size_t>(w);
    if (c) c->counters->sent.fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
    if (limiter->rate != 0) {
      if (c) {
        limiter->throttle(static_cast<std::size_t>(w));
      } else {
        std::lock_guard<std::mutex> lock(unattached_mutex);
        limiter->throttle(static_cast<std::size_t>(w));
      }
    }
  }
  return true;
}

// One read of at most size bytes; 0 at the peer's end, negative on error
// (both logged).
ssize_t read_some(Connection *c, int fd, std::uint8_t *p, std::size_t size) {
  const int in = in_fd(c, fd);
  for (;;) {
    if (!wait_ready(c, in, POLLIN)) return -1;
    ssize_t r;
    if (c && c->ssl) {
      if (size > TLS_MAX_PIECE) size = TLS_MAX_PIECE;
      // What was written must be out before the peer is waited for.
      if (!tls_flush_batch(c->ssl)) {
        log_flush_failure(c);
        return -1;
      }
      ERR_clear_error();
      r = SSL_read(c->ssl, p, static_cast<int>(size));
    } else {
      r = ::read(in, p, size);
      if (r < 0 && errno == EINTR) continue;
    }
    const int err = errno;
    if (r == 0) log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
    if (r < 0) {
      if (timed_out(c, err)) {
        log_timeout(c);
      } else {
        log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
      }
    }
    if (r <= 0) report_lost(c, failure_cause(r, err, c && c->ssl ? log_tls_errors() : std::string()));
    if (r > 0 && c) c->counters->received.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
    return r;
  }
}

bool buffered(const Connection *c) { return c && c->out; }

bool flush_out(Connection *c, int fd) {
  if (!buffered(c)) return true;
  if (c->out_len > 0) {
    std::size_t n = c->out_len;
    c->out_len = 0;
    if (!write_all(c, fd, c->out.get(), n)) return false;
  }
  if (c->ssl && !tls_flush_batch(c->ssl)) {
    log_flush_failure(c);
    return false;
  }
  return true;
}

}  // namespace

const char *status_to_string(Status status) {
  static const char *const names[] = {"OK",      "ERROR", "FINISHED",        "NEXT",      "CHUNK",
                                      "UNKNOWN", "CHECK", "DELTA_SIGNATURE", "DELTA_DATA"};
  int v = static_cast<int>(status);
  if (v < 0 || v > 8) return "UNKNOWN";
  return names[v];
}

void io_set_bwlimit(std::uint64_t bytes_per_sec) {
  default_bwlimit = bytes_per_sec;
  std::lock_guard<std::mutex> lock(unattached_mutex);
  unattached_limiter.reset(bytes_per_sec);
}

std::uint64_t io_get_bwlimit() { return default_bwlimit; }

void io_set_timeout(int seconds) { default_timeout_sec = seconds < 0 ? 0 : seconds; }
int io_get_timeout() { return default_timeout_sec; }

void io_set_bw_hooks(const BwHooks *hooks) { bw_hooks = hooks ? hooks : &real_hooks; }

std::int64_t bw_tokens_for_test() {
  std::lock_guard<std::mutex> lock(unattached_mutex);
  return unattached_limiter.tokens;
}

void bw_throttle(std::size_t w) {
  std::lock_guard<std::mutex> lock(unattached_mutex);
  unattached_limiter.throttle(w);
}

bool io_buffer_attach(int fd, int read_fd, int write_fd) {
  io_buffer_detach(fd);
  std::unique_ptr<Connection> c(new (std::nothrow) Connection);
  if (!c) return false;
  c->read_fd = read_fd >= 0 ? read_fd : fd;
  c->write_fd = write_fd >= 0 ? write_fd : fd;
  int type = 0;
  socklen_t len = sizeof type;
  c->is_socket = ::getsockopt(c->read_fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
                 ::getsockopt(c->write_fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  // Without the buffers the connection is only slower.
  c->out = bytes_alloc(IO_BUFFER_SIZE);
  c->in = bytes_alloc(IO_BUFFER_SIZE);
  if (!c->out || !c->in) {
    c->out.reset();
    c->in.reset();
  }
  c->limiter.reset(default_bwlimit);
  c->timeout_sec = default_timeout_sec;
  if (c->timeout_sec > 0) set_socket_timeout(*c, c->timeout_sec * 1000L);
  try {
    c->counters = std::make_shared<WireCounters>();
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry[fd] = std::move(c);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

bool io_flush(int fd) { return flush_out(find(fd), fd); }

bool io_buffer_detach(int fd) {
  Connection *c = find(fd);
  if (!c) return true;
  bool ok = flush_out(c, fd);
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry.erase(fd);
  return ok;
}

bool connection_set_tls(int fd, ssl_st *ssl) {
  Connection *c = find(fd);
  if (!c) return false;
  c->ssl = ssl;
  return true;
}

bool tls_flush_batch(ssl_st *ssl) {
  BIO *out = SSL_get_wbio(ssl);
  if (!out || BIO_wpending(out) == 0) return true;
  ERR_clear_error();
  return BIO_flush(out) == 1;
}

ssl_st *connection_tls(int fd) {
  Connection *c = find(fd);
  return c ? c->ssl : nullptr;
}

void connection_set_timeout(int fd, int seconds) {
  Connection *c = find(fd);
  if (!c) return;
  c->timeout_sec = seconds < 0 ? 0 : seconds;
  set_socket_timeout(*c, c->timeout_sec * 1000L);
}

void connection_set_deadline(int fd, int seconds) {
  Connection *c = find(fd);
  if (!c) return;
  c->has_deadline = seconds > 0;
  c->deadline_sec = seconds;
  if (c->has_deadline) {
    c->deadline = real_now();
    c->deadline.tv_sec += seconds;
  }
  set_socket_timeout(*c, c->timeout_sec * 1000L);
}

void connection_set_activity(int fd, const char *doing, std::string_view what) {
  Connection *c = find(fd);
  if (!c) return;
  c->doing = doing;
  c->what.assign(what.data(), what.size());
}

std::shared_ptr<const WireCounters> connection_counters(int fd) {
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry.find(fd);
  return it == registry.end() ? nullptr : it->second->counters;
}

bool send_n_data(int fd, const void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", size);
  const auto *p = static_cast<const std::uint8_t *>(data);
  Connection *c = find(fd);
  if (buffered(c)) {
    // Large pieces skip the copy, but only after what was gathered before them.
    const bool gather = size <= IO_BUFFER_SIZE / 2;
    if ((!gather || size > IO_BUFFER_SIZE - c->out_len) && !flush_out(c, fd)) return false;
    if (gather) {
      if (size > 0) std::memcpy(c->out.get() + c->out_len, p, size);
      c->out_len += size;
    } else if (!write_all(c, fd, p, size)) {
      return false;
    }
  } else if (!write_all(c, fd, p, size)) {
    return false;
  }
  log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", size);
  return true;
}

bool receive_n_data(int fd, void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", size);
  auto *p = static_cast<std::uint8_t *>(data);
  Connection *c = find(fd);
  std::size_t got = 0;
  if (buffered(c)) {
    // The peer may be waiting for what was gathered before it answers.
    if (!flush_out(c, fd)) return false;
    while (got < size) {
      if (c->in_pos < c->in_len) {
        std::size_t take = std::min(size - got, c->in_len - c->in_pos);
        std::memcpy(p + got, c->in.get() + c->in_pos, take);
        c->in_pos += take;
        got += take;
        continue;
      }
      // Large remainders go straight into the caller's buffer.
      bool direct = size - got >= IO_BUFFER_SIZE;
      ssize_t r = direct ? read_some(c, fd, p + got, size - got) : read_some(c, fd, c->in.get(), IO_BUFFER_SIZE);
      if (r <= 0) return false;
      if (direct) {
        got += static_cast<std::size_t>(r);
      } else {
        c->in_pos = 0;
        c->in_len = static_cast<std::size_t>(r);
      }
    }
  } else {
    while (got < size) {
      ssize_t r = read_some(c, fd, p + got, size - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
  }
  log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", got);
  return true;
}

bool connection_kernel_copy_allowed(int fd) {
  Connection *c = find(fd);
  if (!c) return default_bwlimit == 0;
  return c->ssl == nullptr && c->limiter.rate == 0;
}

bool send_file_contents(int fd, int file_fd, std::uint64_t length, std::uint64_t *copied) {
  return send_file_range(fd, file_fd, 0, length, copied);
}

bool send_file_range(int fd, int file_fd, std::uint64_t start, std::uint64_t length, std::uint64_t *copied) {
  if (copied) *copied = 0;
  if (!connection_kernel_copy_allowed(fd)) {
    log_message(LOG_LEVEL_ERROR, "A kernel copy is not allowed on this connection");
    errno = EPERM;
    return false;
  }
  Connection *c = find(fd);
  // The kernel writes past the gather buffer: what was gathered goes first.
  if (!flush_out(c, fd)) return false;
  const int out = out_fd(c, fd);
  off_t offset = static_cast<off_t>(start);
  const std::uint64_t end = start + length;
  while (static_cast<std::uint64_t>(offset) < end) {
    if (!wait_ready(c, out, POLLOUT)) return false;
    std::size_t want = static_cast<std::size_t>(end - static_cast<std::uint64_t>(offset));
    if (limited(c) && !c->is_socket && want > PIPE_PIECE) want = PIPE_PIECE;
    // A socket's deadline bounds each call; a call of gigabytes could keep
    // finding a little room for far longer.
    if (limited(c) && want > KERNEL_COPY_PIECE) want = KERNEL_COPY_PIECE;
    ssize_t r = ::sendfile(out, file_fd, &offset, want);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && c) c->counters->sent.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
    if (r <= 0) {
      if (r < 0 && timed_out(c, errno)) log_timeout(c);
      // An early end is the file's; an error of the socket is the connection's.
      if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) report_lost(c, std::strerror(errno));
      if (copied) *copied = static_cast<std::uint64_t>(offset) - start;
      if (r == 0) errno = 0;  // the file ended before its length
      return false;
    }
  }
  if (copied) *copied = length;
  return true;
}

namespace {

// Writes to a file, not the connection; the first error is kept in *err.
void write_file_all(int out, const std::uint8_t *p, std::size_t n, int *err) {
  if (!write_fd_all(out, p, n)) *err = errno;
}

constexpr std::size_t SPLICE_PIECE = 1u << 20;

// The rest through user memory, where splice does not apply.
int copy_to_fd(int fd, std::uint64_t n, int out_fd, int *out_errno) {
  Bytes buf = bytes_alloc(SPLICE_PIECE);
  if (!buf) return -1;
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, SPLICE_PIECE));
    if (!receive_n_data(fd, buf.get(), k)) return -1;
    if (*out_errno == 0) write_file_all(out_fd, buf.get(), k, out_errno);
    n -= k;
  }
  return 1;
}

}  // namespace

int receive_n_data_to_fd(int fd, std::uint64_t n, int out_fd, int *out_errno) {
  *out_errno = 0;
  Connection *c = find(fd);
  if (c && c->ssl) return 0;
  log_message(LOG_LEVEL_DEBUG, "    Receiving n Data to a file: %llu", static_cast<unsigned long long>(n));
  const int in = in_fd(c, fd);
  if (buffered(c)) {
    // The peer may be waiting for what was gathered before it sends.
    if (!flush_out(c, fd)) return -1;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, c->in_len - c->in_pos));
    if (take > 0) write_file_all(out_fd, c->in.get() + c->in_pos, take, out_errno);
    c->in_pos += take;
    n -= take;
  }
  if (n == 0) return 1;
  // Pipes are polled for their deadline, which a blocking splice would skip.
  if (limited(c) && !c->is_socket) return copy_to_fd(fd, n, out_fd, out_errno);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return copy_to_fd(fd, n, out_fd, out_errno);
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, static_cast<int>(SPLICE_PIECE));
  std::uint8_t scratch[65536];
  bool first = true;
  while (n > 0) {
    ssize_t r =
        ::splice(in, nullptr, wr.get(), nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n, SPLICE_PIECE)),
                 SPLICE_F_MOVE | SPLICE_F_MORE);
    if (r < 0 && errno == EINTR) continue;
    // A descriptor that cannot be spliced from says so at once.
    if (r < 0 && first && errno == EINVAL) return copy_to_fd(fd, n, out_fd, out_errno);
    first = false;
    if (r <= 0) {
      const int err = errno;
      if (r == 0) {
        log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
      } else if (timed_out(c, err)) {
        log_timeout(c);
      } else {
        log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
      }
      report_lost(c, failure_cause(r, err, {}));
      return -1;
    }
    n -= static_cast<std::uint64_t>(r);
    if (c) c->counters->received.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
    while (r > 0) {
      ssize_t w;
      if (*out_errno == 0) {
        w = ::splice(rd.get(), nullptr, out_fd, nullptr, static_cast<std::size_t>(r), SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          *out_errno = w < 0 ? errno : EIO;
          continue;
        }
      } else {
        // What the file refused is still read, to keep the stream in step.
        w = ::read(rd.get(), scratch, std::min<std::size_t>(sizeof scratch, static_cast<std::size_t>(r)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
      }
      r -= w;
    }
  }
  return 1;
}

bool send_u64(int fd, std::uint64_t value) {
  std::uint8_t b[8];
  store_le64(b, value);
  return send_n_data(fd, b, sizeof b);
}

bool receive_u64(int fd, std::uint64_t *value) {
  std::uint8_t b[8];
  if (!receive_n_data(fd, b, sizeof b)) return false;
  *value = load_le64(b);
  return true;
}

bool send_i64(int fd, std::int64_t value) { return send_u64(fd, static_cast<std::uint64_t>(value)); }

bool receive_i64(int fd, std::int64_t *value) {
  std::uint64_t u;
  if (!receive_u64(fd, &u)) return false;
  *value = static_cast<std::int64_t>(u);
  return true;
}

bool send_u32(int fd, std::uint32_t value) {
  std::uint8_t b[4];
  store_le32(b, value);
  return send_n_data(fd, b, sizeof b);
}

bool receive_u32(int fd, std::uint32_t *value) {
  std::uint8_t b[4];
  if (!receive_n_data(fd, b, sizeof b)) return false;
  *value = load_le32(b);
  return true;
}

namespace {
bool send_i32(int fd, std::int32_t v) { return send_u32(fd, static_cast<std::uint32_t>(v)); }
bool receive_i32(int fd, std::int32_t *v) {
  std::uint32_t u;
  if (!receive_u32(fd, &u)) return false;
  *v = static_cast<std::int32_t>(u);
  return true;
}
}  // namespace

bool send_int(int fd, int value) {
  if (!send_i32(fd, value)) return false;
  log_message(LOG_LEVEL_DEBUG, "Send Int: %d", value);
  return true;
}

bool receive_int(int fd, int *value) {
  std::int32_t v;
  if (!receive_i32(fd, &v)) return false;
  *value = v;
  log_message(LOG_LEVEL_DEBUG, "Received Int: %d", v);
  return true;
}

bool send_status(int fd, Status status) {
  if (!send_i32(fd, static_cast<std::int32_t>(status))) return false;
  log_message(LOG_LEVEL_DEBUG, "Send Status: %s", status_to_string(status));
  return true;
}

bool receive_status(int fd, Status *status) {
  std::int32_t v;
  if (!receive_i32(fd, &v)) return false;
  *status = static_cast<Status>(v);
  log_message(LOG_LEVEL_DEBUG, "Received Status: %s", status_to_string(*status));
  return true;
}

bool send_str(int fd, std::string_view s) {
  if (!send_u64(fd, s.size())) return false;
  if (!send_n_data(fd, s.data(), s.size())) return false;
  log_message(LOG_LEVEL_DEBUG, "Send String: %.*s", static_cast<int>(s.size()), s.data());
  return true;
}

std::optional<std::string> receive_str(int fd, std::size_t max) {
  std::uint64_t len;
  if (!receive_u64(fd, &len)) return std::nullopt;
  if (len > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing a string of %llu bytes", static_cast<unsigned long long>(len));
    return std::nullopt;
  }
  // Room for the text plus a terminator must be possible at all.
  if (len >= SIZE_MAX || len > static_cast<std::uint64_t>(PTRDIFF_MAX) - 1) return std::nullopt;
  // The string grows with what actually arrives, so an announced length
  // costs nothing until the peer sends the bytes.
  std::string s;
  std::size_t got = 0;
  const auto total = static_cast<std::size_t>(len);
  while (got < total) {
    std::size_t want = total - got;
    std::size_t step = got < 65536 ? 65536 : got;
    if (want > step) want = step;
    try {
      s.resize(got + want);
    } catch (...) {
      return std::nullopt;
    }
    if (!receive_n_data(fd, s.data() + got, want)) return std::nullopt;
    got += want;
  }
  log_message(LOG_LEVEL_DEBUG, "Received String: %s", s.c_str());
  return s;
}

bool send_buffer(int fd, const void *p, std::size_t n) {
  if (!send_u64(fd, n)) return false;
  if (!send_n_data(fd, p, n)) return false;
  log_message(LOG_LEVEL_DEBUG, "Send %lld data", static_cast<long long>(n));
  return true;
}

bool send_data(int fd, const Data &data) { return send_buffer(fd, data.bytes(), data.size); }

std::unique_ptr<Data> receive_data(int fd) {
  std::uint64_t n;
  if (!receive_u64(fd, &n)) return nullptr;
  if (n > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  // Uninitialised and nothrow: an absurd size fails here, and pages the peer
  // never fills are never committed.
  Bytes buf = bytes_alloc(static_cast<std::size_t>(n));
  if (!buf) return nullptr;
  if (!receive_n_data(fd, buf.get(), static_cast<std::size_t>(n))) return nullptr;
  log_message(LOG_LEVEL_DEBUG, "Received %lld data", static_cast<long long>(n));
  return data_create(std::move(buf), static_cast<std::size_t>(n));
}

}  // namespace tarnwell
