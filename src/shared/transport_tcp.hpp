// TCP listening socket with a process per connection, and the client's
// connect.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "transport.hpp"

namespace tarnwell {

inline constexpr const char *DEFAULT_BIND_ADDRESS = "127.0.0.1";

// Stream socket bound to bind_address:port (SO_REUSEADDR), not listening.
// bind_address is a numeric IPv4 or IPv6 address. Null on failure, after a
// perror line ("Could not bind server", ...).
std::unique_ptr<Server> server_create(int port, const char *bind_address = DEFAULT_BIND_ADDRESS);
// Whether text is a numeric IPv4 or IPv6 address that server_create takes.
bool address_is_numeric(const char *text);
// "127.0.0.1:8080" or "[::1]:8080" for an IPv4 or IPv6 socket address; ""
// for any other.
std::string address_text(const sockaddr *address, socklen_t length);
// The address of the peer of a connected socket as address_text gives it;
// "" when fd has none (a pipe, a socket pair).
std::string peer_text(int fd);
// Closes the socket; resets the pointer.
void server_delete(std::unique_ptr<Server> &server);

// Accept loop: each connection is served by handler(fd, the plain
// descriptor's backend) in a forked child, which then exits 0; the child first names its client to the log
// (log_set_connection). With max_connections above 0, a connection beyond
// that many live children is closed at once, with a log line. Ended
// children are reaped as they end. Returns only when the socket cannot
// listen.
// A connection past the cap, or past server.max_per_address from its
// address, is closed at once unless server.answer_refusals: then a few at a
// time are each given a child of their own, in which accepted_to_refuse is
// true, to be told so.
bool server_listen(Server &server, const ConnectionHandler &handler, int max_connections = 0);
// In a connection's child: whether it was accepted only to be refused.
bool accepted_to_refuse();
// The same loop for a transport that wraps the TCP connection (TLS): each
// child runs child_fn(fd, child_ctx) instead, and connection_text is the
// line logged for each accepted connection. child_ctx must outlive the loop.
bool server_accept_loop(Server &server, void (*child_fn)(int fd, void *ctx), void *child_ctx,
                        const char *connection_text, int max_connections = 0);

// Unconnected IPv4 stream socket; null on failure.
std::unique_ptr<Client> client_create();
// host is a host name, a dotted IPv4 address (the short, octal and hex
// forms are refused) or an IPv6 address (also in brackets). Each
// address the name has is tried in turn, on a socket of its family that
// replaces client's. False after what standard error is told: "Could not
// convert host address!" and a line on the forms a host takes for text
// that cannot be one, a line naming the host when the name does not
// resolve, or "Could not connect to Server!" with the error of the attempt
// that got furthest when none accepts, then a hint naming the address
// and port tried and --server-host/--server-port.
bool client_connect(Client &client, const char *host, int port);
// host without the brackets of an IPv6 address ("[::1]").
std::string host_unbracketed(const char *host);
}  // namespace tarnwell
