/*
 * Frees what a server owns, and attaches and ends connections; client_disconnect undoes
 * client_attach.
 */
#include "transport.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <utility>

#include "log.hpp"

namespace tarnwell {

Server::~Server() {
  if (file_descriptor >= 0) ::close(file_descriptor);
  SSL_CTX_free(ssl_ctx);
}

bool connection_attach(int fd, const ConnectionOptions &options) {
  if (io_buffer_attach(fd, options)) return true;
  log_message(LOG_LEVEL_ERROR, "Could not set up the connection");
  return false;
}

bool client_attach(Client &client, ConnectionOptions options) {
  options.backend = client.backend;
  if (client.counters) options.counters = client.counters;
  return connection_attach(client.file_descriptor, options);
}

void client_disconnect(Client &client) {
  if (client.file_descriptor >= 0) {
    // The hook is emptied before it runs, so a repeated disconnect does not run it twice.
    if (auto before = std::exchange(client.before_close, nullptr)) before();
    io_buffer_detach(client.file_descriptor);
    ::close(client.file_descriptor);
    client.file_descriptor = -1;
  }
  // Outside the check above, so it runs even when no descriptor was ever set.
  if (auto after = std::exchange(client.after_close, nullptr)) after();
}

}  // namespace tarnwell
