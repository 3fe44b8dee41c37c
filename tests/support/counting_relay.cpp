#include "counting_relay.hpp"

#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

namespace tarnwell::test {

namespace {

constexpr std::size_t BUF_SIZE = 65536;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a connection: bytes read from `from` wait in buf until
// `to` takes them, so neither side can stall the relay.
struct Pipe {
  int from = -1;
  int to = -1;
  std::vector<char> buf = std::vector<char>(BUF_SIZE);
  // The bytes still to be sent are the len bytes from buf[off]. If 1000 were read and 600 sent,
  // off is 600 and len 400.
  std::size_t len = 0;
  std::size_t off = 0;
  bool eof = false;
  bool shut = false;
  std::atomic<std::uint64_t> *counter = nullptr;
  std::function<void(const char *, std::size_t)> on_read;
};

// Owns both descriptors. The loop holds links by unique_ptr, so a growing list moves pointers and
// never destroys a Link whose sockets are in use.
struct Link {
  int a = -1;  // client side
  int b = -1;  // server side
  Pipe up;
  Pipe down;
  bool dead = false;
  ~Link() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Listening socket on a free loopback port; -1 on failure.
int listen_loopback(int *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Moves what it can; false when the link is broken.
bool pump(Pipe &p, short revents_from, short revents_to) {
  // Reads only into an empty buffer, so nothing unsent is overwritten. A hang-up is read as well,
  // since the read returning 0 is what sets eof.
  if (p.len == 0 && !p.eof && (revents_from & (POLLIN | POLLHUP | POLLERR))) {
    ssize_t r = ::read(p.from, p.buf.data(), p.buf.size());
    if (r > 0) {
      p.len = static_cast<std::size_t>(r);
      p.off = 0;
      *p.counter += static_cast<std::uint64_t>(r);
      // Called before the bytes are sent on, so a sleep in heard() holds back the answer itself.
      if (p.on_read) p.on_read(p.buf.data(), p.len);
    } else if (r == 0) {
      p.eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  if (p.len > 0 && (revents_to & (POLLOUT | POLLERR | POLLHUP))) {
    ssize_t w = ::send(p.to, p.buf.data() + p.off, p.len, MSG_NOSIGNAL);
    if (w > 0) {
      p.off += static_cast<std::size_t>(w);
      p.len -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  // The end of input is passed on only once the buffer is empty, or the last bytes would be cut
  // off. Only this direction closes; the other may go on.
  if (p.eof && p.len == 0 && !p.shut) {
    ::shutdown(p.to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

}  // namespace

CountingRelay::CountingRelay(int target_port) : target_port_(target_port) {}

CountingRelay::~CountingRelay() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// client_spoke_ is left alone: an answer that arrives after the reset to something sent before it
// still counts as a turn.
void CountingRelay::reset() {
  up_ = 0;
  down_ = 0;
  turns_ = 0;
}

// A turn is the first data from the server after data from the client: client, client, server,
// server, client, server makes 2. The flag is shared by all links, and the sleep runs on the
// relay's only thread, so a delay holds up every connection.
void CountingRelay::heard(bool from_client) {
  if (from_client) {
    client_spoke_ = true;
    return;
  }
  if (!client_spoke_) return;
  client_spoke_ = false;
  ++turns_;
  if (const int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Clearing along with the new limit keeps kept_ no longer than keep_max_, so the subtraction in
// keep() cannot wrap.
void CountingRelay::keep_client_bytes(std::size_t max) {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  kept_.clear();
  keep_max_ = max;
}

std::string CountingRelay::client_bytes() const {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  return kept_;
}

void CountingRelay::keep(const char *p, std::size_t n) {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  // With a limit of 10 and 8 bytes kept, a read of 5 adds 2; after that room is 0 and nothing more
  // is added.
  const std::size_t room = keep_max_ - kept_.size();
  kept_.append(p, n < room ? n : room);
}

bool CountingRelay::start() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void CountingRelay::run() {
  std::vector<std::unique_ptr<Link>> links;
  for (;;) {
    // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and link i has 2 + 2i for
    // its client and 3 + 2i for its server.
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto &l : links) {
      short ea = 0, eb = 0;
      // A side is not read while its last bytes wait, so a slow receiver holds back the sender and
      // memory stays bounded.
      if (l->up.len == 0 && !l->up.eof) ea |= POLLIN;
      if (l->down.len > 0) ea |= POLLOUT;
      if (l->down.len == 0 && !l->down.eof) eb |= POLLIN;
      if (l->up.len > 0) eb |= POLLOUT;
      fds.push_back({l->a, ea, 0});
      fds.push_back({l->b, eb, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        auto l = std::make_unique<Link>();
        l->a = a;
        l->b = connect_loopback(target_port_);
        if (l->b < 0) {
          l->dead = true;
        } else {
          set_nonblocking(l->a);
          set_nonblocking(l->b);
          l->up = Pipe{};
          l->up.from = l->a;
          l->up.to = l->b;
          l->up.counter = &up_;
          l->up.on_read = [this](const char *p, std::size_t n) {
            keep(p, n);
            heard(true);
          };
          l->down.on_read = [this](const char *, std::size_t) { heard(false); };
          l->down.from = l->b;
          l->down.to = l->a;
          l->down.counter = &down_;
        }
        // New links join the next poll round; their slots are not in fds yet.
        links.push_back(std::move(l));
        // Events of the older links are not lost by this: poll reports them again as long as they
        // hold.
        continue;
      }
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
      Link &l = *links[i];
      if (l.dead) continue;
      const short ra = fds[2 + 2 * i].revents;
      const short rb = fds[3 + 2 * i].revents;
      // The events swap places for down, whose source is the server side.
      if (!pump(l.up, ra, rb) || !pump(l.down, rb, ra)) l.dead = true;
      if (l.up.shut && l.down.shut) l.dead = true;
    }
    // Removed only after the loop, since the slots in fds follow the positions in links.
    std::erase_if(links, [](const std::unique_ptr<Link> &l) { return l->dead; });
  }
}

ScriptedPeer::ScriptedPeer(std::function<void(int fd)> script) : script_(std::move(script)) {}

ScriptedPeer::~ScriptedPeer() {
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool ScriptedPeer::start() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0) return false;
  thread_ = std::thread([this] {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A connection already waiting wins over the wake-up, so join() after
      // the client has run still serves it.
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents) return;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Runs on this thread. The descriptor is closed when the script returns, so the script should
    // not close it itself.
    script_(fd);
    ::close(fd);
  });
  return true;
}

// Waits for a running script to finish; if no client ever came, the wake-up ends the thread. A
// second call finds nothing to join and returns.
void ScriptedPeer::join() {
  if (!thread_.joinable()) return;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
}

}  // namespace tarnwell::test
