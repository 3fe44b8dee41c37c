#include "connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "data.hpp"
#include "log.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

constexpr std::size_t BW_MAX_PIECE = 65536;
// The limiter's products of a rate and a time outgrow 64 bits.
__extension__ typedef unsigned __int128 Wide;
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
  timespec left{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const BwHooks real_hooks{real_now, real_sleep_usec};
std::atomic<const BwHooks *> bw_hooks{&real_hooks};

ssize_t fd_read(void *, int fd, void *buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t fd_write(void *, int fd, const void *buf, std::size_t n) {
  for (;;) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
}

ssize_t fd_flush(void *) { return 0; }
bool fd_pending(void *) { return false; }
std::string fd_last_error(void *) { return {}; }

}  // namespace

const ConnectionType CONNECTION_FD{fd_read, fd_write, fd_flush, fd_pending, fd_last_error, SIZE_MAX, true};

void BwLimiter::reset(std::uint64_t bytes_per_sec) {
  rate_ = bytes_per_sec;
  burst_ = bytes_per_sec == 0 ? 0 : std::max<std::uint64_t>(bytes_per_sec / BURSTS_PER_SECOND, 1);
  tokens_ = static_cast<std::int64_t>(burst_);
  last_refill_ = bw_hooks.load()->now();
}

std::size_t BwLimiter::piece() const {
  if (rate_ == 0) return SIZE_MAX;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(burst_, MIN_PIECE, MAX_PIECE));
}

void BwLimiter::throttle(std::size_t w) {
  if (rate_ == 0) return;
  const BwHooks *hooks = bw_hooks.load();
  const timespec now = hooks->now();
  const std::int64_t elapsed_ns =
      std::max<std::int64_t>(0, (static_cast<std::int64_t>(now.tv_sec) - last_refill_.tv_sec) * 1000000000 +
                                    now.tv_nsec - last_refill_.tv_nsec);
  // Only the time that bought whole bytes is used up, so that frequent
  // small writes lose nothing to rounding.
  const auto earned = static_cast<Wide>(elapsed_ns) * rate_ / 1000000000u;
  const auto burst = static_cast<std::int64_t>(burst_);
  if (earned >= static_cast<Wide>(burst - tokens_)) {
    tokens_ = burst;
    last_refill_ = now;
  } else {
    tokens_ += static_cast<std::int64_t>(earned);
    const auto used_ns = static_cast<std::int64_t>(earned * 1000000000u / rate_);
    const std::int64_t ns = last_refill_.tv_nsec + used_ns;
    last_refill_.tv_sec += static_cast<time_t>(ns / 1000000000);
    last_refill_.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  tokens_ -= static_cast<std::int64_t>(std::min<std::size_t>(w, INT32_MAX));
  if (tokens_ >= 0) return;
  // The debt stays: the sleep pays it off, and whatever the sleep overran
  // is credited at the next write.
  const auto debt = static_cast<Wide>(-tokens_);
  hooks->sleep_usec(static_cast<std::uint64_t>((debt * 1000000u + rate_ - 1) / rate_));
}

namespace {

// The bucket of descriptors that no connection owns (tests that drive the
// primitives on a bare socket).
BwLimiter bare_limiter;
std::mutex bare_mutex;
const ConnectionBackend bare_backend{};

}  // namespace

// Everything that belongs to one connection. Only the thread that owns the
// connection at the moment uses it, so none of it is locked.
struct Connection {
  int read_fd = -1;
  int write_fd = -1;
  bool is_socket = false;
  ConnectionBackend backend;
  Bytes out;  // gathered sends
  std::size_t out_len = 0;
  Bytes in;  // read ahead
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  BwLimiter limiter;
  int timeout_sec = 0;
  // An end by which the exchange must be over, whatever moves (the
  // handshake's), or none.
  bool has_deadline = false;
  timespec deadline{};
  int deadline_sec = 0;
  // When bytes last moved, or the wait for them began: the idle deadline
  // counts from here.
  timespec moved{};
  // A write ran out of time: the peer does not read, so later writes (the
  // flush of a detach) fail at once instead of waiting again.
  bool write_stalled = false;
  long socket_timeout_ms = 0;  // what the sockets were last given
  // The minimum rate: the window began at window_start, when the counters
  // stood at window_base. Time spent away from the peer (depth 0 since
  // left_peer) moves the start on, as it is not the peer's doing.
  std::uint64_t min_rate = 0;
  int window_sec = 0;
  timespec window_start{};
  std::uint64_t window_base = 0;
  int depth = 0;
  timespec left_peer{};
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
const ConnectionBackend &backend_of(const Connection *c) { return c ? c->backend : bare_backend; }
bool plain(const Connection *c) { return !c || c->backend.type == &CONNECTION_FD; }

bool rate_watched(const Connection *c) { return c && c->min_rate > 0 && c->window_sec > 0; }

bool limited(const Connection *c) { return c && (c->timeout_sec > 0 || c->has_deadline || rate_watched(c)); }

long ms_until(const timespec &end, const timespec &now) {
  return (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
}

// Milliseconds the next wait may take: what is left of the idle deadline
// since bytes last moved, or of the connection's end, whichever is sooner;
// -1 for no limit, 0 when one has run out.
long wait_budget_ms(const Connection &c) {
  const timespec now = real_now();
  long ms = -1;
  if (c.timeout_sec > 0) ms = std::max(0L, c.timeout_sec * 1000L + ms_until(c.moved, now));
  if (c.has_deadline) {
    const long left = std::max(0L, ms_until(c.deadline, now));
    if (ms < 0 || left < ms) ms = left;
  }
  if (rate_watched(&c)) {
    const long left = std::max(0L, c.window_sec * 1000L + ms_until(c.window_start, now));
    if (ms < 0 || left < ms) ms = left;
  }
  return ms;
}

std::uint64_t moved_total(const Connection &c) {
  return c.counters->sent.load(std::memory_order_relaxed) + c.counters->received.load(std::memory_order_relaxed);
}

void add_ns(timespec &t, std::int64_t ns) {
  const std::int64_t total = t.tv_nsec + ns;
  t.tv_sec += static_cast<time_t>(total / 1000000000);
  t.tv_nsec = static_cast<long>(total % 1000000000);
}

// While one of these lives the connection waits on its peer: only that
// time counts towards the minimum rate's window.
class PeerWait {
 public:
  explicit PeerWait(Connection *c) : c_(rate_watched(c) ? c : nullptr) {
    if (!c_ || c_->depth++ > 0) return;
    const timespec now = real_now();
    const std::int64_t away = (static_cast<std::int64_t>(now.tv_sec) - c_->left_peer.tv_sec) * 1000000000 +
                              now.tv_nsec - c_->left_peer.tv_nsec;
    if (away > 0) add_ns(c_->window_start, away);
  }
  ~PeerWait() {
    if (c_ && --c_->depth == 0) c_->left_peer = real_now();
  }
  PeerWait(const PeerWait &) = delete;
  PeerWait &operator=(const PeerWait &) = delete;

 private:
  Connection *c_;
};

// The start of a read or write: nothing has been waited for yet.
void begin_wait(Connection *c) {
  if (c) c->moved = real_now();
}

void set_socket_timeout(Connection &c, long ms) {
  if (!c.is_socket || ms == c.socket_timeout_ms) return;
  c.socket_timeout_ms = ms;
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

// A blocking call on a socket stops by the socket's own timer, which it
// restarts for every piece it moves: it is given what is left.
void bound_blocking_call(Connection *c) {
  if (!limited(c) || !c->is_socket) return;
  // In steps of a tenth of a second, so that a budget that has barely moved
  // costs no system calls.
  const long ms = wait_budget_ms(*c);
  set_socket_timeout(*c, ms < 100 ? std::max(1L, ms) : (ms + 99) / 100 * 100);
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
std::string failure_cause(ssize_t r, int err, const std::string &backend_error) {
  if (!backend_error.empty()) return backend_error;
  return r == 0 ? "the peer closed it" : errno_text(err);
}

std::string backend_error(const Connection *c) {
  const ConnectionBackend &b = backend_of(c);
  return b.type->last_error(b.session);
}

void log_timeout(Connection *c) {
  if (c) c->counters->timed_out = true;
  if (c && c->has_deadline && ms_until(c->deadline, real_now()) <= 1) {
    log_message(LOG_LEVEL_ERROR, "Connection timed out: the exchange did not end within %d s", c->deadline_sec);
  } else {
    log_message(LOG_LEVEL_ERROR, "Connection timed out: nothing moved for %d s", c ? c->timeout_sec : 0);
  }
  report_lost(c, "it timed out");
}

bool window_over(const Connection *c) {
  return rate_watched(c) && c->window_sec * 1000L + ms_until(c->window_start, real_now()) <= 0;
}

// At the end of a window of the minimum rate: true, logged with errno
// ETIMEDOUT, when the peer moved some bytes but too few; else a new window
// begins.
bool too_slow(Connection *c) {
  if (!window_over(c)) return false;
  const std::uint64_t moved = moved_total(*c) - c->window_base;
  const std::uint64_t least = c->min_rate * static_cast<std::uint64_t>(c->window_sec);
  if (moved > 0 && moved < least) {
    c->counters->timed_out = true;
    c->write_stalled = true;  // nor is a last flush waited for
    log_message(LOG_LEVEL_ERROR, "Connection too slow: %llu bytes moved in %d s, fewer than %llu a second",
                static_cast<unsigned long long>(moved), c->window_sec, static_cast<unsigned long long>(c->min_rate));
    report_lost(c, "it was too slow");
    errno = ETIMEDOUT;
    return true;
  }
  c->window_start = real_now();
  c->window_base = moved_total(*c);
  return false;
}

// True when fd became ready within the connection's limits; false, logged
// with errno ETIMEDOUT, when they ran out first.
bool wait_ready(Connection *c, int fd, short events) {
  const ConnectionBackend &b = backend_of(c);
  if (events == POLLIN && b.type->pending(b.session)) return true;
  pollfd p{fd, events, 0};
  for (;;) {
    const long budget = limited(c) ? wait_budget_ms(*c) : -1;
    int r = budget == 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<long>(budget, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && window_over(c)) {
      if (too_slow(c)) return false;
      continue;
    }
    if (r == 0) {
      if (events == POLLOUT && c) c->write_stalled = true;
      log_timeout(c);
      errno = ETIMEDOUT;
      return false;
    }
    return true;
  }
}

// Pipes are polled before each call, so that a call never blocks past the
// deadline; sockets are bounded by bound_blocking_call or never block.
bool poll_first(const Connection *c) { return limited(c) && !c->is_socket; }

// A socket's own limit passed.
bool timed_out(const Connection *c, int err) { return limited(c) && (err == EAGAIN || err == EWOULDBLOCK); }

// A socket under a deadline is written without blocking, so that every
// wait is a poll that counts from when bytes last moved: a blocking write,
// sendfile or TLS flush restarts the socket's timer for each piece it moves.
class NonBlockingWrites {
 public:
  NonBlockingWrites(const Connection *c, int fd) {
    if (!limited(c) || !c->is_socket) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    fd_ = fd;
    flags_ = flags;
  }
  ~NonBlockingWrites() {
    if (fd_ >= 0) {
      const int err = errno;
      ::fcntl(fd_, F_SETFL, flags_);
      errno = err;
    }
  }
  NonBlockingWrites(const NonBlockingWrites &) = delete;
  NonBlockingWrites &operator=(const NonBlockingWrites &) = delete;

 private:
  int fd_ = -1;
  int flags_ = 0;
};

void log_flush_failure(Connection *c) {
  const int err = errno;
  if (timed_out(c, err)) {
    c->write_stalled = true;
    log_timeout(c);
  } else {
    log_message(LOG_LEVEL_ERROR, "Could not send data");
  }
  report_lost(c, failure_cause(-1, err, backend_error(c)));
}

bool write_stalled(const Connection *c) {
  if (!c || !c->write_stalled) return false;
  errno = ETIMEDOUT;
  return true;
}

// Sends what the backend holds back, waiting within the connection's
// limits while the socket is full; each step that sends some counts as
// bytes that moved.
bool flush_backend(Connection *c) {
  // A plain descriptor holds nothing back.
  if (plain(c)) return true;
  if (write_stalled(c)) return false;
  PeerWait waiting(c);
  NonBlockingWrites nonblocking(c, c->write_fd);
  begin_wait(c);
  ssize_t before = -1;
  for (;;) {
    const ssize_t left = c->backend.type->flush(c->backend.session);
    if (left == 0) return true;
    if (left < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      log_flush_failure(c);
      return false;
    }
    if (before >= 0 && left < before) begin_wait(c);
    before = left;
    if (!wait_ready(c, c->write_fd, POLLOUT)) {
      backend_error(c);  // the library's reasons, logged
      return false;
    }
  }
}

// Writes every byte, in limiter-sized pieces when a limit is set.
bool write_all(Connection *c, int fd, const std::uint8_t *p, std::size_t size) {
  if (write_stalled(c)) return false;
  const int out = out_fd(c, fd);
  const ConnectionBackend &b = backend_of(c);
  BwLimiter *limiter = c ? &c->limiter : &bare_limiter;
  PeerWait waiting(c);
  begin_wait(c);
  NonBlockingWrites nonblocking(c, out);
  std::size_t sent = 0;
  while (sent < size) {
    std::size_t piece = std::min(size - sent, b.type->max_piece);
    // A backend's write that moves some is only seen whole: under a limit,
    // pieces small enough that each is progress.
    if (limited(c) && !plain(c) && piece > BW_MAX_PIECE) piece = BW_MAX_PIECE;
    piece = std::min(piece, limiter->piece());
    if (poll_first(c) && piece > PIPE_PIECE) piece = PIPE_PIECE;
    if (poll_first(c) && !wait_ready(c, out, POLLOUT)) return false;
    bound_blocking_call(c);
    ssize_t w = b.type->write(b.session, out, p + sent, piece);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(c, out, POLLOUT)) return false;
      continue;
    }
    if (w <= 0) {
      const int err = errno;
      log_message(LOG_LEVEL_ERROR, "Could not send data");
      report_lost(c, failure_cause(-1, err, backend_error(c)));
      return false;
    }
    sent += static_cast<std::size_t>(w);
    if (c) {
      begin_wait(c);
      c->counters->sent.fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
      if (too_slow(c)) return false;
    }
    if (limiter->rate() != 0) {
      if (c) {
        limiter->throttle(static_cast<std::size_t>(w));
      } else {
        std::lock_guard<std::mutex> lock(bare_mutex);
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
  const ConnectionBackend &b = backend_of(c);
  size = std::min(size, b.type->max_piece);
  PeerWait waiting(c);
  begin_wait(c);
  for (;;) {
    if (poll_first(c) && !wait_ready(c, in, POLLIN)) return -1;
    // What was written must be out before the peer is waited for.
    if (!flush_backend(c)) return -1;
    bound_blocking_call(c);
    ssize_t r = b.type->read(b.session, in, p, size);
    const int err = errno;
    if (r < 0 && timed_out(c, err)) {
      // The socket's timer ran out; what is left of the deadline decides.
      if (!wait_ready(c, in, POLLIN)) return -1;
      continue;
    }
    if (r == 0) log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
    if (r < 0) log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
    if (r <= 0) report_lost(c, failure_cause(r, err, backend_error(c)));
    if (r > 0 && c) {
      c->counters->received.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      if (too_slow(c)) return -1;
    }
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
  return flush_backend(c);
}

}  // namespace

void io_set_bw_hooks(const BwHooks *hooks) { bw_hooks = hooks ? hooks : &real_hooks; }

void connection_set_bare_limit_for_test(std::uint64_t bytes_per_sec) {
  std::lock_guard<std::mutex> lock(bare_mutex);
  bare_limiter.reset(bytes_per_sec);
}

bool io_buffer_attach(int fd, const ConnectionOptions &options) {
  io_buffer_detach(fd);
  std::unique_ptr<Connection> c(new (std::nothrow) Connection);
  if (!c) return false;
  c->read_fd = options.read_fd >= 0 ? options.read_fd : fd;
  c->write_fd = options.write_fd >= 0 ? options.write_fd : fd;
  if (options.backend.type) c->backend = options.backend;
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
  c->limiter.reset(options.bwlimit);
  c->timeout_sec = std::max(0, options.timeout);
  if (options.deadline > 0) {
    c->has_deadline = true;
    c->deadline_sec = options.deadline;
    c->deadline = real_now();
    c->deadline.tv_sec += options.deadline;
  }
  c->counters = options.counters;
  if (c->timeout_sec > 0) set_socket_timeout(*c, c->timeout_sec * 1000L);
  try {
    if (!c->counters) c->counters = std::make_shared<WireCounters>();
    if (options.min_rate > 0 && options.min_rate_window > 0) {
      c->min_rate = options.min_rate;
      c->window_sec = options.min_rate_window;
      c->window_start = c->left_peer = real_now();
      c->window_base = moved_total(*c);
    }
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

ConnectionBackend connection_backend(int fd) {
  Connection *c = find(fd);
  return c ? c->backend : ConnectionBackend{};
}

void connection_set_timeout(int fd, int seconds) {
  Connection *c = find(fd);
  if (!c) return;
  c->timeout_sec = seconds < 0 ? 0 : seconds;
  set_socket_timeout(*c, c->timeout_sec * 1000L);
}

int connection_timeout(int fd) {
  Connection *c = find(fd);
  return c ? c->timeout_sec : 0;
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

bool connection_write(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  Connection *c = find(fd);
  if (!buffered(c)) return write_all(c, fd, p, size);
  // Large pieces skip the copy, but only after what was gathered before them.
  const bool gather = size <= IO_BUFFER_SIZE / 2;
  if ((!gather || size > IO_BUFFER_SIZE - c->out_len) && !flush_out(c, fd)) return false;
  if (!gather) return write_all(c, fd, p, size);
  if (size > 0) std::memcpy(c->out.get() + c->out_len, p, size);
  c->out_len += size;
  return true;
}

bool connection_readable(int fd) {
  const Connection *c = find(fd);
  if (c && c->in && c->in_pos < c->in_len) return true;
  const ConnectionBackend &b = backend_of(c);
  if (b.type->pending(b.session)) return true;
  pollfd p{in_fd(c, fd), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool connection_unread(int fd, std::size_t n) {
  Connection *c = find(fd);
  if (!c || !c->in || c->in_pos < n) return false;
  c->in_pos -= n;
  return true;
}

bool connection_peek(int fd, void *data, std::size_t n) {
  const Connection *c = find(fd);
  if (!c || !c->in || c->in_len - c->in_pos < n) return false;
  if (n > 0) std::memcpy(data, c->in.get() + c->in_pos, n);
  return true;
}

bool connection_read(int fd, void *data, std::size_t size) {
  auto *p = static_cast<std::uint8_t *>(data);
  Connection *c = find(fd);
  std::size_t got = 0;
  if (!buffered(c)) {
    while (got < size) {
      ssize_t r = read_some(c, fd, p + got, size - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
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
  return true;
}

bool connection_kernel_copy_allowed(int fd) {
  Connection *c = find(fd);
  if (!c) {
    std::lock_guard<std::mutex> lock(bare_mutex);
    return bare_limiter.rate() == 0;
  }
  return c->backend.type->kernel_copy;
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
  if (!flush_out(c, fd) || write_stalled(c)) return false;
  const int out = out_fd(c, fd);
  off_t offset = static_cast<off_t>(start);
  const std::uint64_t end = start + length;
  const auto cut = [&] {
    if (copied) *copied = static_cast<std::uint64_t>(offset) - start;
    return false;
  };
  PeerWait waiting(c);
  begin_wait(c);
  NonBlockingWrites nonblocking(c, out);
  while (static_cast<std::uint64_t>(offset) < end) {
    if (poll_first(c) && !wait_ready(c, out, POLLOUT)) return cut();
    std::size_t want = static_cast<std::size_t>(end - static_cast<std::uint64_t>(offset));
    if (poll_first(c) && want > PIPE_PIECE) want = PIPE_PIECE;
    // Several calls of a few megabytes each rather than one of gigabytes,
    // so that a deadline is looked at between them.
    if (limited(c) && want > KERNEL_COPY_PIECE) want = KERNEL_COPY_PIECE;
    // Under a send limit the kernel copies in the limiter's pieces, each
    // paid for before the next.
    if (c) want = std::min(want, c->limiter.piece());
    ssize_t r = ::sendfile(out, file_fd, &offset, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && c && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(c, out, POLLOUT)) return cut();
      continue;
    }
    if (r > 0 && c) {
      begin_wait(c);
      c->counters->sent.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      if (too_slow(c)) return cut();
      c->limiter.throttle(static_cast<std::size_t>(r));
    }
    if (r <= 0) {
      // An early end is the file's; an error of the socket is the connection's.
      if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) report_lost(c, errno_text(errno));
      if (r == 0) errno = 0;  // the file ended before its length
      return cut();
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
    if (!connection_read(fd, buf.get(), k)) return -1;
    if (*out_errno == 0) write_file_all(out_fd, buf.get(), k, out_errno);
    n -= k;
  }
  return 1;
}

}  // namespace

int receive_n_data_to_fd(int fd, std::uint64_t n, int out_fd, int *out_errno) {
  *out_errno = 0;
  Connection *c = find(fd);
  if (!backend_of(c).type->kernel_copy) return 0;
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
  if (poll_first(c)) return copy_to_fd(fd, n, out_fd, out_errno);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return copy_to_fd(fd, n, out_fd, out_errno);
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, static_cast<int>(SPLICE_PIECE));
  std::uint8_t scratch[65536];
  bool first = true;
  PeerWait waiting(c);
  begin_wait(c);
  while (n > 0) {
    bound_blocking_call(c);
    ssize_t r =
        ::splice(in, nullptr, wr.get(), nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n, SPLICE_PIECE)),
                 SPLICE_F_MOVE | SPLICE_F_MORE);
    if (r < 0 && errno == EINTR) continue;
    // A descriptor that cannot be spliced from says so at once.
    if (r < 0 && first && errno == EINVAL) return copy_to_fd(fd, n, out_fd, out_errno);
    first = false;
    if (r < 0 && timed_out(c, errno)) {
      if (!wait_ready(c, in, POLLIN)) return -1;
      continue;
    }
    if (r <= 0) {
      const int err = errno;
      if (r == 0) {
        log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
      } else {
        log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
      }
      report_lost(c, failure_cause(r, err, {}));
      return -1;
    }
    n -= static_cast<std::uint64_t>(r);
    if (c) {
      begin_wait(c);
      c->counters->received.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      if (too_slow(c)) return -1;
    }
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

}  // namespace tarnwell
