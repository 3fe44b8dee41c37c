// The server program: command line, listening or stdio mode, and the
// per-connection status loop.
#pragma once

#include "config.hpp"
#include "store.hpp"

namespace tarnwell {

inline constexpr int DEFAULT_TIMEOUT = 120;
inline constexpr int DEFAULT_MAX_CONNECTIONS = 64;
// Unless given, one address may hold a quarter of the connections (at
// least one): one host cannot shut the others out.
inline constexpr int MAX_PER_ADDRESS_SHARE = 4;
// Far below any real link, far above a peer that trickles to hold a slot.
inline constexpr int DEFAULT_MIN_RATE = 1024;
inline constexpr int DEFAULT_MIN_RATE_WINDOW = 30;

void print_server_usage();

// Serves one connection on fd and closes it.
// The status loop, writing through store: 0 after STATUS_FINISHED was
// answered OK, -1 otherwise. Every answer waits until the store has placed
// what it was handed (Store::settle), and the final one is STATUS_ERROR when
// any file of the transfer could not be written or placed.
struct ReceiveSummary {
  // Files received but not written (those a write thread still holds after
  // a failure are not counted).
  std::size_t not_written = 0;
  // The transfer asked for deletion but ended before its manifest.
  bool deletion_missed = false;
};
int receive_files(const Config &config, int fd, Store &store, ReceiveSummary *summary = nullptr);

int server_main(int argc, char **argv);

}  // namespace tarnwell
