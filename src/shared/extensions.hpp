// The one negotiation of what goes beyond protocol 1.3.0. The client offers
// on the handshake's save_to_disk int, which a 1.3.0 peer reads only as
// true or false; a server that knows the offer answers STATUS_EXTENSIONS
// and the set it can serve, and the client answers with the set it will
// use. Code asks that agreed set, never the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwell {

// The save_to_disk value of a client that offers: true to any reader, and
// a pattern no 1.3.0 client sends for a flag (its low bit is the flag).
inline constexpr std::int32_t EXTENSIONS_OFFER = 0x74770001;
// Whether a received save_to_disk value is the offer.
inline bool extensions_offered(std::int32_t save_to_disk) { return save_to_disk == EXTENSIONS_OFFER; }

// One bit of the agreed set per extension.
enum class Capability : std::uint32_t {
  CheckBatch = 0,          // CHECK_BATCH exchanges (also offered and accepted the older way)
  Tree = 1,                // ENTRY items: directories travel as entries
  Links = 2,               // symbolic links as ENTRY items (-l)
  HardLinks = 3,           // hard links as ENTRY items (-H)
  Filters = 4,             // the manifest carries the filters; the deletion keeps what they leave out
  Sparse = 5,              // files go as their data extents; holes are not sent (-S)
  Xattrs = 6,              // entries and files carry extended attributes (-X)
  Report = 7,              // the last answer names deletions and what could not be written
  DryRun = 8,              // -n with --incremental or --delete asks the server, which changes nothing
  SyncPipeline = 9,        // batch answers carry signatures sized per file; batches overlap
  CompressedControl = 10,  // under -c, batches, answers, signatures and the manifest are compressed
  SharedContext = 11,      // under -c, one zstd stream per chunk instead of a frame per payload
  Partial = 12,            // a large file cut part way is kept and resumed (--partial)
};

class Capabilities {
 public:
  constexpr Capabilities() = default;
  constexpr explicit Capabilities(std::uint64_t mask) : mask_(mask) {}
  constexpr bool has(Capability c) const { return (mask_ >> static_cast<std::uint32_t>(c)) & 1; }
  constexpr void add(Capability c) { mask_ |= std::uint64_t{1} << static_cast<std::uint32_t>(c); }
  constexpr void remove(Capability c) { mask_ &= ~(std::uint64_t{1} << static_cast<std::uint32_t>(c)); }
  constexpr std::uint64_t mask() const { return mask_; }
  // Whether every capability of other is also in this set.
  constexpr bool covers(Capabilities other) const { return (other.mask_ & ~mask_) == 0; }
  constexpr Capabilities operator&(Capabilities other) const { return Capabilities(mask_ & other.mask_); }
  constexpr bool operator==(const Capabilities &) const = default;

 private:
  std::uint64_t mask_ = 0;
};

// The most a server's refusal text may hold.
inline constexpr std::size_t REFUSAL_TEXT_MAX = 1024;

// What this build's server can serve (CheckBatch only to a client that
// asked for checks).
Capabilities extensions_served();

// The option a user names to ask for c, for the line that refuses it
// against a server without it ("--links").
const char *capability_option(Capability c);

}  // namespace tarnwell
