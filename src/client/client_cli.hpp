// The client's command line.
#pragma once

#include <memory>

#include "config.hpp"

namespace tarnwell {

// Parses the environment and arguments into a Config. Returns -1 with *out
// set when the transfer is to run; otherwise the exit status (0 after --help,
// 1 on an error, whose message has been written).
int client_parse_args(int argc, char **argv, std::unique_ptr<Config> *out);

void print_usage();

// The whole program: parse, then run the driver; returns the exit status.
int client_main(int argc, char **argv);

}  // namespace tarnwell
