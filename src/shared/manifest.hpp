// The server side of a transfer's manifest: every path the sender scanned,
// read into the index (manifest_index) that the store's deletion asks.
#pragma once

#include <cstddef>

#include "config.hpp"
#include "manifest_index.hpp"
#include "protocol.hpp"

namespace tarnwell {

class Store;

// Server side of the MANIFEST exchange, after STATUS_MANIFEST was read:
// reads the entries, deletes through store what they do not name, then
// reads the status that follows into *next_status. 0 when all of that
// worked; -1 (nothing deleted when the entries could not be read)
// otherwise. *not_deleted, when given, is set to how many entries the
// deletion could not remove (each logged); a 0 may come with some.
int receive_manifest(int fd, const Config &config, Store &store, Status *next_status,
                     std::size_t *not_deleted = nullptr);

}  // namespace tarnwell
