#include "manifest.hpp"

#include <cstdio>
#include <new>

#include "file.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "utils.hpp"

namespace tarnwell {

std::string manifest_entry(std::string_view path) {
  std::string out = path_normalize(path);
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  if (!path_is_safe(out)) return std::string();
  return out;
}

void ManifestIndex::add(std::string_view entry) {
  std::string e = manifest_entry(entry);
  if (e.empty() || e.find('\0') != std::string::npos) return;
  entries_.insert(std::move(e));
}

bool ManifestIndex::has_dir(std::string_view rel) const {
  if (has_file(rel)) return true;
  // The first entry at or after "rel/" is the least of those under rel, if any is.
  std::string under(rel);
  under.push_back('/');
  auto it = entries_.lower_bound(under);
  return it != entries_.end() && it->compare(0, under.size(), under) == 0;
}

int receive_manifest(int fd, const Config &config, Store &store, Status *next_status) {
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
  store.delete_extras(index);
  return receive_status(fd, next_status) ? 0 : -1;
}

}  // namespace tarnwell
