// A fault injector the fault-table test loads with LD_PRELOAD into the
// client or the server. It counts the bytes that cross the program's
// connection in each direction (the plain bytes, inside TLS) and, exactly at
// a byte the test names, closes the connection or stops the process for the
// test to kill; it can also record both directions, or change a source file
// once the client has opened it to send it. The program's own code is not
// touched: it meets a peer that closed, or a file that changed, as it would
// in the field, only at a chosen byte instead of by chance.
//
// The test writes one line of words, in TARNWELL_FAULT or in the file named
// by TARNWELL_FAULT_FILE (read again at each accepted connection, so one
// listener serves a run of faults):
//   prog=NAME              act only in this program (ssh inherits the shim)
//   cut=read:N|write:N     close when a call would move byte N+1 that way;
//                          it and any later I/O fails as on a closed one
//   tls=notify|raw         a cut on TLS sends close_notify first, or not
//   stop=read:N|write:N    at the first I/O after N bytes went that way,
//                          write the pid to marker= and stop (SIGSTOP)
//   marker=PATH
//   record=PREFIX          append what is written to PREFIX.out, read to PREFIX.in
//   started=PATH           a server serving its standard streams appends its
//                          pid there as it starts
//   file=NAME              the source file (path ending in /NAME) to change
//   change=shrink:K|grow:K|vanish   once the program has opened NAME, before
//                          it reads: truncate it to K bytes, append K bytes,
//                          or remove it
//
// Built without sanitizers: under ASan the child gets
// verify_asan_link_order=0, and every call here goes on to the sanitizer's
// interceptors, which see it as usual.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

enum Dir { READ = 0, WRITE = 1 };

constexpr int MAX_FD = 4096;

struct Plan {
  bool active = false;
  int cut_dir = -1;
  uint64_t cut_at = 0;
  bool tls_notify = true;
  int stop_dir = -1;
  uint64_t stop_at = 0;
  std::string marker;
  std::string record;
  std::string started;
  std::string file;
  enum { NONE, SHRINK, GROW, VANISH } change = NONE;
  uint64_t change_arg = 0;
};

// Plain data only at namespace scope: the programs' own start-up may call in
// here before this library's constructors have run.
pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
Plan *plan_ptr = nullptr;
bool is_server = false;
bool stdio_server = false;
uint64_t counted[2] = {0, 0};
bool cut_done = false;
bool stopped = false;
bool changed = false;
bool watching = false;  // a file is to be changed: opens look at their path
void *last_ssl = nullptr;
// Per descriptor: 1 a connection, 2 a connection under TLS (its raw bytes
// are the session's, counted by SSL_read and SSL_write), 3 the file changed.
unsigned char kind[MAX_FD];

class Lock {
 public:
  Lock() { lock(); }
  ~Lock() { unlock(); }
  void lock() {
    pthread_mutex_lock(&mu);
    held_ = true;
  }
  void unlock() {
    if (held_) pthread_mutex_unlock(&mu);
    held_ = false;
  }

 private:
  bool held_ = false;
};

Plan &plan() {
  if (!plan_ptr) plan_ptr = new Plan;
  return *plan_ptr;
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static auto real_##name = next<decltype(&::name)>(#name)

void parse(const std::string &line) {
  Plan s;
  bool for_me = true;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find_first_of(" \n", at);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    at = end + 1;
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    auto dir_count = [&value](int *dir, uint64_t *n) {
      *dir = value.compare(0, 5, "read:") == 0 ? READ : WRITE;
      *n = strtoull(value.c_str() + value.find(':') + 1, nullptr, 10);
    };
    if (key == "prog") {
      for_me = value == program_invocation_short_name;
    } else if (key == "cut") {
      dir_count(&s.cut_dir, &s.cut_at);
    } else if (key == "tls") {
      s.tls_notify = value != "raw";
    } else if (key == "stop") {
      dir_count(&s.stop_dir, &s.stop_at);
    } else if (key == "marker") {
      s.marker = value;
    } else if (key == "record") {
      s.record = value;
    } else if (key == "started") {
      s.started = value;
    } else if (key == "file") {
      s.file = "/" + value;
    } else if (key == "change") {
      if (value == "vanish") s.change = Plan::VANISH;
      if (value.compare(0, 7, "shrink:") == 0) s.change = Plan::SHRINK;
      if (value.compare(0, 5, "grow:") == 0) s.change = Plan::GROW;
      if (s.change != Plan::VANISH) s.change_arg = strtoull(value.c_str() + value.find(':') + 1, nullptr, 10);
    }
  }
  s.active = for_me;
  __atomic_store_n(&watching, for_me && !s.file.empty() && s.change != Plan::NONE, __ATOMIC_RELEASE);
  plan() = s;
  counted[READ] = counted[WRITE] = 0;
  cut_done = stopped = changed = false;
}

std::string read_whole(const char *path) {
  REAL(open);
  REAL(read);
  REAL(close);
  std::string out;
  const int fd = real_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  for (ssize_t n; (n = real_read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  real_close(fd);
  return out;
}

void load_plan() {
  if (const char *file = getenv("TARNWELL_FAULT_FILE")) {
    parse(read_whole(file));
  } else if (const char *text = getenv("TARNWELL_FAULT")) {
    parse(text);
  }
}

void append(const std::string &path, const void *p, size_t n) {
  REAL(open);
  REAL(write);
  REAL(close);
  const int fd = real_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    const ssize_t w = real_write(fd, c, n);
    if (w <= 0) break;
    c += w;
    n -= static_cast<size_t>(w);
  }
  real_close(fd);
}

__attribute__((constructor)) void init() {
  Lock lock;
  const std::string name = program_invocation_short_name;
  is_server = name == "tarnwell-server";
  if (is_server) {
    const std::string cmdline = read_whole("/proc/self/cmdline");
    stdio_server = cmdline.find(std::string("--stdio\0", 8)) != std::string::npos;
  }
  load_plan();
  if (stdio_server && plan().active && !plan().started.empty()) {
    const std::string line = std::to_string(getpid()) + "\n";
    append(plan().started, line.data(), line.size());
  }
}

bool valid(int fd) { return fd >= 0 && fd < MAX_FD; }

// The raw bytes of a TLS session pass without the lock: the session writes
// them from within a cut, which holds it.
bool tls_raw(int fd) { return valid(fd) && __atomic_load_n(&kind[fd], __ATOMIC_RELAXED) == 2; }

bool is_conn(int fd, Dir d) {
  if (!plan().active || !valid(fd)) return false;
  if (stdio_server && ((d == READ && fd == 0) || (d == WRITE && fd == 1))) return true;
  return kind[fd] == 1;
}

// How much of n a call in direction d may move before a cut or stop point.
size_t allowed(Dir d, size_t n) {
  uint64_t limit = UINT64_MAX;
  if (plan().cut_dir == d && !cut_done) limit = plan().cut_at;
  if (plan().stop_dir == d && !stopped && plan().stop_at < limit) limit = plan().stop_at;
  if (limit == UINT64_MAX) return n;
  const uint64_t left = limit > counted[d] ? limit - counted[d] : 0;
  return left < n ? static_cast<size_t>(left) : n;
}

void bio_flush(void *ssl) {
  using GetBio = void *(*)(const void *);
  using Ctrl = long (*)(void *, int, long, void *);
  static auto get_wbio = next<GetBio>("SSL_get_wbio");
  static auto ctrl = next<Ctrl>("BIO_ctrl");
  if (!ssl || !get_wbio || !ctrl) return;
  if (void *bio = get_wbio(ssl)) ctrl(bio, 11 /* BIO_CTRL_FLUSH */, 0, nullptr);
}

// Closes the connection under the program: the peer sees its end at once.
void cut() {
  cut_done = true;
  if (last_ssl) {
    bio_flush(last_ssl);
    if (plan().tls_notify) {
      static auto shutdown_tls = next<int (*)(void *)>("SSL_shutdown");
      if (shutdown_tls) shutdown_tls(last_ssl);
      bio_flush(last_ssl);
    }
  }
  REAL(open);
  REAL(close);
  for (int fd = 0; fd < MAX_FD; ++fd) {
    const bool stdio = stdio_server && (fd == 0 || fd == 1);
    if (!stdio && kind[fd] != 1 && kind[fd] != 2) continue;
    if (::shutdown(fd, SHUT_RDWR) == 0 || errno != ENOTSOCK) continue;
    // A pipe has no shutdown: its end is closed and the number kept.
    const int null_fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, fd);
      real_close(null_fd);
    }
  }
}

// Before a call in direction d: stops the process, or closes the
// connection, once its point is reached. Both wait for the call that would
// go past it, so that whatever the program does meanwhile the other way
// still happens: a cut before the first byte of a request comes after the
// answer to the one before. True when the call must fail as on a closed
// connection.
bool before(Dir d) {
  if (cut_done) return true;
  if (plan().stop_dir == d && !stopped && counted[d] >= plan().stop_at) {
    stopped = true;
    if (!plan().marker.empty()) {
      const std::string tmp = plan().marker + ".part", pid = std::to_string(getpid());
      append(tmp, pid.data(), pid.size());
      rename(tmp.c_str(), plan().marker.c_str());
    }
    raise(SIGSTOP);
  }
  if (plan().cut_dir == d && counted[d] >= plan().cut_at) cut();
  return cut_done;
}

// After a call in direction d moved n bytes.
void after(Dir d, const void *p, ssize_t n) {
  if (n <= 0) return;
  counted[d] += static_cast<uint64_t>(n);
  if (!plan().record.empty()) append(plan().record + (d == READ ? ".in" : ".out"), p, static_cast<size_t>(n));
}

// A call on the connection after the cut: what a closed one gives.
ssize_t closed(Dir d) {
  if (d == READ) return 0;
  errno = EPIPE;
  return -1;
}

void change_file(int fd) {
  if (!valid(fd) || kind[fd] != 3 || changed) return;
  changed = true;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  REAL(open);
  REAL(write);
  REAL(close);
  switch (plan().change) {
    case Plan::SHRINK:
      (void)!truncate(path, static_cast<off_t>(plan().change_arg));
      break;
    case Plan::GROW: {
      const int out = real_open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      const std::string more(static_cast<size_t>(plan().change_arg), 'g');
      if (out >= 0) {
        (void)!real_write(out, more.data(), more.size());
        real_close(out);
      }
      break;
    }
    case Plan::VANISH:
      unlink(path);
      break;
    case Plan::NONE:
      break;
  }
}

void set_kind(int fd, unsigned char k) { __atomic_store_n(&kind[fd], k, __ATOMIC_RELAXED); }

// Opens and closes take no lock unless a file is to be changed: a child
// forked while another thread held it (ssh before its exec) closes
// descriptors, and a sanitizer's report opens files from under any call.
void opened(const char *path, int fd) {
  if (fd < 0 || !valid(fd) || !path) return;
  set_kind(fd, 0);
  if (!__atomic_load_n(&watching, __ATOMIC_ACQUIRE)) return;
  Lock lock;
  if (!plan().active || plan().file.empty() || plan().change == Plan::NONE) return;
  const size_t n = strlen(path), m = plan().file.size();
  const bool match = (n >= m && strcmp(path + n - m, plan().file.c_str()) == 0) || plan().file.substr(1) == path;
  if (match) {
    kind[fd] = 3;
    change_file(fd);
  }
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void *buf, size_t n) {
  REAL(read);
  if (tls_raw(fd)) return real_read(fd, buf, n);
  Lock lock;
  if (!is_conn(fd, READ)) {
    lock.unlock();
    return real_read(fd, buf, n);
  }
  if (before(READ)) return closed(READ);
  const size_t k = allowed(READ, n);
  lock.unlock();
  const ssize_t r = k == 0 && n > 0 ? 0 : real_read(fd, buf, k);
  lock.lock();
  after(READ, buf, r);
  return r;
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t) { return read(fd, buf, n); }

ssize_t write(int fd, const void *buf, size_t n) {
  REAL(write);
  if (tls_raw(fd)) return real_write(fd, buf, n);
  Lock lock;
  if (!is_conn(fd, WRITE)) {
    lock.unlock();
    return real_write(fd, buf, n);
  }
  if (before(WRITE)) return closed(WRITE);
  const size_t k = allowed(WRITE, n);
  lock.unlock();
  const ssize_t r = k == 0 && n > 0 ? closed(WRITE) : real_write(fd, buf, k);
  lock.lock();
  after(WRITE, buf, r);
  return r;
}

ssize_t splice(int in, loff_t *in_off, int out, loff_t *out_off, size_t n, unsigned flags) {
  REAL(splice);
  if (tls_raw(in)) return real_splice(in, in_off, out, out_off, n, flags);
  Lock lock;
  if (!is_conn(in, READ)) {
    lock.unlock();
    return real_splice(in, in_off, out, out_off, n, flags);
  }
  if (before(READ)) return closed(READ);
  const size_t k = allowed(READ, n);
  lock.unlock();
  const ssize_t r = k == 0 && n > 0 ? 0 : real_splice(in, in_off, out, out_off, k, flags);
  lock.lock();
  // The bytes went past user memory; a recording is never made of a server.
  if (r > 0) counted[READ] += static_cast<uint64_t>(r);
  return r;
}

ssize_t sendfile(int out, int in, off_t *off, size_t n) {
  REAL(sendfile);
  if (tls_raw(out)) return real_sendfile(out, in, off, n);
  Lock lock;
  if (!is_conn(out, WRITE)) {
    lock.unlock();
    return real_sendfile(out, in, off, n);
  }
  if (before(WRITE)) return closed(WRITE);
  const size_t k = allowed(WRITE, n);
  lock.unlock();
  const ssize_t r = k == 0 && n > 0 ? closed(WRITE) : real_sendfile(out, in, off, k);
  lock.lock();
  if (r > 0) counted[WRITE] += static_cast<uint64_t>(r);
  // The kernel's copy is recorded from the file it came from.
  if (r > 0 && !plan().record.empty()) {
    const off_t end = off ? *off : lseek(in, 0, SEEK_CUR);
    char buf[65536];
    for (off_t at = end - r; at < end;) {
      const ssize_t got = pread(in, buf, static_cast<size_t>(std::min<off_t>(end - at, sizeof buf)), at);
      if (got <= 0) break;
      append(plan().record + ".out", buf, static_cast<size_t>(got));
      at += got;
    }
  }
  return r;
}

ssize_t sendfile64(int out, int in, off_t *off, size_t n) { return sendfile(out, in, off, n); }

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  REAL(connect);
  const int r = real_connect(fd, addr, len);
  if ((r == 0 || errno == EINPROGRESS) && valid(fd) && !is_server && addr && addr->sa_family == AF_INET) {
    Lock lock;
    kind[fd] = 1;
  }
  return r;
}

int socketpair(int domain, int type, int protocol, int sv[2]) {
  REAL(socketpair);
  const int r = real_socketpair(domain, type, protocol, sv);
  if (r == 0 && !is_server) {
    Lock lock;
    for (int i = 0; i < 2; ++i)
      if (valid(sv[i])) kind[sv[i]] = 1;
  }
  return r;
}

static int accepted(int fd) {
  if (fd >= 0 && valid(fd) && is_server) {
    Lock lock;
    load_plan();
    kind[fd] = 1;
  }
  return fd;
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  REAL(accept);
  return accepted(real_accept(fd, addr, len));
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  REAL(accept4);
  return accepted(real_accept4(fd, addr, len, flags));
}

int close(int fd) {
  REAL(close);
  if (valid(fd)) set_kind(fd, 0);
  return real_close(fd);
}

int open(const char *path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int fd = real_open(path, flags, mode);
  opened(path, fd);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int fd = real_openat(dirfd, path, flags, mode);
  opened(path, fd);
  return fd;
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return openat(dirfd, path, flags, mode);
}

int SSL_set_fd(void *ssl, int fd) {
  static auto real = next<int (*)(void *, int)>("SSL_set_fd");
  if (valid(fd)) {
    Lock lock;
    kind[fd] = 2;
  }
  return real(ssl, fd);
}

int SSL_read(void *ssl, void *buf, int n) {
  static auto real = next<int (*)(void *, void *, int)>("SSL_read");
  Lock lock;
  if (!plan().active) {
    lock.unlock();
    return real(ssl, buf, n);
  }
  last_ssl = ssl;
  if (before(READ)) return 0;
  const int k = static_cast<int>(allowed(READ, static_cast<size_t>(n)));
  lock.unlock();
  const int r = k == 0 && n > 0 ? 0 : real(ssl, buf, k);
  lock.lock();
  after(READ, buf, r);
  return r;
}

int SSL_write(void *ssl, const void *buf, int n) {
  static auto real = next<int (*)(void *, const void *, int)>("SSL_write");
  Lock lock;
  if (!plan().active) {
    lock.unlock();
    return real(ssl, buf, n);
  }
  last_ssl = ssl;
  if (before(WRITE)) return static_cast<int>(closed(WRITE));
  const int k = static_cast<int>(allowed(WRITE, static_cast<size_t>(n)));
  lock.unlock();
  const int r = k == 0 && n > 0 ? static_cast<int>(closed(WRITE)) : real(ssl, buf, k);
  lock.lock();
  after(WRITE, buf, r);
  return r;
}

}  // extern "C"
