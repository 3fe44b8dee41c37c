#include "extensions.hpp"

namespace tarnwell {

Capabilities extensions_served() {
  Capabilities c;
  c.add(Capability::CheckBatch);
  c.add(Capability::Tree);
  c.add(Capability::Links);
  c.add(Capability::HardLinks);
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
  }
  return "?";
}

}  // namespace tarnwell
