#include "manifest.hpp"

#include <cstdio>
#include <new>

#include "file.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace tarnwell {

int receive_manifest(int fd, const Config &config, Store &store, Status *next_status, std::size_t *not_deleted) {
  (void)config;  // the walk runs whatever save_to_disk says
  int count = 0;
  connection_set_activity(fd, "receiving the manifest");
  if (!receive_int(fd, &count) || count < 0) return -1;
  ManifestIndex index;
  try {
    for (int i = 0; i < count; ++i) {
      auto entry = receive_str(fd, MAX_RECEIVED_PATH);
      if (!entry) return -1;
      index.add(*entry);
    }
    connection_set_activity(fd, nullptr);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the manifest");
    return -1;
  }
  std::fputs("Deleting files not in manifest...\n", stderr);
  const std::size_t failed = store.delete_extras(index);
  if (not_deleted) *not_deleted = failed;
  return receive_status(fd, next_status) ? 0 : -1;
}

}  // namespace tarnwell
