/*
 * Allocates byte buffers and the records that own them without throwing: exhausted memory comes
 * back as null or false, and early returns free whatever they own.
 */
#include "data.hpp"

#include <new>

#include "log.hpp"

namespace tarnwell {

// A request for 0 bytes allocates 1, so null means failure, not emptiness.
Bytes bytes_alloc(std::size_t n) {
  // Default-initialised (not zeroed): untouched pages of a large buffer stay free.
  return Bytes(new (std::nothrow) std::uint8_t[n == 0 ? 1 : n]);
}

bool bytes_resize(Bytes &buf, std::size_t old_size, std::size_t new_size) {
  // Old and new buffers exist together until the copy is done.
  Bytes bigger = bytes_alloc(new_size);
  if (!bigger) return false;
  // Going from 4 to 8 bytes keeps 4 and leaves the last 4 uninitialised.
  std::size_t keep = old_size < new_size ? old_size : new_size;
  if (keep && buf) std::memcpy(bigger.get(), buf.get(), keep);
  buf = std::move(bigger);
  return true;
}

std::unique_ptr<Data> data_create_empty(std::size_t size) {
  Bytes buf = bytes_alloc(size);
  if (!buf) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate memory for empty data");
    return nullptr;
  }
  return data_create(std::move(buf), size);
}

std::unique_ptr<Data> data_create_reserve(std::size_t size) {
  std::unique_ptr<Data> d(new (std::nothrow) Data);
  if (!d) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate memory for data");
    return nullptr;
  }
  d->size = size;
  return d;
}

std::unique_ptr<Data> data_create(Bytes buf, std::size_t size) {
  std::unique_ptr<Data> d(new (std::nothrow) Data);
  if (!d) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate memory for data");
    return nullptr;  // buf is freed here
  }
  d->data = std::move(buf);
  d->size = size;
  return d;
}

}  // namespace tarnwell
