#include "manifest.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "control_frame.hpp"
#include "file.hpp"
#include "filter.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "store_delete.hpp"

namespace tarnwell {

int receive_manifest(int fd, const Config &config, Store &store, Status *next_status, std::size_t *not_deleted) {
  // The walk runs whatever save_to_disk says.
  int count = 0;
  connection_set_activity(fd, "receiving the manifest");
  if (!receive_int(fd, &count) || count < 0) return -1;
  ManifestIndex index;
  try {
    if (control_compressed(config.agreed, config.use_compression)) {
      // Decoded as it comes, in pieces: only the index is held whole.
      std::unique_ptr<ControlReader> coded = ControlReader::open(fd, CONTROL_MANIFEST_MAX, "manifest");
      if (!coded) return -1;
      std::string previous, entry;
      for (int i = 0; i < count; ++i) {
        if (!coded->get_path_after(previous, MAX_RECEIVED_PATH, &entry)) return -1;
        index.add(entry);
        previous.swap(entry);
      }
      if (!coded->finish()) return -1;
    } else {
      for (int i = 0; i < count; ++i) {
        auto entry = receive_str(fd, MAX_RECEIVED_PATH);
        if (!entry) return -1;
        index.add(*entry);
      }
    }
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the manifest");
    return -1;
  }
  // The sender's filters: what they leave out stays. Rules that cannot be
  // read delete nothing, as a broken manifest does.
  Filter filter;
  std::optional<std::string> base;
  if (config.agreed.has(Capability::Filters)) {
    base = receive_str(fd, MAX_RECEIVED_PATH);
    if (!base) return -1;
    const std::optional<std::string> rules = receive_str(fd, FILTER_WIRE_MAX);
    if (!rules || !filter.from_wire(*rules)) {
      log_message(LOG_LEVEL_ERROR, "Refusing the manifest: its filters cannot be read");
      return -1;
    }
    // Held as the receiver writes paths, like every entry.
    try {
      *base = manifest_entry(*base);
    } catch (const std::bad_alloc &) {
      return -1;
    }
  }
  connection_set_activity(fd, nullptr);
  // A dry run deletes nothing and says what it would.
  const bool dry_run = config.agreed.has(Capability::DryRun);
  std::fputs(dry_run ? "Dry run: files not in manifest, not deleted...\n" : "Deleting files not in manifest...\n",
             stderr);
  const DeleteSpared spared{filter, base ? std::string_view(*base) : std::string_view()};
  const std::size_t failed = store.delete_extras(index, base ? &spared : nullptr, dry_run);
  if (not_deleted) *not_deleted = failed;
  return receive_status(fd, next_status) ? 0 : -1;
}

}  // namespace tarnwell
