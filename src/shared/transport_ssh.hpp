// The SSH transport: the protocol runs over a local socket pair whose other
// end is the standard input and output of an ssh child, which runs
// "tarnwell-server --stdio" on the remote host. Authentication, host keys
// and connection sharing are ssh's own business.
#pragma once

#include <memory>
#include <string>

#include "transport.hpp"

namespace tarnwell {

// Starts ssh for destination ([user@]host:path; only user and host are
// used, the directory travels in the handshake) with "-p port" when the port
// is above 0 and not 22. The returned client reads and writes its
// file_descriptor (a socket, so idle deadlines apply); its after_close waits
// for ssh, or ends it when the connection timed out (a remote side that
// does not answer would hold ssh), and then says what ssh's end means: a
// failed login, no server on the remote PATH, or a remote server that ended
// the connection mid-transfer (one whose counters had received bytes). Null after the line(s) on standard error that
// say why: an unusable destination (no ':', an empty host, a user or host that ssh would read as an option or that
// holds white space, control characters or a shell's special characters, more than 511 characters) before anything is
// started, or an ssh that cannot be executed, with no child left behind.
// A failed login is only seen at the first exchange. Any thread may call it.
std::unique_ptr<Client> client_connect_ssh(const char *destination, int port);

// Makes home/.cache, where ssh keeps the shared control socket, with mode
// 0700 when it is missing; an existing one is left exactly as it is. False
// when it is missing and cannot be made (ssh then only warns and runs
// without sharing).
bool ssh_prepare_control_dir(const std::string &home);

}  // namespace tarnwell
