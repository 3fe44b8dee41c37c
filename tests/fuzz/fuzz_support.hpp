// Pieces the connection-level fuzz targets share: a peer thread that plays
// the other end of a socketpair, and small file-system fixtures.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::fuzz {

// Stops the run with a line saying which property broke; libFuzzer then
// keeps the input as a crash.
[[noreturn]] inline void fail(const char *what, const std::string &detail = {}) {
  std::fprintf(stderr, "FUZZ PROPERTY BROKEN: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// Plays the far end of a connection on fd: writes size bytes of data, shuts
// its write side, and reads until the other side closes. What it reads is
// appended to *heard when given, else dropped. Non-blocking both ways, so a
// large answer (a signature) never stalls the side under test.
inline void peer(int fd, const std::uint8_t *data, std::size_t size, std::string *heard = nullptr) {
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
      if (r > 0 && heard) heard->append(sink, static_cast<std::size_t>(r));
      if (r < 0 && errno != EAGAIN && errno != EINTR) return;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return;
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t w = ::write(fd, data + sent, size - sent);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
  }
}

// One peer thread for the whole run, handed an exchange per input: a thread
// started per input costs more than most inputs do.
class PeerThread {
 public:
  PeerThread() : thread_([this] { loop(); }) {}
  ~PeerThread() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PeerThread(const PeerThread &) = delete;
  PeerThread &operator=(const PeerThread &) = delete;

  // Starts peer(fd, data, size, heard) on the thread; wait() before the
  // next start, and before touching *heard or closing fd.
  void start(int fd, const std::uint8_t *data, std::size_t size, std::string *heard) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      job_ = Job{fd, data, size, heard};
      pending_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(mutex_);
    wake_.wait(g, [this] { return !pending_; });
  }

 private:
  struct Job {
    int fd = -1;
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::string *heard = nullptr;
  };
  void loop() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      wake_.wait(g, [this] { return stop_ || pending_; });
      if (stop_) return;
      const Job job = job_;
      g.unlock();
      peer(job.fd, job.data, job.size, job.heard);
      g.lock();
      pending_ = false;
      wake_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  Job job_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// size bytes of a fixed pseudo-random sequence.
inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char &c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Writes bytes at dir/name with mode 0644 and the given mtime (whole
// seconds); aborts when the fixture cannot be made.
inline void put_file(int dir, const char *name, const std::string &bytes, time_t mtime) {
  int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail("cannot make fixture", name);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("cannot fill fixture", name);
  timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

// A fresh directory beneath $TMPDIR (or /tmp).
inline std::string make_temp_dir(const char *label) {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-fuzz-" + label + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) fail("cannot make a temporary directory", tmpl);
  return tmpl;
}

}  // namespace tarnwell::fuzz
