/*
 * Fixes the set of extensions the server side can serve and gives, for a capability, the option
 * text to name when it is refused.
 */
#include "extensions.hpp"

namespace tarnwell {

Capabilities extensions_served() {
  Capabilities c;
  // The set is built without regard to the client: CheckBatch is in it even for one that asked for
  // no checks, so any narrowing is left to the caller.
  c.add(Capability::CheckBatch);
  c.add(Capability::Tree);
  c.add(Capability::Links);
  c.add(Capability::HardLinks);
  c.add(Capability::Filters);
  c.add(Capability::Sparse);
  c.add(Capability::Xattrs);
  c.add(Capability::Partial);
  c.add(Capability::Report);
  c.add(Capability::DryRun);
  c.add(Capability::SharedContext);
  c.add(Capability::SyncPipeline);
  c.add(Capability::CompressedControl);
  return c;
}

const char *capability_option(Capability c) {
  switch (c) {
    case Capability::CheckBatch:
      return "--incremental";
    case Capability::Tree:
      return "--mirror";
    case Capability::Links:
      return "--links";
    case Capability::HardLinks:
      return "--hard-links";
    case Capability::Filters:
      return "--delete with --exclude, --include, --min-size or --max-size";
    case Capability::Sparse:
      return "--sparse";
    case Capability::Xattrs:
      return "--xattrs";
    case Capability::Report:
      return "--itemize-changes";
    case Capability::DryRun:
      return "--dry-run with --incremental or --delete";
    case Capability::SyncPipeline:
      return "--incremental";
    case Capability::CompressedControl:
    case Capability::SharedContext:
      return "--compress";
    case Capability::Partial:
      return "--partial";
  }
  // Reached for a value outside the enumerators, such as one cast from an unknown bit, so the
  // caller still gets a printable string.
  return "?";
}

}  // namespace tarnwell
