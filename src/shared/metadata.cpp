#include "metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

// The record is tiny, but a failed allocation still must not throw out of
// a parser of peer input.
std::unique_ptr<FileMetadata> new_metadata() {
  try {
    return std::make_unique<FileMetadata>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

void metadata_to_buf(ByteWriter &out, const FileMetadata *m) {
  if (!m) {
    out.i32(0);
    return;
  }
  out.i32(1);
  out.u32(m->mode);
  out.u32(m->uid);
  out.u32(m->gid);
  out.i64(m->mtime_sec);
  out.i64(m->mtime_nsec);
}

std::unique_ptr<FileMetadata> metadata_from_buf(ByteReader &in, bool *ok) {
  std::uint32_t present = 0;
  // Only peeked, so that the returns for a short record or a failed allocation leave the reader in
  // front of it.
  if (!in.peek_u32(&present)) {
    *ok = false;
    return nullptr;
  }
  if (present == 0) {
    in.u32(&present);
    *ok = true;
    return nullptr;
  }
  // The present word is still unread and counts here: four 4-byte fields and two 8-byte ones make
  // 32. Past this check the reads below have their bytes.
  if (in.remaining() < METADATA_PRESENT_SIZE) {
    *ok = false;
    return nullptr;
  }
  auto m = new_metadata();
  if (!m) {
    *ok = false;
    return nullptr;
  }
  in.u32(&present);
  in.u32(&m->mode);
  in.u32(&m->uid);
  in.u32(&m->gid);
  in.i64(&m->mtime_sec);
  in.i64(&m->mtime_nsec);
  *ok = true;
  return m;
}

bool metadata_mtime_valid(const FileMetadata &m) {
  return m.mtime_nsec >= 0 && m.mtime_nsec < 1000000000 && std::in_range<time_t>(m.mtime_sec);
}

bool metadata_mtime_kept(const FileMetadata &m, const struct stat &st) {
  const std::int64_t got = st.st_mtim.tv_sec;
  // Ordered first, so that the difference cannot overflow at either end.
  const std::int64_t lo = std::min(got, m.mtime_sec), hi = std::max(got, m.mtime_sec);
  // Seconds 100 against 101 differ by 1 and pass; 100 against 102 fail. Unsigned subtraction holds
  // even the widest gap, 2^64 - 1. Nanoseconds are not compared.
  return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) <= 1;
}

// The wire form is the buffer form: one writer and one reader of the fields.
bool metadata_send(int fd, const FileMetadata *m) {
  std::uint8_t buf[METADATA_PRESENT_SIZE];
  ByteWriter w(buf, sizeof buf);
  metadata_to_buf(w, m);
  return send_n_data(fd, buf, w.written());
}

std::unique_ptr<FileMetadata> metadata_receive(int fd, int *ok) {
  int dummy = 1;
  if (!ok) ok = &dummy;
  std::uint8_t buf[METADATA_PRESENT_SIZE];
  std::size_t form = METADATA_ABSENT_SIZE;
  bool read = receive_n_data(fd, buf, METADATA_ABSENT_SIZE);
  if (read && load_le32(buf) != 0) {
    form = METADATA_PRESENT_SIZE;
    read = receive_n_data(fd, buf + METADATA_ABSENT_SIZE, METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE);
  }
  bool parsed = false;
  std::unique_ptr<FileMetadata> m;
  if (read) {
    ByteReader r(buf, form);
    m = metadata_from_buf(r, &parsed);
  }
  *ok = read && parsed ? 1 : 0;
  return m;
}

}  // namespace tarnwell
