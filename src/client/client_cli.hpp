// The client's command line.
#pragma once

#include <memory>

#include "config.hpp"
#include "options.hpp"

namespace tarnwell {

// Idle deadline of the connection, in seconds, unless --timeout says otherwise.
inline constexpr int DEFAULT_CLIENT_TIMEOUT = 120;

// Parses the environment and arguments into a Config. GoOn with *out set
// when the transfer is to run; Stop after --help; Fail after an error,
// whose message has been written. --bwlimit and --timeout take effect in
// the framing layer as they are parsed.
ParseStep client_parse_args(int argc, char **argv, std::unique_ptr<Config> *out);

void print_usage();

// The whole program: parse, then run the driver. The one place a run's
// outcome becomes an exit status: 0 success, 1 for a command line refused or
// a run that could not be set up (SetupFailed), 255 for a failed transfer.
int client_main(int argc, char **argv);

}  // namespace tarnwell
