// The server's handshake and status loop fed arbitrary client bytes.
//
// The input goes into one end of a socketpair, which is then shut for
// writing; the server side reads the other end exactly as it reads a
// connection. A peer thread drains the answers, so a large answer (a delta
// signature) never blocks the server. Nothing is ever written to disk, and
// the CHECK exchange only ever looks inside a private directory holding a
// few old copies, so the delta branch is reachable without touching anything
// else on the machine.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "config.hpp"
#include "server.hpp"

namespace {

std::string g_root;

void remove_root() {
  if (g_root.empty()) return;
  for (const char *name : {"old.bin", "small.txt"}) ::unlink((g_root + "/" + name).c_str());
  ::rmdir(g_root.c_str());
}

void put_file(const std::string &path, std::size_t size, std::uint32_t seed, time_t mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char &c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

bool init() {
  ::signal(SIGPIPE, SIG_IGN);
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl;
  // One copy big enough for a signature, one small enough to be unchanged.
  put_file(g_root + "/old.bin", 20000, 1, 1000);
  put_file(g_root + "/small.txt", 5, 2, 2000);
  std::atexit(remove_root);
  return true;
}

// Writes the input, shuts the write side, and reads answers until the server
// closes its end.
void peer(int fd, const std::uint8_t *data, std::size_t size) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool shut = false;
  char sink[65536];
  for (;;) {
    if (!shut && sent == size) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (p.revents & POLLIN) {
      ssize_t r = ::read(fd, sink, sizeof sink);
      if (r == 0) return;
      if (r < 0 && errno != EAGAIN && errno != EINTR) return;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return;
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t w = ::write(fd, data + sent, size - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
  }
}

}  // namespace

// A peer may announce any length, and the receivers allocate what it
// announces without touching it. Under the sanitizer every such allocation
// costs shadow memory and time, so anything above what an input of a few
// kilobytes can fill is refused outright: the failure paths still run, and
// a throwing allocation of a peer-announced size still ends in a report.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = init();
  (void)ready;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread client(peer, fds[0], data, size);

  std::unique_ptr<tarnwell::Config> config = tarnwell::config_receive(fds[1]);
  if (config) {
    config->save_to_disk = false;  // the fuzzer must never write files
    config->receive_root_directory = g_root;
    if (auto store = tarnwell::Store::open("", g_root)) tarnwell::receive_files(*config, fds[1], *store);
  }
  ::close(fds[1]);
  client.join();
  ::close(fds[0]);
  return 0;
}
