/*
 * Turns integers, statuses, strings and buffers into bytes on a connection and back. Integers have
 * a fixed width and little-endian order; strings and buffers are a 64-bit length followed by the
 * bytes. Everything passes through send_n_data and receive_n_data, which hand it to the connection
 * layer. Nothing on the wire names the type that follows, so both ends must make matching calls in
 * the same order, and bytes consumed before a failure are not put back.
 */
#include "protocol.hpp"

#include <climits>
#include <cstdint>

#include "log.hpp"

namespace tarnwell {

// The names are indexed by the number of the status, so their order must follow the enum. A new
// status needs a name here and a higher bound below.
const char *status_to_string(Status status) {
  static const char *const names[] = {"OK",      "ERROR", "FINISHED",        "NEXT",      "CHUNK",
                                      "UNKNOWN", "CHECK", "DELTA_SIGNATURE", "DELTA_DATA"};
  int v = static_cast<int>(status);
  if (v < 0 || v > 8) return "UNKNOWN";
  return names[v];
}

bool send_n_data(int fd, const void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", size);
  if (!connection_write(fd, data, size)) return false;
  log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", size);
  return true;
}

bool receive_n_data(int fd, void *data, std::size_t size) {
  log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", size);
  if (!connection_read(fd, data, size)) return false;
  log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", size);
  return true;
}

// The byte order is fixed whatever the machine: 258 goes out as 2, 1 and six zero bytes.
bool send_u64(int fd, std::uint64_t value) {
  std::uint8_t b[8];
  store_le64(b, value);
  return send_n_data(fd, b, sizeof b);
}

// On failure *value is left as it was, so callers must check the result before using it.
bool receive_u64(int fd, std::uint64_t *value) {
  std::uint8_t b[8];
  if (!receive_n_data(fd, b, sizeof b)) return false;
  *value = load_le64(b);
  return true;
}

// Signed values travel as their two's complement bits: -1 is eight bytes of 255, and the cast in
// receive_i64 restores it.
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

// Any number the peer sends comes back as a Status, so callers need a branch for values that no
// enumerator has; the log shows those as UNKNOWN.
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

// Reads the length, then the text in growing steps. An empty string is a valid result, distinct
// from nullopt.
std::optional<std::string> receive_str(int fd, std::size_t max) {
  std::uint64_t len;
  if (!receive_u64(fd, &len)) return std::nullopt;
  // The refused text stays unread on the connection, so the caller cannot go on to read another
  // message from it.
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
    // Each step is 64 KiB or as much as has already arrived, whichever is larger. A string of
    // 200,000 bytes comes in reads of 65,536, 65,536 and 68,928.
    std::size_t step = got < 65536 ? 65536 : got;
    if (want > step) want = step;
    // resize throws when memory runs out; callers see the same empty result as for a broken
    // connection.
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

// Uses the same layout as send_str: receive_data reads what this writes.
bool send_buffer(int fd, const void *p, std::size_t n) {
  if (!send_u64(fd, n)) return false;
  if (!send_n_data(fd, p, n)) return false;
  log_message(LOG_LEVEL_DEBUG, "Send %lld data", static_cast<long long>(n));
  return true;
}

bool send_data(int fd, const Data &data) { return send_buffer(fd, data.bytes(), data.size); }

// Holds the whole buffer in memory, unlike a PayloadSource, and takes no limit from the caller.
std::unique_ptr<Data> receive_data(int fd) {
  std::uint64_t n;
  if (!receive_u64(fd, &n)) return nullptr;
  // Past this check the length also fits std::size_t, so the casts below lose nothing.
  if (n > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  // Uninitialised and nothrow: an absurd size fails here, and pages the peer
  // never fills are never committed.
  Bytes buf = bytes_alloc(static_cast<std::size_t>(n));
  if (!buf) return nullptr;
  if (!receive_n_data(fd, buf.get(), static_cast<std::size_t>(n))) return nullptr;
  log_message(LOG_LEVEL_DEBUG, "Received %lld data", static_cast<long long>(n));
  // Ownership of the bytes passes to the Data; on the earlier returns buf frees them itself.
  return data_create(std::move(buf), static_cast<std::size_t>(n));
}

}  // namespace tarnwell
