#include "entry.hpp"

#include "metadata.hpp"
#include "protocol.hpp"

namespace tarnwell {

bool entry_send(int fd, const File &file, bool use_metadata) {
  if (!send_status(fd, STATUS_ENTRY) || !send_u32(fd, static_cast<std::uint32_t>(file.kind)) ||
      !send_str(fd, file.path))
    return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;
  if (file.kind == FileKind::Symlink || file.kind == FileKind::HardLink) return send_str(fd, file.link_target);
  return true;
}

}  // namespace tarnwell
