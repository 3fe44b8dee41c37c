// The SSH transport: the protocol runs over a local socket pair whose other
// end is the standard input and output of an ssh child, which runs
// "tarnwell-server --stdio" on the remote host. Authentication, host keys
// and connection sharing are ssh's own business.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport.hpp"

namespace tarnwell {

// How the SSH host is reached: the command (its words; "ssh" when empty),
// and the server program started there ("tarnwell-server" when empty).
struct SshLaunch {
  std::vector<std::string> command;
  std::string server_program;
};

// A command line split into words as a shell would for simple quoting:
// blanks separate words, a backslash takes the next character as it is,
// '...' keeps everything, and "..." keeps everything but \", \\, \$ and \`.
// Nothing is expanded and nothing runs through a shell. Null, with *error
// saying why ("has an unclosed single quote", "is empty"...), otherwise.
std::optional<std::vector<std::string>> ssh_split_command(std::string_view text, std::string *error);

// Whether path may name the remote server: the remote shell reads it, so
// only letters, digits and / . _ + - ~, and no leading '-'.
bool ssh_program_usable(std::string_view path);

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
// launch names the command and the remote program in place of ssh and
// tarnwell-server; the options above follow the command's own words.
std::unique_ptr<Client> client_connect_ssh(const char *destination, int port, const SshLaunch &launch = {});

// Makes home/.cache, where ssh keeps the shared control socket, with mode
// 0700 when it is missing; an existing one is left exactly as it is. False
// when it is missing and cannot be made (ssh then only warns and runs
// without sharing).
bool ssh_prepare_control_dir(const std::string &home);

}  // namespace tarnwell
