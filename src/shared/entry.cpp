#include "entry.hpp"

#include <new>
#include <optional>
#include <string>

#include "extensions.hpp"
#include "log.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace tarnwell {

namespace {

bool send_head(int fd, std::uint32_t kind, const File &file, bool use_metadata) {
  return send_status(fd, STATUS_ENTRY) && send_u32(fd, kind) && send_str(fd, file.path) &&
         (!use_metadata || metadata_send(fd, file.metadata.get()));
}

}  // namespace

bool entry_send(int fd, const File &file, bool use_metadata) {
  if (!send_head(fd, static_cast<std::uint32_t>(file.kind), file, use_metadata)) return false;
  if (file.kind == FileKind::Symlink || file.kind == FileKind::HardLink) return send_str(fd, file.link_target);
  return true;
}

bool entry_send_metadata_only(int fd, const File &file) { return send_head(fd, ENTRY_METADATA_ONLY, file, true); }

namespace {

// What a kind of entry is called in a log line, and what the transfer must
// have agreed on to carry it; null for a kind there is none of.
struct KindRule {
  const char *name;
  Capability needs;
};

std::optional<KindRule> kind_rule(std::uint32_t kind) {
  if (kind == ENTRY_METADATA_ONLY) return KindRule{"metadata", Capability::Tree};
  switch (static_cast<FileKind>(kind)) {
    case FileKind::Directory:
      return KindRule{"directory", Capability::Tree};
    case FileKind::Symlink:
      return KindRule{"symbolic link", Capability::Links};
    case FileKind::HardLink:
      return KindRule{"hard link", Capability::HardLinks};
    case FileKind::Regular:
      break;
  }
  return std::nullopt;
}

// A link's target, at most max bytes: one that announces more is refused
// by the entry's name before a byte of it is held.
std::optional<std::string> receive_target(int fd, std::size_t max, const std::string &path) {
  std::uint64_t len = 0;
  if (!receive_u64(fd, &len)) return std::nullopt;
  if (len > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing a link target of %llu bytes (at most %zu): %s",
                static_cast<unsigned long long>(len), max, escape_name(path).c_str());
    return std::nullopt;
  }
  std::string target(static_cast<std::size_t>(len), '\0');
  if (len > 0 && !receive_n_data(fd, target.data(), target.size())) return std::nullopt;
  return target;
}

Receipt receive_entry(int fd, const Config &config, Store &store) {
  std::uint32_t kind = 0;
  if (!receive_u32(fd, &kind)) return Receipt::Failed;
  std::optional<std::string> path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path) return Receipt::Failed;
  // Without a rule the rest of the item has no known length: the stream
  // cannot be kept in step.
  const std::optional<KindRule> rule = kind_rule(kind);
  if (!rule) {
    log_message(LOG_LEVEL_ERROR, "Refusing an entry of unknown kind %u: %s", kind, escape_name(*path).c_str());
    return Receipt::Failed;
  }
  // New metadata means nothing in a transfer that carries none.
  const bool metadata_only = kind == ENTRY_METADATA_ONLY;
  if (!config.agreed.has(Capability::Tree) || !config.agreed.has(rule->needs) ||
      (metadata_only && !config.use_metadata)) {
    log_message(LOG_LEVEL_ERROR, "Refusing a %s entry this transfer did not agree on: %s", rule->name,
                escape_name(*path).c_str());
    return Receipt::Failed;
  }
  std::unique_ptr<FileMetadata> metadata;
  if (config.use_metadata) {
    int ok = 1;
    metadata = metadata_receive(fd, &ok);
    if (!ok) return Receipt::Failed;
  }
  if (metadata_only) {
    if (!metadata) {
      log_message(LOG_LEVEL_ERROR, "Refusing a metadata entry without metadata: %s", escape_name(*path).c_str());
      return Receipt::NotWritten;
    }
    connection_set_activity(fd, "updating", *path);
    const bool applied = store.apply_metadata(*path, *metadata);
    connection_set_activity(fd, nullptr);
    return applied ? Receipt::Written : Receipt::NotWritten;
  }
  const auto k = static_cast<FileKind>(kind);
  std::string target;
  if (k != FileKind::Directory) {
    std::optional<std::string> t =
        receive_target(fd, k == FileKind::Symlink ? MAX_LINK_TARGET : MAX_RECEIVED_PATH, *path);
    if (!t) return Receipt::Failed;
    target = std::move(*t);
  }
  connection_set_activity(fd, "receiving", *path);
  bool made = false;
  switch (k) {
    case FileKind::Directory:
      made = store.make_directory(*path, metadata.get());
      break;
    case FileKind::Symlink:
      made = store.make_symlink(*path, target, metadata.get());
      break;
    default:
      // A hard link's metadata is its first name's, already applied.
      made = store.make_hardlink(*path, target);
      break;
  }
  connection_set_activity(fd, nullptr);
  return made ? Receipt::Written : Receipt::NotWritten;
}

}  // namespace

Receipt entry_receive_to_store(int fd, const Config &config, Store &store) {
  try {
    return receive_entry(fd, config, store);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold an entry");
    return Receipt::Failed;
  }
}

}  // namespace tarnwell
