// Owned byte buffers and the one little-endian writer / bounds-checked reader
// used by every in-memory byte layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tarnwell {

using Bytes = std::unique_ptr<std::uint8_t[]>;

// Uninitialised buffer of n bytes, or null when it cannot be allocated. Never
// throws, so a size announced by a peer fails cleanly. Untouched pages cost
// nothing, so a large request only costs what is later written into it.
Bytes bytes_alloc(std::size_t n);

// Grows (or shrinks) buf from old_size to new_size, keeping the first
// min(old,new) bytes. False, with buf unchanged, when memory runs out.
bool bytes_resize(Bytes &buf, std::size_t old_size, std::size_t new_size);

// A byte buffer and its size. In the reserved form data is null and size is
// already set (a file whose contents are not loaded yet).
struct Data {
  Bytes data;
  std::size_t size = 0;

  std::uint8_t *bytes() { return data.get(); }
  const std::uint8_t *bytes() const { return data.get(); }
};

// Fresh uninitialised buffer of size bytes; null (logged) on failure.
std::unique_ptr<Data> data_create_empty(std::size_t size);
// Null buffer with size set.
std::unique_ptr<Data> data_create_reserve(std::size_t size);
// Adopts buf, which holds size bytes.
std::unique_ptr<Data> data_create(Bytes buf, std::size_t size);

inline void store_le16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t *p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t load_le32(const std::uint8_t *p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t load_le64(const std::uint8_t *p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes little-endian values into a buffer the caller sized beforehand.
// Writing past the end is a programming error; it is refused and remembered
// in ok() rather than overrunning.
class ByteWriter {
 public:
  ByteWriter(std::uint8_t *buf, std::size_t capacity) : buf_(buf), cap_(capacity) {}
  void u8(std::uint8_t v) {
    if (room(1)) buf_[pos_++] = v;
  }
  void u32(std::uint32_t v) {
    if (room(4)) {
      store_le32(buf_ + pos_, v);
      pos_ += 4;
    }
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) {
    if (room(8)) {
      store_le64(buf_ + pos_, v);
      pos_ += 8;
    }
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void bytes(const void *p, std::size_t n) {
    if (n && room(n)) {
      std::memcpy(buf_ + pos_, p, n);
      pos_ += n;
    }
  }
  std::size_t written() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  bool room(std::size_t n) {
    if (n > cap_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::uint8_t *buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Cursor over a span: every read checks what remains first and fails without
// moving when the bytes are not there.
class ByteReader {
 public:
  ByteReader(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
  std::size_t remaining() const { return n_ - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == n_; }
  bool u8(std::uint8_t *v) {
    if (remaining() < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool u32(std::uint32_t *v) {
    if (remaining() < 4) return false;
    *v = load_le32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool i32(std::int32_t *v) {
    std::uint32_t u;
    if (!u32(&u)) return false;
    *v = static_cast<std::int32_t>(u);
    return true;
  }
  bool u64(std::uint64_t *v) {
    if (remaining() < 8) return false;
    *v = load_le64(p_ + pos_);
    pos_ += 8;
    return true;
  }
  bool i64(std::int64_t *v) {
    std::uint64_t u;
    if (!u64(&u)) return false;
    *v = static_cast<std::int64_t>(u);
    return true;
  }
  // Pointer to the next n bytes, advancing past them; null when fewer remain.
  const std::uint8_t *take(std::size_t n) {
    if (remaining() < n) return nullptr;
    const std::uint8_t *r = p_ + pos_;
    pos_ += n;
    return r;
  }
  // Looks at the next 4 bytes without moving; false when fewer remain.
  bool peek_u32(std::uint32_t *v) const {
    if (remaining() < 4) return false;
    *v = load_le32(p_ + pos_);
    return true;
  }

 private:
  const std::uint8_t *p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace tarnwell
