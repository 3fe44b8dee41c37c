#include "protocol.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "log.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

thread_local int io_read_fd = -1;
thread_local int io_write_fd = -1;
SSL *io_ssl = nullptr;

std::uint64_t io_bwlimit = 0;
int io_timeout_sec = 0;
std::int64_t bw_tokens = 0;
timespec bw_last_refill{};

constexpr std::size_t BW_MAX_PIECE = 65536;
// SSL_read and SSL_write take an int count.
constexpr std::size_t TLS_MAX_PIECE = 1u << 30;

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
const BwHooks *bw_hooks = &real_hooks;

int io_fd(int dir_fd, int fd) { return dir_fd != -1 ? dir_fd : fd; }

const char *const status_names[] = {"OK",      "ERROR", "FINISHED",        "NEXT",      "CHUNK",
                                    "UNKNOWN", "CHECK", "DELTA_SIGNATURE", "DELTA_DATA"};

}  // namespace

const char *status_to_string(Status status) {
  int v = static_cast<int>(status);
  if (v < 0 || v > 8) return "UNKNOWN";
  return status_names[v];
}

void io_set_fds(int read_fd, int write_fd) {
  io_read_fd = read_fd;
  io_write_fd = write_fd;
}

void io_set_bwlimit(std::uint64_t bytes_per_sec) {
  io_bwlimit = bytes_per_sec;
  bw_tokens = static_cast<std::int64_t>(bytes_per_sec);
  bw_last_refill = bw_hooks->now();
}

std::uint64_t io_get_bwlimit() { return io_bwlimit; }

void io_set_timeout(int seconds) { io_timeout_sec = seconds < 0 ? 0 : seconds; }
int io_get_timeout() { return io_timeout_sec; }

void io_set_ssl(ssl_st *ssl) { io_ssl = ssl; }
ssl_st *io_get_ssl() { return io_ssl; }

void io_set_bw_hooks(const BwHooks *hooks) { bw_hooks = hooks ? hooks : &real_hooks; }

std::int64_t bw_tokens_for_test() { return bw_tokens; }

void bw_throttle(std::size_t w) {
  if (io_bwlimit == 0) return;
  timespec now = bw_hooks->now();
  double elapsed_ns = static_cast<double>(now.tv_sec - bw_last_refill.tv_sec) * 1e9 +
                      static_cast<double>(now.tv_nsec - bw_last_refill.tv_nsec);
  bw_last_refill = now;
  const double limit = static_cast<double>(io_bwlimit);
  std::int64_t credit = static_cast<std::int64_t>(elapsed_ns * limit / 1e9) + bw_tokens;
  if (credit > static_cast<std::int64_t>(io_bwlimit)) credit = static_cast<std::int64_t>(io_bwlimit);
  bw_tokens = credit - static_cast<std::int64_t>(w);
  if (bw_tokens >= 0) return;

  auto wait_us = static_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(w) - credit) / limit * 1e6);
  // Waits above a millisecond are slept in whole milliseconds.
  bw_hooks->sleep_usec(wait_us <= 999 ? wait_us : wait_us / 1000 * 1000);
  bw_tokens = 0;
  bw_last_refill = bw_hooks->now();
}

namespace {

// Writes every byte, in limiter-sized pieces when a limit is set.
bool write_all(int out, const std::uint8_t *p, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    std::size_t piece = size - sent;
    if (io_bwlimit != 0 && piece > BW_MAX_PIECE) piece = BW_MAX_PIECE;
    ssize_t w;
    if (io_ssl) {
      if (piece > TLS_MAX_PIECE) piece = TLS_MAX_PIECE;
      w = SSL_write(io_ssl, p + sent, static_cast<int>(piece));
    } else {
      w = ::write(out, p + sent, piece);
    }
    if (w <= 0) {
      log_message(LOG_LEVEL_ERROR, "Could not send data");
      return false;
    }
    sent += static_cast<std::size_t>(w);
    if (io_bwlimit != 0) bw_throttle(static_cast<std::size_t>(w));
  }
  return true;
}

// One read of at most size bytes; 0 at the peer's end, negative on error
// (both logged).
ssize_t read_some(int in, std::uint8_t *p, std::size_t size) {
  ssize_t r;
  if (io_ssl) {
    if (size > TLS_MAX_PIECE) size = TLS_MAX_PIECE;
    r = SSL_read(io_ssl, p, static_cast<int>(size));
  } else {
    r = ::read(in, p, size);
  }
  if (r == 0) log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
  if (r < 0) log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
  return r;
}

constexpr std::size_t IO_BUFFER_SIZE = 65536;

// The calling thread's buffered connection: small sends gather here until
// the buffer fills, a receive begins, or io_flush; receives read ahead.
struct ConnectionBuffer {
  int fd = -1;
  Bytes out;
  std::size_t out_len = 0;
  Bytes in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
};
thread_local ConnectionBuffer conn;

bool buffered(int fd) { return fd >= 0 && conn.fd == fd; }

bool flush_out(int fd) {
  if (conn.out_len == 0) return true;
  std::size_t n = conn.out_len;
  conn.out_len = 0;
  return write_all(io_fd(io_write_fd, fd), conn.out.get(), n);
}

}  // namespace

void io_buffer_attach(int fd) {
  io_buffer_detach(conn.fd);
  Bytes out = bytes_alloc(IO_BUFFER_SIZE);
  Bytes in = bytes_alloc(IO_BUFFER_SIZE);
  if (!out || !in) return;  // stays unbuffered, which is only slower
  conn.fd = fd;
  conn.out = std::move(out);
  conn.in = std::move(in);
  conn.out_len = conn.in_pos = conn.in_len = 0;
}

bool io_flush(int fd) { return !buffered(fd) || flush_out(fd); }

bool io_buffer_detach(int fd) {
  if (!buffered(fd)) return true;
  bool ok = flush_out(fd);
  conn = ConnectionBuffer{};
  return ok;
}

bool send_n_data(int fd, const void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", size);
  const auto *p = static_cast<const std::uint8_t *>(data);
  if (buffered(fd)) {
    // Large pieces skip the copy, but only after what was gathered before them.
    const bool gather = size <= IO_BUFFER_SIZE / 2;
    if ((!gather || size > IO_BUFFER_SIZE - conn.out_len) && !flush_out(fd)) return false;
    if (gather) {
      if (size > 0) std::memcpy(conn.out.get() + conn.out_len, p, size);
      conn.out_len += size;
    } else if (!write_all(io_fd(io_write_fd, fd), p, size)) {
      return false;
    }
  } else if (!write_all(io_fd(io_write_fd, fd), p, size)) {
    return false;
  }
  log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", size);
  return true;
}

bool receive_n_data(int fd, void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", size);
  auto *p = static_cast<std::uint8_t *>(data);
  const int in = io_fd(io_read_fd, fd);
  std::size_t got = 0;
  if (buffered(fd)) {
    // The peer may be waiting for what was gathered before it answers.
    if (!flush_out(fd)) return false;
    while (got < size) {
      if (conn.in_pos < conn.in_len) {
        std::size_t take = std::min(size - got, conn.in_len - conn.in_pos);
        std::memcpy(p + got, conn.in.get() + conn.in_pos, take);
        conn.in_pos += take;
        got += take;
        continue;
      }
      // Large remainders go straight into the caller's buffer.
      bool direct = size - got >= IO_BUFFER_SIZE;
      ssize_t r = direct ? read_some(in, p + got, size - got) : read_some(in, conn.in.get(), IO_BUFFER_SIZE);
      if (r <= 0) return false;
      if (direct) {
        got += static_cast<std::size_t>(r);
      } else {
        conn.in_pos = 0;
        conn.in_len = static_cast<std::size_t>(r);
      }
    }
  } else {
    while (got < size) {
      ssize_t r = read_some(in, p + got, size - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
  }
  log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", got);
  return true;
}

bool connection_kernel_copy_allowed(int) { return io_ssl == nullptr && io_bwlimit == 0; }

bool send_file_contents(int fd, int file_fd, std::uint64_t length, std::uint64_t *copied) {
  if (copied) *copied = 0;
  if (!connection_kernel_copy_allowed(fd)) {
    log_message(LOG_LEVEL_ERROR, "A kernel copy is not allowed on this connection");
    return false;
  }
  // The kernel writes past the gather buffer: what was gathered goes first.
  if (!io_flush(fd)) return false;
  const int out = io_fd(io_write_fd, fd);
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    ssize_t r = ::sendfile(out, file_fd, &offset, static_cast<std::size_t>(length - static_cast<std::uint64_t>(offset)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (copied) *copied = static_cast<std::uint64_t>(offset);
      if (r == 0) errno = 0;  // the file ended before its length
      return false;
    }
  }
  if (copied) *copied = length;
  return true;
}

namespace {

// Writes to a file, not the connection.
bool write_file_all(int out, const std::uint8_t *p, std::size_t n, int *err) {
  while (n > 0) {
    ssize_t w = ::write(out, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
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
  if (io_ssl) return 0;
  log_message(LOG_LEVEL_DEBUG, "    Receiving n Data to a file: %llu", static_cast<unsigned long long>(n));
  const int in = io_fd(io_read_fd, fd);
  if (buffered(fd)) {
    // The peer may be waiting for what was gathered before it sends.
    if (!flush_out(fd)) return -1;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, conn.in_len - conn.in_pos));
    if (take > 0) write_file_all(out_fd, conn.in.get() + conn.in_pos, take, out_errno);
    conn.in_pos += take;
    n -= take;
  }
  if (n == 0) return 1;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return copy_to_fd(fd, n, out_fd, out_errno);
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, static_cast<int>(SPLICE_PIECE));
  std::uint8_t scratch[65536];
  bool first = true;
  while (n > 0) {
    ssize_t r = ::splice(in, nullptr, wr.get(), nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n, SPLICE_PIECE)),
                         SPLICE_F_MOVE | SPLICE_F_MORE);
    if (r < 0 && errno == EINTR) continue;
    // A descriptor that cannot be spliced from says so at once.
    if (r < 0 && first && errno == EINVAL) return copy_to_fd(fd, n, out_fd, out_errno);
    first = false;
    if (r == 0) {
      log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
      return -1;
    }
    if (r < 0) {
      log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
      return -1;
    }
    n -= static_cast<std::uint64_t>(r);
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
