// The receiver's file system seen from outside the server: links planted in
// the destination, a directory flipped to a link mid-transfer, a connection
// killed or cut mid-file, a full disk, hostile sizes under an address-space
// limit, --root, and two clients writing one path. The real programs run on
// loopback or over --stdio with hand-built bytes; every check looks at the
// disk with lstat, never through a link.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Any non-empty value other than exactly "0" counts as on, so "1", "yes" and even "00" do. Callers
// use it to shrink big inputs or to skip what cannot run under a sanitizer.
bool sanitized() {
  const char *s = std::getenv("TARNWELL_SANITIZED");
  return s && *s && std::strcmp(s, "0") != 0;
}

// Tests the condition before the clock, so one that already holds returns true even with a timeout
// of zero. Between tries it sleeps 5 ms through a poll on no descriptors. The deadline is looked
// at between calls of pred, so a pred that blocks is not interrupted.
template <typename Pred>
bool poll_until(Pred pred, int timeout_ms = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

// ---- what is on disk ---------------------------------------------------------

// Everything about an entry that a write, chmod, chown or utime through a
// link would change (ctime catches even a chmod to the same mode).
struct EntryState {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  // A file replaced by another with the same bytes, mode and times still differs here, because the
  // new one has its own inode while the old one exists. That makes a replacement visible as well
  // as a rewrite in place.
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string contents;  // regular files
  std::string target;    // links
  // Being defaulted, the comparison covers each field, so a field added later takes part without
  // further work. collect must fill it, and changes should print it, or a difference would be
  // reported without its values.
  bool operator==(const EntryState &) const = default;
};
using Snapshot = std::map<std::string, EntryState>;

// Puts seconds and nanoseconds in one comparable number: 1400000000 s and 5 ns become
// 1400000000000000005, well within the range of a signed 64-bit integer.
std::int64_t ns_of(const timespec &t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Walks the tree depth first, storing each entry under its path relative to root. The root gets
// the key "." and its children plain names such as "sub", then "sub/x"; a "./" prefix would make
// the keys differ from the relative paths the tests build.
void collect(const std::string &root, const std::string &rel, Snapshot &out) {
  const std::string full = rel == "." ? root : root + "/" + rel;
  struct stat st {};
  // A missing path adds nothing and is no failure, so the snapshot of a file that does not exist
  // is an empty map. Tests rely on that when they compare before and after for a file that was not
  // there.
  if (::lstat(full.c_str(), &st) != 0) return;
  EntryState e;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.size = st.st_size;
  e.ino = st.st_ino;
  e.mtime_ns = ns_of(st.st_mtim);
  e.ctime_ns = ns_of(st.st_ctim);
  if (S_ISREG(st.st_mode)) e.contents = read_file(full);
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink does not end the buffer with a zero byte, so the target is taken by the returned
    // length.
    ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
    if (n > 0) e.target.assign(buf, static_cast<std::size_t>(n));
  }
  // Stored before the directory test, so directories are entries too. Their mtime and ctime then
  // give away a file that was created and removed again between two snapshots, even though no name
  // is left behind.
  out[rel] = e;
  if (!S_ISDIR(st.st_mode)) return;
  DIR *d = ::opendir(full.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *ent = ::readdir(d))
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
  ::closedir(d);
  // The names are gathered and the directory closed before descending, so the walk holds one
  // directory handle at a time however deep the tree is.
  for (const std::string &name : names) collect(root, rel == "." ? name : rel + "/" + name, out);
}

// The tree at root, root itself as ".", without following any link.
Snapshot snapshot(const std::string &root) {
  Snapshot s;
  collect(root, ".", s);
  return s;
}

// Empty when equal, else the entries that appeared, vanished or changed.
std::string changes(const Snapshot &before, const Snapshot &after) {
  // Works in two passes over the maps: the first finds what vanished or changed, the second what
  // is new. Tests compare the result with "" so that a failure prints the differences themselves.
  std::ostringstream out;
  for (const auto &[rel, e] : before) {
    auto it = after.find(rel);
    if (it == after.end()) {
      out << "vanished: " << rel << "\n";
    } else if (!(it->second == e)) {
      // The inode is compared but not printed. A line whose mode, owner, size and times all read
      // the same on both sides, with neither word at its end, therefore means that the file was
      // replaced by one with another inode.
      const EntryState &a = it->second;
      out << "changed: " << rel << std::oct << " mode 0" << e.mode << "->0" << a.mode << std::dec << " owner " << e.uid
          << ":" << e.gid << "->" << a.uid << ":" << a.gid << " size " << e.size << "->" << a.size << " mtime "
          << e.mtime_ns << "->" << a.mtime_ns << " ctime " << e.ctime_ns << "->" << a.ctime_ns
          << (e.contents == a.contents ? "" : " contents") << (e.target == a.target ? "" : " target") << "\n";
    }
  }
  for (const auto &[rel, e] : after)
    if (!before.count(rel)) out << "appeared: " << rel << "\n";
  return out.str();
}

// Names in dir ("." and ".." left out); empty when dir is missing.
std::set<std::string> entries_of(const std::string &dir) {
  // The sorted set makes comparisons independent of the order readdir gives. A missing directory
  // and an empty one both yield the empty set, so an assertion that nothing is left holds whether
  // or not the server got as far as making the directory.
  std::set<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

std::string shown(const std::set<std::string> &names) {
  std::string s;
  for (const std::string &n : names) s += "[" + n + "]";
  return s;
}

// Uses lstat, so a dangling link counts as a link, and a missing path gives false.
bool is_link(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The target is stored as given and need not exist. A failed ASSERT here returns from this helper
// alone; the test is marked as failed but goes on with its next statement.
void make_link(const std::string &target, const std::string &at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
}

// Leans on write_file to create the missing parents, then removes the placeholder. The directory
// must end up empty, since several tests compare its whole listing.
void make_dirs(const std::string &path) {
  write_file(path + "/.keep", "");
  ASSERT_EQ(::unlink((path + "/.keep").c_str()), 0);
}

// ---- processes ----------------------------------------------------------------

// Parent pid and state letter of pid from /proc; false when it is gone.
bool proc_stat(pid_t pid, pid_t *ppid, char *state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The second field is the command name in parentheses, and it may itself hold spaces and
  // parentheses. Searching for the last ')' copes with that: in "42 (a) b) S 7" the text two
  // characters past it is "S 7", state S and parent 7.
  std::size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream rest(line.substr(close_paren + 2));
  return static_cast<bool>(rest >> *state >> *ppid);
}

// One pass over /proc, so a child forked during the scan may be missed; callers poll until the
// result is not empty. Zombies are left out because they no longer run anything.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  DIR *d = ::opendir("/proc");
  if (!d) return kids;
  while (dirent *e = ::readdir(d)) {
    // Process directories have numeric names; entries such as "self" and "meminfo" are passed
    // over.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    pid_t ppid = 0;
    char state = 0;
    if (proc_stat(pid, &ppid, &state) && ppid == parent && state != 'Z') kids.push_back(pid);
  }
  ::closedir(d);
  return kids;
}

// A zombie counts as gone. A killed server child stays in /proc until its parent, the listener,
// reaps it, and by then its descriptors are closed and it can no longer touch the disk.
bool process_gone(pid_t pid) {
  pid_t ppid = 0;
  char state = 0;
  return !proc_stat(pid, &ppid, &state) || state == 'Z';
}

// Meant for runs of the server program. Shells and timeout report death by signal as 128 plus its
// number, 137 for SIGKILL, so 0 to 127 is taken as an ordinary exit. The client's 255 for a
// refused file would fail here too.
void expect_no_crash(const RunResult &r, const std::string &what) {
  EXPECT_GE(r.status, 0) << what;
  EXPECT_LT(r.status, 128) << what << "\n" << r.err.substr(0, 4000);
  // The error output is searched as well as the status, because a sanitizer can print a report and
  // let the program carry on to an ordinary exit code.
  for (const char *report : {"Sanitizer:", "runtime error:", "terminate called"})
    EXPECT_EQ(r.err.find(report), std::string::npos) << what << "\n" << r.err.substr(0, 4000);
}

// Feeds the whole input at once and collects the output at the end, so a test cannot react to an
// answer; it must choose all its bytes beforehand. A caller that passes args replaces the default
// and has to name --stdio itself.
RunResult run_stdio(std::string_view input, const std::string &cwd, std::vector<std::string> args = {"--stdio"}) {
  std::vector<std::string> argv = {server_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {}, input, cwd);
}

// The server's line that carries text, or empty.
std::string log_line_with(const std::string &log, const std::string &text) {
  // Finds the first match and widens it to the whole line, from after the previous newline up to
  // the next one or the end of the log. Returning the whole line lets a caller also check the
  // level at its start.
  std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  std::size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = log.find('\n', at);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string &haystack, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Statuses are four bytes each, lowest byte first, so the loop runs from the last byte to the
// first: 05 00 00 00 gives 5. With eight bytes of output, index 1 reads bytes 4 to 7, and index 2
// would need twelve bytes and gives -1.
Status status_at(const std::string &out, std::size_t index) {
  if (out.size() < 4 * (index + 1)) return static_cast<Status>(-1);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(out[4 * index + static_cast<std::size_t>(i)]);
  return static_cast<Status>(v);
}

// ---- compressed payloads ---------------------------------------------------------

// One zstd frame of n zero bytes, fed in pieces so the input never exists
// whole; with declare_size the frame header announces n.
std::string zstd_of_zeros(std::uint64_t n, bool declare_size) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  // The two settings are not mirror images. The pledged size goes into the header because zstd
  // writes a known size by default. The flag has to be cleared in the other case, since zstd
  // learns the size by itself when the first call also ends the frame.
  if (declare_size)
    ZSTD_CCtx_setPledgedSrcSize(c, n);
  else
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  const std::string zeros(MiB, '\0');
  std::string out, buf(ZSTD_CStreamOutSize(), '\0');
  std::uint64_t left = n;
  // A do loop, so that n of zero still makes one pass in end mode and yields a complete, empty
  // frame. For 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB, the last one with the end
  // directive.
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), piece, 0};
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t pending = ZSTD_compressStream2(c, &ob, &in, mode);
      if (ZSTD_isError(pending)) {
        ADD_FAILURE() << ZSTD_getErrorName(pending);
        ZSTD_freeCCtx(c);
        return out;
      }
      out.append(buf.data(), ob.pos);
      // The two modes finish differently. While continuing, a piece is done once its input is
      // consumed, though zstd may still hold output back. At the end, only a return of zero means
      // that all of it has been flushed; stopping sooner would cut the frame short.
      if (mode == ZSTD_e_end ? pending == 0 : in.pos == in.size) break;
    }
  } while (left > 0);
  ZSTD_freeCCtx(c);
  return out;
}

// On an error the expectation fails and an empty string comes back, so the caller never sends the
// unused part of the buffer. The bound is larger than the result as a rule, hence the resize.
std::string zstd_of(const std::string &in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// One entry of a -s batch without metadata.
std::string batch_entry(const std::string &path, const std::string &contents) {
  // Each string goes out as an eight-byte length followed by its bytes, so path "f" with five
  // bytes of contents takes 8 + 1 + 8 + 5 = 22 bytes.
  return Wire().str(path).str(contents).bytes();
}

// ---- a relay that holds bytes back ------------------------------------------------

// Forwards one connection to 127.0.0.1:target_port, but the client's bytes
// only up to limit; the rest waits in the client's socket. A transfer held
// there is known to be mid-file when the test acts, however fast the copy
// would otherwise finish.
class GatedRelay {
 public:
  GatedRelay(int target_port, std::uint64_t limit) : target_port_(target_port), limit_(limit) {}
  // The order matters: raise stop_, wake the thread from poll, shut down the sockets it may be
  // blocked on, join it, and close the descriptors last. Closing the listener or the pipe before
  // the join could leave the thread polling a number that has since been given to another file.
  ~GatedRelay() {
    stop_ = true;
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
      // The shutdown below still ends the thread.
    }
    {
      // A send blocked on a peer that stopped reading ends here too.
      std::lock_guard<std::mutex> lock(fds_mutex_);
      for (int fd : {client_fd_, server_fd_})
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  GatedRelay(const GatedRelay &) = delete;
  GatedRelay &operator=(const GatedRelay &) = delete;

  // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The thread
  // starts last, when port_ is set and the socket listens, so a client may connect as soon as this
  // returns true. After a failure no thread runs, and the destructor closes whatever was opened.
  bool start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  int port() const { return port_; }
  std::uint64_t forwarded() const { return forwarded_.load(); }

 private:
  // send may take part of the data, so it loops until everything is gone, and a signal merely
  // repeats the call. MSG_NOSIGNAL turns a closed peer into an error return. The sockets block, so
  // this can wait until the destructor shuts them down.
  static bool send_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Serves a single connection and then ends. The first poll watches the wake pipe beside the
  // listener, so a relay that no client ever reached can still be destroyed.
  void run() {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || p[1].revents || stop_) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      // Publishes the descriptors so that the destructor can shut them down from its own thread.
      // If it ran just before this point it found -1 and did nothing, but stop_ and the wake byte
      // are already set and pump returns at once.
      std::lock_guard<std::mutex> lock(fds_mutex_);
      client_fd_ = client;
      server_fd_ = server;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) pump(client, server);
    // The members are reset and the sockets closed under one lock. Otherwise the destructor could
    // call shutdown on a number that was closed here and reused by another socket in the test
    // program.
    std::lock_guard<std::mutex> lock(fds_mutex_);
    client_fd_ = server_fd_ = -1;
    ::close(client);
    if (server >= 0) ::close(server);
  }
  void pump(int client, int server) {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      // Once the limit is reached the client is no longer polled for input. Its bytes pile up in
      // the socket buffers until its sends block, which holds the transfer mid-file while the
      // server's connection stays open.
      const bool gate_open = forwarded_.load() < limit_;
      pollfd p[3] = {
          {server, POLLIN, 0}, {wake_[0], POLLIN, 0}, {client, static_cast<short>(gate_open ? POLLIN : 0), 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake byte is not read from the pipe, so the pipe stays readable and a later poll would
      // return as well.
      if (p[1].revents) return;
      // Bytes from the server pass without any limit, so handshake replies and check answers still
      // reach the client while the gate is shut.
      if (p[0].revents) {
        ssize_t r = ::read(server, buf.data(), buf.size());
        if (r <= 0 || !send_all(client, buf.data(), static_cast<std::size_t>(r))) return;
      }
      if (gate_open && p[2].revents) {
        // Caps each read so that the count cannot pass the limit. With a limit of 100000 and the
        // 65536-byte buffer, a full first read leaves room for 34464 bytes; after those the gate
        // closes at exactly 100000.
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit_ - forwarded_.load()));
        ssize_t r = ::read(client, buf.data(), room);
        if (r <= 0 || !send_all(server, buf.data(), static_cast<std::size_t>(r))) return;
        // Counted after the send, so forwarded() covers bytes handed to the server's socket. The
        // server itself may not have read all of them yet.
        forwarded_ += static_cast<std::uint64_t>(r);
      }
    }
  }

  int target_port_;
  std::uint64_t limit_;
  int port_ = 0;
  int listen_fd_ = -1;
  // Read end first, write end second. One byte written by the destructor ends any poll the thread
  // is waiting in.
  int wake_[2] = {-1, -1};
  // Guards the two descriptor numbers and their closing, not the traffic. run and pump work on
  // local copies and hold no lock while they block, so the destructor can take it at any time.
  std::mutex fds_mutex_;
  int client_fd_ = -1;  // under fds_mutex_
  int server_fd_ = -1;  // under fds_mutex_
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

class StoreE2E : public ::testing::Test {
 protected:
  // Both settings belong to the whole process. A write to a pipe whose reader has exited returns
  // an error rather than killing the test program, and files get their modes from the same umask
  // whatever the calling shell had set. A derived fixture with its own SetUp has to call this one.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
  }
};

// ---- links in the destination ----------------------------------------------------

struct LinkCase {
  const char *name;
  std::vector<std::string> flags;
};

// GoogleTest finds this overload by argument type and prints the name for a failing parameter,
// rather than a dump of the struct's bytes.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

// The destination holds dst/sub -> outside/ and dst/f -> outside/sentinel;
// the source has files under sub/, an f of its own and two innocent files.
class LinkInTheWay : public StoreE2E, public ::testing::WithParamInterface<LinkCase> {
 protected:
  std::string src_path(const std::string &rel) const { return src_ + "/" + rel; }
  // The server places a file under the destination plus the full source path. With src_ /t/src and
  // dst_ /t/dst, "f" lands at /t/dst/t/src/f.
  std::string landed(const std::string &rel) const { return dst_ + src_ + "/" + rel; }

  // Must stay ahead of the strings below: members are initialised in the order of declaration, and
  // each of those calls tmp_.sub.
  TempDir tmp_;
  std::string src_ = tmp_.sub("src");
  std::string dst_ = tmp_.sub("dst");
  std::string outside_ = tmp_.sub("outside");
};

// Sets up sources, targets and links, snapshots outside/, runs one client, then checks four
// things: outside/ is unchanged, both links are still links, the innocent files arrived, and each
// refusal is logged and reported. The byte count at the end shows that no old contents were sent
// back either.
TEST_P(LinkInTheWay, NothingOutsideIsTouchedAndEachRefusalIsReported) {
  const std::vector<std::string> &flags = GetParam().flags;
  const bool incremental = std::find(flags.begin(), flags.end(), "--incremental") != flags.end();
  const bool root = ::geteuid() == 0;

  // A copy of sub/x waits outside, changed just enough that a delta would be
  // worth it if the server offered one.
  const std::string x = random_bytes(64 * KiB, 1);
  std::string outside_x = x;
  for (std::size_t i = 0; i < 64; ++i) outside_x[20000 + i] ^= 0x5A;
  write_file(outside_ + "/sentinel", "sentinel: must stay exactly as it is\n", 0640);
  write_file(outside_ + "/x", outside_x, 0604);
  set_mtime(outside_ + "/sentinel", 1400000000, 0);
  set_mtime(outside_ + "/x", 1400000001, 0);
  // Only root may give files away. With odd owners in place, a chown through the link shows up in
  // the snapshot as a changed owner.
  if (root) {
    ASSERT_EQ(::chown((outside_ + "/sentinel").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chown((outside_ + "/x").c_str(), 4321, 8765), 0);
  }

  // Four different routes through a link: an existing file beneath a linked directory, a new file
  // there, a file that first needs a directory made there, and a name that is itself a link.
  const std::vector<std::string> refused = {"sub/x", "sub/new.txt", "sub/deeper/y.txt", "f"};
  const std::vector<std::string> arriving = {"top.txt", "ok/a.bin"};
  write_file(src_path("sub/x"), x, 0600);
  write_file(src_path("sub/new.txt"), "new beneath a linked directory\n", 0600);
  write_file(src_path("sub/deeper/y.txt"), "needs a directory made beneath the link\n", 0600);
  write_file(src_path("f"), "would replace the sentinel\n", 0600);
  write_file(src_path("top.txt"), "arrives\n", 0664);
  write_file(src_path("ok/a.bin"), random_bytes(30000, 2), 0600);
  for (const auto &rel : refused) set_mtime(src_path(rel), 1500000000, 0);
  for (const auto &rel : arriving) set_mtime(src_path(rel), 1500000001, 0);

  make_dirs(dst_ + src_);
  make_link(outside_, landed("sub"));
  make_link(outside_ + "/sentinel", landed("f"));
  // Taken after the times, owners and links are in place; any later change to outside/ would be
  // blamed on the transfer.
  const Snapshot before = snapshot(outside_);

  ServerProcess server({}, tmp_.path());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  CountingRelay relay(server.port());
  ASSERT_TRUE(relay.start());
  RunResult r = run_client(flags, relay.port(), src_, dst_);

  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(changes(before, snapshot(outside_)), "");
  EXPECT_TRUE(is_link(landed("sub")));
  EXPECT_TRUE(is_link(landed("f")));
  for (const auto &rel : arriving) {
    EXPECT_EQ(read_file(landed(rel)), read_file(src_path(rel))) << rel;
    EXPECT_FALSE(is_link(landed(rel))) << rel;
  }
  const std::string log = server.stderr_text();
  for (const auto &rel : refused) {
    const std::string line = log_line_with(log, "Not written, a link is in the way: " + src_path(rel));
    EXPECT_NE(line.find("[ERROR]: "), std::string::npos) << rel << "\n" << log;
  }
  // Every answer the server sent was a bare status: the handshake's, one per
  // check (in one batch of them, with its eight-byte header), and the final
  // one in the report that names each refusal (its length, its fixed fields,
  // and per entry a kind, a path and a cause with their lengths), as the
  // client printed them. A signature of outside/x would have added its bytes.
  const std::uint64_t files = refused.size() + arriving.size();
  std::uint64_t report = 8 + 4 + 4 + 8 + 8;
  std::size_t named = 0;
  for (std::size_t at = 0; (at = r.err.find("Error: not written: ", at)) != std::string::npos; ++named) {
    at += std::strlen("Error: not written: ");
    const std::size_t end = r.err.find('\n', at);
    // The nine bytes are the kind and the two lengths of an entry. For a printed "/s/f: link" of
    // ten characters the sum is 9 + 10 - 2 = 17, that is four bytes of path, four of cause and the
    // nine.
    report += 9 + (end - at) - 2;  // "path: cause", less the ": " between
    at = end;
  }
  EXPECT_EQ(named, refused.size()) << r.err;
  // With --incremental the six files add six check answers, so the statuses take 4 * (2 + 6) = 32
  // bytes, plus 8 for the batch header. Without it they take 4 * 2 = 8. The extension bytes and
  // the report come on top in both cases.
  EXPECT_EQ(relay.server_to_client(),
            4 * (2 + (incremental ? files : 0)) + (incremental ? 8 : 0) + test::EXTENSIONS_DOWN_BYTES + report);
}

// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores and wants each one once per suite.
const LinkCase LINK_CASES[] = {
    {"plain", {}},
    {"metadata", {"-M"}},
    {"compressed", {"-M", "-c"}},
    {"sendfile", {"-M", "-f"}},
    {"batch", {"-M", "-s"}},
    {"compressed_batch", {"-M", "-s", "-c"}},
    {"incremental_delta", {"--incremental", "--delta"}},
    {"incremental_delta_compressed", {"--incremental", "--delta", "-c"}},
};

INSTANTIATE_TEST_SUITE_P(Modes, LinkInTheWay, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// At the wire: the answer to a CHECK decides whether old contents leave the
// server, so it is read straight off the server's standard output.
TEST_F(StoreE2E, ChecksOfferSignaturesOnlyForRealCopiesAndSaneBlockSizes) {
  struct Case {
    const char *name;
    const char *path;
    std::uint32_t block;
    Status answer;
  };
  // 1 MiB, or 1048576. The cases below sit on both sides of each bound: 511 and 512 at the bottom,
  // 1048576 and 1048577 at the top.
  const std::uint32_t MAX_BLOCK = 1u << 20;
  const Case cases[] = {
      {"parent is a link", "sub/x", DEFAULT_DELTA_BLOCK_SIZE, STATUS_NEXT},
      {"name is a link", "f", DEFAULT_DELTA_BLOCK_SIZE, STATUS_NEXT},
      {"real copy", "real/x", DEFAULT_DELTA_BLOCK_SIZE, STATUS_DELTA_SIGNATURE},
      {"smallest block", "real/x", 512, STATUS_DELTA_SIGNATURE},
      {"largest block", "real/x", MAX_BLOCK, STATUS_DELTA_SIGNATURE},
      {"block below the smallest", "real/x", 511, STATUS_NEXT},
      {"block of one byte", "real/x", 1, STATUS_NEXT},
      {"block of zero", "real/x", 0, STATUS_NEXT},
      {"block above the largest", "real/x", MAX_BLOCK + 1, STATUS_NEXT},
      {"block of 4 GiB", "real/x", 0xFFFFFFFFu, STATUS_NEXT},
  };
  // Larger than the largest block, so every valid block size has a signature to make.
  const std::size_t SIZE = 3 * MiB;
  const std::string old = random_bytes(SIZE, 3);
  // Four bytes longer than the old copy and one bit different, so neither the size nor the
  // contents match. Almost all of it is shared with the old file, which is the situation a delta
  // is for.
  std::string changed = old + "tail";
  changed[1000] ^= 1;

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("outside/x"), old, 0644);
    write_file(cwd.sub("d/real/x"), old, 0644);
    make_link(cwd.sub("outside"), cwd.sub("d/sub"));
    make_link(cwd.sub("outside/x"), cwd.sub("d/f"));
    const Snapshot before = snapshot(cwd.sub("outside"));

    Handshake h;
    h.save_to_disk = 1;
    h.receive_directory = "d";
    h.metadata = 1;
    h.incremental = 1;
    h.delta = 1;
    h.delta_block_size = c.block;
    Wire in = handshake(h);
    in.status(STATUS_CHECK).str(c.path).u64(changed.size()).i64(1500000000);
    // Answered NEXT, the whole file follows; a signature gets no reply.
    const bool whole = c.answer == STATUS_NEXT;
    // The input is fixed before the server runs, so what follows the check is chosen from the
    // expected answer. When a signature is expected the input simply ends there, and the status
    // after it is not looked at. 0100644 is the mode of a regular file with permissions 0644.
    if (whole) in.metadata(0100644, 0, 0, 1500000000, 0).str(changed).status(STATUS_FINISHED);
    RunResult r = run_stdio(in.bytes(), cwd.path());

    expect_no_crash(r, c.name);
    EXPECT_EQ(changes(before, snapshot(cwd.sub("outside"))), "");
    EXPECT_EQ(status_at(r.out, 0), STATUS_OK) << r.err;
    EXPECT_EQ(status_at(r.out, 1), c.answer) << r.err;
    if (!whole || status_at(r.out, 1) != c.answer) continue;
    const bool through_link = std::string(c.path) != "real/x";
    // Even for a linked path the check says NEXT and the payload is taken in; the refusal shows in
    // the final status, ERROR in place of OK.
    EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_NEXT, through_link ? STATUS_ERROR : STATUS_OK})) << r.err;
    if (through_link) {
      EXPECT_NE(r.err.find(std::string("Not written, a link is in the way: ") + c.path), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(read_file(cwd.sub("d/real/x")) == changed);
    }
  }
}

// ---- a directory that turns into a link mid-transfer -------------------------------

class LinkRace : public StoreE2E, public ::testing::WithParamInterface<LinkCase> {};

// While one thread keeps swapping a real directory with a link to outside/, a client copies files
// beneath that name. A server that checked the path first and opened it later could be caught
// between the two steps; many small files give the swap many chances to hit.
TEST_P(LinkRace, FilesUnderAFlippingDirectoryNeverLandOutside) {
  TempDir tmp;
  const std::string src = tmp.sub("src"), dst = tmp.sub("dst"), outside = tmp.sub("outside");
  constexpr int FILES = 300;
  for (int i = 0; i < FILES; ++i) {
    const std::string rel = "d/n" + std::to_string(i % 10) + "/file" + std::to_string(i);
    // The contents begin with the file's own relative path, and the length grows by seven bytes
    // per file, so a file that lands under the wrong name or is cut short fails the comparison at
    // the end.
    write_file(src + "/" + rel, "contents of " + rel + "\n" + random_bytes(static_cast<std::size_t>(i * 7), i), 0600);
    set_mtime(src + "/" + rel, 1500000000 + i, 0);
  }
  write_file(outside + "/sentinel", "outside\n", 0640);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((outside + "/sentinel").c_str(), 1234, 5678), 0);
  }

  // d and d.alt trade places atomically: one is the real directory, the
  // other a link to outside/, and the name d is never missing.
  const std::string landing = dst + src;
  make_dirs(landing + "/d");
  make_link(outside, landing + "/d.alt");
  const std::string d = landing + "/d", alt = landing + "/d.alt";
  // The first exchange probes whether the file system supports it, and the second puts the
  // directory back under the name d. The snapshot has to wait for both.
  if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE), 0);
  const Snapshot before = snapshot(outside);

  ServerProcess server({}, tmp.path());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++flips;
    }
  });
  // Two swaps show that the thread is running, so the transfer does not finish before the race has
  // begun.
  ASSERT_TRUE(poll_until([&] { return flips.load() >= 2; })) << "the flipper never ran";
  RunResult r = run_client(GetParam().flags, server.port(), src, dst);
  stop = true;
  flipper.join();

  // Either result is legal: the copy succeeds if each file met the real directory, and ends with
  // 255 if any met the link. Timing decides which, so the disk checks carry the weight.
  EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << "\n" << r.err;
  EXPECT_EQ(changes(before, snapshot(outside)), "");
  // Whatever reached the real directory is a whole source file; nothing else is there.
  const std::string real = is_link(d) ? alt : d;
  // The flipper has been joined, so the names stand still, but it may have stopped on either side;
  // the one that is not a link is the real directory. Its subdirectories and the root entry "."
  // are skipped.
  for (const auto &[rel, e] : snapshot(real)) {
    if (S_ISDIR(e.mode)) continue;
    EXPECT_TRUE(S_ISREG(e.mode)) << rel;
    const std::string source = src + "/d/" + rel;
    EXPECT_TRUE(path_exists(source)) << "stray entry: " << rel;
    EXPECT_TRUE(e.contents == read_file(source)) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkRace,
                         ::testing::ValuesIn(std::vector<LinkCase>{{"metadata", {"-M"}},
                                                                   {"sendfile", {"-M", "-f"}},
                                                                   {"compressed", {"-M", "-c"}},
                                                                   {"batch", {"-M", "-s"}},
                                                                   {"incremental", {"-M", "--incremental"}},
                                                                   // Files opened ahead and placed by threads.
                                                                   {"threads", {"-M", "-m"}}}),
                         [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// ---- whole or not at all ----------------------------------------------------------

struct KillCase {
  const char *name;
  std::vector<std::string> flags;
  // Whether the destination already holds a big.bin. With one, it must survive untouched; without
  // one, the directory must stay empty.
  bool old_copy;
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

// The largest file of the suite, made once; smaller under the sanitizers.
const std::string &big_contents() {
  static const std::string contents = random_bytes(sanitized() ? 24 * MiB : 100 * MiB, 4);
  return contents;
}

class KilledMidFile : public StoreE2E, public ::testing::WithParamInterface<KillCase> {};

// Holds the transfer at a known byte, kills the server process that handles it and looks at what
// the disk keeps. SIGKILL cannot be caught, so the result cannot depend on clean-up code running
// at exit.
TEST_P(KilledMidFile, OldCopyStaysAndNoTemporaryIsLeft) {
  const KillCase &c = GetParam();
  TempDir tmp;
  const std::string src = tmp.sub("src"), dst = tmp.sub("dst");
  const std::string landing = dst + src;
  write_file(src + "/big.bin", big_contents(), 0600);
  set_mtime(src + "/big.bin", 1500000000, 0);
  const std::string old = random_bytes(256 * KiB, 5);
  if (c.old_copy) {
    write_file(landing + "/big.bin", old, 0640);
    set_mtime(landing + "/big.bin", 1400000000, 0);
  }
  const Snapshot before = snapshot(landing + "/big.bin");

  ServerProcess server({}, tmp.path());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // Two fifths of the file: 100 MiB is stopped at 40 MiB. The contents are random and barely
  // compress, so with -c as well the cut falls in the middle of the file.
  const std::uint64_t limit = big_contents().size() * 2 / 5;
  RunResult cut;
  {
    std::jthread client;  // joined last, once the relay has let go of it
    GatedRelay gate(server.port(), limit);
    ASSERT_TRUE(gate.start());
    client = std::jthread([&] { cut = run_client(c.flags, gate.port(), src, dst); });
    ASSERT_TRUE(poll_until([&] { return gate.forwarded() >= limit; }, 120000))
        << "only " << gate.forwarded() << " bytes arrived";
    std::vector<pid_t> kids;
    // The connection is handled by a child of the listener. The children are killed and the
    // listener is spared, because the second copy below needs it.
    ASSERT_TRUE(poll_until([&] { return !(kids = children_of(server.pid())).empty(); }));
    for (pid_t kid : kids) ASSERT_EQ(::kill(kid, SIGKILL), 0);
    // A signal that has been sent has not necessarily taken effect. Waiting until each child is
    // gone means the disk is examined after its last possible write.
    for (pid_t kid : kids) ASSERT_TRUE(poll_until([kid] { return process_gone(kid); })) << kid;
  }
  // Read after the block has closed, when the relay is destroyed and the client thread joined;
  // before that, cut would still be shared with the thread.
  EXPECT_NE(cut.status, 0) << cut.err;

  if (c.old_copy) {
    EXPECT_EQ(changes(before, snapshot(landing + "/big.bin")), "");
    EXPECT_TRUE(read_file(landing + "/big.bin") == old);
    EXPECT_EQ(entries_of(landing), std::set<std::string>{"big.bin"}) << shown(entries_of(landing));
  } else {
    EXPECT_EQ(entries_of(landing), std::set<std::string>{}) << shown(entries_of(landing));
  }

  // The listener lives on, and the next copy replaces the file whole.
  RunResult again = run_client(c.flags, server.port(), src, dst);
  EXPECT_EQ(again.status, 0) << again.err << server.stderr_text();
  EXPECT_TRUE(read_file(landing + "/big.bin") == big_contents());
  EXPECT_EQ(entries_of(landing), std::set<std::string>{"big.bin"}) << shown(entries_of(landing));
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledMidFile,
                         ::testing::ValuesIn(std::vector<KillCase>{{"replace", {}, true},
                                                                   {"replace_with_metadata", {"-M"}, true},
                                                                   {"replace_compressed", {"-c"}, true},
                                                                   {"replace_batch", {"-s"}, true},
                                                                   {"new_file", {}, false},
                                                                   {"new_file_compressed", {"-c"}, false}}),
                         [](const ::testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

TEST_F(StoreE2E, PeerClosingMidPayloadLeavesTheOldCopyAndNoNewFile) {
  const std::string old = random_bytes(100000, 6);
  const std::string fresh = random_bytes(200000, 7);
  std::string text;
  while (text.size() < 200000) text += "compressible line of the new copy, repeated\n";
  const std::string half = fresh.substr(0, fresh.size() / 2);
  const std::string text_frame = zstd_of(text);
  const std::string batch = batch_entry("h", "whole\n") + batch_entry("f", fresh);
  const std::string batch_frame = zstd_of(batch);
  // Through the second entry's header and 1000 bytes into its contents.
  const std::string cut_batch = batch.substr(0, batch_entry("h", "whole\n").size() + 8 + 1 + 8 + 1000);

  Handshake plain;
  plain.save_to_disk = 1;
  plain.receive_directory = "d";
  Handshake meta = plain, compressed = plain, incremental = plain, delta = plain;
  meta.metadata = 1;
  compressed.compression = 1;
  incremental.metadata = incremental.incremental = 1;
  delta.metadata = delta.incremental = delta.delta = 1;

  struct Case {
    const char *name;
    Handshake h;
    std::string body;
    const char *target;  // the file cut off, never there afterwards
  };
  // Each body promises more than it delivers. In the case cut in its length, two of the eight
  // bytes arrive: 200000 is 0x30D40, so its first bytes are 40 and 0d. "f" has an old copy on disk
  // and "g" has none.
  const Case cases[] = {
      {"next over the old copy", plain, Wire().status(STATUS_NEXT).str("f").u64(fresh.size()).raw(half).bytes(), "f"},
      {"next of a new file", plain, Wire().status(STATUS_NEXT).str("g").u64(fresh.size()).raw(half).bytes(), "g"},
      {"next cut in its length", plain, Wire().status(STATUS_NEXT).str("g").raw("\x40\x0d").bytes(), "g"},
      {"next with metadata", meta,
       Wire().status(STATUS_NEXT).str("f").metadata(0100600, 0, 0, 1500000000, 0).u64(fresh.size()).raw(half).bytes(),
       "f"},
      {"compressed over the old copy", compressed,
       Wire()
           .status(STATUS_NEXT)
           .str("f")
           .u64(text_frame.size())
           .raw(text_frame.substr(0, text_frame.size() / 2))
           .bytes(),
       "f"},
      {"compressed new file", compressed,
       Wire()
           .status(STATUS_NEXT)
           .str("g")
           .u64(text_frame.size())
           .raw(text_frame.substr(0, text_frame.size() / 2))
           .bytes(),
       "g"},
      {"batch cut in its second entry", plain, Wire().status(STATUS_CHUNK).u64(batch.size()).raw(cut_batch).bytes(),
       "f"},
      {"compressed batch cut", compressed,
       Wire().status(STATUS_CHUNK).u64(batch_frame.size()).raw(batch_frame.substr(0, batch_frame.size() / 2)).bytes(),
       "f"},
      {"check answered next, then cut", incremental,
       Wire()
           .status(STATUS_CHECK)
           .str("f")
           .u64(fresh.size())
           .i64(1500000000)
           .metadata(0100600, 0, 0, 1500000000, 0)
           .u64(fresh.size())
           .raw(half)
           .bytes(),
       "f"},
      {"delta cut", delta,
       Wire()
           .status(STATUS_CHECK)
           .str("f")
           .u64(fresh.size())
           .i64(1500000000)
           .status(STATUS_DELTA_DATA)
           .u64(5000)
           .raw(random_bytes(2500, 8))
           .bytes(),
       "f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("d/f"), old, 0640);
    set_mtime(cwd.sub("d/f"), 1400000000, 0);
    const Snapshot before = snapshot(cwd.sub("d/f"));
    // The end of the input stands for the peer closing the connection; the server sees it in the
    // middle of a payload.
    RunResult r = run_stdio(handshake(c.h).bytes() + c.body, cwd.path());
    expect_no_crash(r, c.name);
    EXPECT_EQ(changes(before, snapshot(cwd.sub("d/f"))), "");
    std::set<std::string> names = entries_of(cwd.sub("d"));
    // An entry that came whole before the cut may be there, whole.
    if (names.erase("h")) {
      EXPECT_EQ(read_file(cwd.sub("d/h")), "whole\n");
    }
    // One comparison covers three things: the old copy is still listed, no "g" came into being,
    // and no temporary name was left behind.
    EXPECT_EQ(names, std::set<std::string>{"f"}) << shown(names);
  }
}

// A file system too small for the new copies: every copy that does not fit is
// left out whole, and the copies that were there stay as they were.
TEST_F(StoreE2E, FullDiskLeavesNoTornFileAndTheOldCopyIntact) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir tmp;
  const std::string mnt = tmp.sub("mnt");
  make_dirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Declared after tmp and before the server, and so destroyed between them: a mount cannot be
  // released normally while a process has its working directory there, and the directory cannot be
  // removed while it is a mount point. If the plain unmount fails, the lazy one detaches it.
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (::umount(path.c_str()) != 0) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mnt};

  const std::string src = tmp.sub("src");
  // 16 MiB cannot fit in an 8 MiB file system, and since random bytes do not compress, that stays
  // true for the modes with -c. The 1 MiB old copy does fit.
  write_file(src + "/f", random_bytes(16 * MiB, 9), 0600);
  write_file(src + "/g", random_bytes(16 * MiB, 10), 0600);
  write_file(src + "/small.txt", "small\n", 0600);
  const std::string old = random_bytes(MiB, 11);

  ServerProcess server({}, mnt);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::vector<std::vector<std::string>> modes = {{}, {"-M"}, {"-c"}, {"-f"}, {"-s"}, {"-s", "-c"}};
  for (const auto &flags : modes) {
    std::string name;
    for (const auto &f : flags) name += f + " ";
    SCOPED_TRACE("flags: " + name);
    const std::string landing = mnt + "/d" + src;
    // Each mode starts from an empty destination, so files of the previous one neither use up
    // space nor appear in the listing.
    remove_tree(mnt + "/d");
    write_file(landing + "/f", old, 0640);
    write_file(landing + "/keep.txt", "kept\n", 0644);
    set_mtime(landing + "/f", 1400000000, 0);
    const Snapshot before = snapshot(landing + "/f");

    RunResult r = run_client(flags, server.port(), src, "d");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(changes(before, snapshot(landing + "/f")), "");
    EXPECT_EQ(read_file(landing + "/keep.txt"), "kept\n");
    std::set<std::string> names = entries_of(landing);
    // The small file may arrive or not, depending on the mode and on when the space ran out. If it
    // is there it has to be whole.
    if (names.erase("small.txt")) {
      EXPECT_EQ(read_file(landing + "/small.txt"), "small\n");
    }
    EXPECT_EQ(names, (std::set<std::string>{"f", "keep.txt"})) << shown(names);
  }
}

// ---- hostile sizes under an address-space limit ---------------------------------------

// The server's whole process may map this much; old code that sized buffers
// by what a peer announced would need gigabytes.
constexpr const char *AS_LIMIT_KB = "400000";

// ulimit -v counts in units of 1024 bytes, so the limit is about 390 MiB. Where timeout exists, a
// server that hangs is killed after 240 seconds; elsewhere the run has no time limit of its own.
RunResult run_stdio_limited(std::string_view input, const std::string &cwd) {
  std::vector<std::string> argv;
  if (::access("/usr/bin/timeout", X_OK) == 0) argv = {"/usr/bin/timeout", "-s", "KILL", "240"};
  // With bash -c the argument after the script becomes $0, so the server's path needs no quoting
  // inside the script. exec puts the server in the shell's place with the limit in force, and its
  // exit status is passed on unchanged.
  argv.insert(argv.end(),
              {"/bin/bash", "-c", std::string("ulimit -v ") + AS_LIMIT_KB + " && exec \"$0\" --stdio", server_bin()});
  return run_program(argv, {}, input, cwd);
}

TEST_F(StoreE2E, HostileSizesEndCleanlyUnderAMemoryLimit) {
  if (sanitized()) GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to set the limit with";

  Handshake plain;
  plain.save_to_disk = 1;
  plain.receive_directory = "d";
  Handshake compressed = plain, delta = plain;
  compressed.compression = 1;
  delta.metadata = delta.incremental = delta.delta = 1;
  delta.delta_block_size = 1;
  const std::uint64_t GiB = 1024 * MiB;
  const std::uint64_t TiB = 1024 * GiB;
  const std::string tail = random_bytes(4 * MiB, 12);

  // Sixteen million entries of sixteen zero bytes: empty path, empty contents.
  const std::string many_empty = zstd_of_zeros(16ull * MiB * 16, false);
  ASSERT_LT(many_empty.size(), 1 * MiB);

  struct Case {
    const char *name;
    std::string input;
    const char *file;  // may appear, but then exactly file_size bytes long
    std::uint64_t file_size;
    std::string exact;  // the whole answer, when it is fixed
  };
  std::vector<Case> cases;
  // Both kinds of frame are tried, since a receiver could trust the announced size or grow its
  // buffer as it goes. Either way 1 GiB is more than the address space allows, so the payload can
  // be handled only in pieces.
  for (bool declared : {false, true}) {
    const std::string bomb = zstd_of_zeros(GiB, declared);
    ASSERT_LT(bomb.size(), 64 * KiB);
    cases.push_back(
        {declared ? "1 GiB frame that declares its size" : "1 GiB frame of unknown size",
         handshake(compressed).status(STATUS_NEXT).str("zeros.bin").str(bomb).status(STATUS_FINISHED).bytes(),
         "zeros.bin", GiB, ""});
  }
  cases.push_back({"batch of sixteen million empty paths",
                   handshake(compressed).status(STATUS_CHUNK).str(many_empty).status(STATUS_FINISHED).bytes(), nullptr,
                   0, answers({STATUS_OK, STATUS_ERROR})});
  cases.push_back({"next declaring 1 TiB, then the end",
                   handshake(plain).status(STATUS_NEXT).str("huge.bin").u64(TiB).raw(tail).bytes(), nullptr, 0, ""});
  // Two sizes are inflated at once: the batch claims 1 TiB, and the entry inside it claims 512
  // GiB, which is consistent with the batch. The 4 MiB tail then ends both early.
  cases.push_back({"batch declaring 1 TiB, then the end",
                   handshake(plain).status(STATUS_CHUNK).u64(TiB).str("huge.bin").u64(TiB / 2).raw(tail).bytes(),
                   nullptr, 0, ""});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    RunResult r = run_stdio_limited(c.input, cwd.path());
    expect_no_crash(r, c.name);
    std::set<std::string> names = entries_of(cwd.sub("d"));
    // Whether 1 GiB can be stored depends on the machine, so both outcomes are allowed. A file
    // that is present must have its full size. It is taken out of the set, so that the check below
    // still catches any other name.
    if (c.file && names.erase(c.file)) {
      struct stat st {};
      EXPECT_EQ(::lstat(cwd.sub(std::string("d/") + c.file).c_str(), &st), 0);
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.file_size);
      ::unlink(cwd.sub(std::string("d/") + c.file).c_str());
    } else if (c.file) {
      // Not written, so the transfer cannot have been answered as a success.
      EXPECT_EQ(status_at(r.out, r.out.size() / 4 - 1), STATUS_ERROR) << r.err.substr(0, 2000);
    }
    EXPECT_EQ(names, std::set<std::string>{}) << shown(names);
    if (!c.exact.empty()) {
      EXPECT_EQ(r.out, c.exact) << r.err.substr(0, 2000);
    }
  }

  // A one-byte block would make a signature dozens of times the copy's size.
  TempDir cwd;
  write_file(cwd.sub("d/old.bin"), "");
  // Extends the empty file to 32 MiB without writing data, so it is large to anyone who reads its
  // size and costs next to nothing on disk.
  ASSERT_EQ(::truncate(cwd.sub("d/old.bin").c_str(), 32 * MiB), 0);
  RunResult r = run_stdio_limited(
      handshake(delta).status(STATUS_CHECK).str("old.bin").u64(32 * MiB + 4096).i64(1).bytes(), cwd.path());
  expect_no_crash(r, "block of one byte");
  ASSERT_GE(r.out.size(), 8u) << r.err;
  // The input ends after the check, so only the first two statuses are compared. NEXT as the
  // second shows that the server declined to build a signature.
  EXPECT_EQ(r.out.substr(0, 8), answers({STATUS_OK, STATUS_NEXT}));
}

// ---- --root ----------------------------------------------------------------------

class RootOption : public StoreE2E {
 protected:
  // The working directory and the root are separate and both start empty, so a file that lands in
  // the wrong one is noticed.
  void SetUp() override {
    StoreE2E::SetUp();
    write_file(src_ + "/a.txt", "alpha\n");
    write_file(src_ + "/sub/b.bin", random_bytes(5000, 13));
    make_dirs(root_);
    make_dirs(cwd_);
  }
  TempDir tmp_;
  std::string src_ = tmp_.sub("src");
  std::string root_ = tmp_.sub("root");
  std::string cwd_ = tmp_.sub("cwd");
};

TEST_F(RootOption, DestinationsLandBeneathTheRoot) {
  ServerProcess server({"--root", root_}, cwd_);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  struct Case {
    std::string dest;
    std::string lands;  // beneath the root
  };
  // The destination is resolved as a path below the root, whether or not it starts with a slash.
  // In "/a/./c/../d" the dot is dropped and ".." cancels c, which leaves a/d.
  const Case cases[] = {
      {tmp_.sub("abs/x"), tmp_.sub("abs/x")},
      {"rel/x", "rel/x"},
      {"a/../b", "b"},
      {"/a/./c/../d", "a/d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dest);
    RunResult r = run_client({}, server.port(), src_, c.dest);
    EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_EQ(compare_trees(src_, root_ + "/" + c.lands + src_), "");
  }
  EXPECT_FALSE(path_exists(tmp_.sub("abs"))) << "an absolute destination was taken as it stands";
  EXPECT_TRUE(dir_is_empty(cwd_)) << shown(entries_of(cwd_));
  EXPECT_EQ(server.stderr_text().find("No --root given"), std::string::npos) << server.stderr_text();
}

TEST_F(RootOption, DestinationLeavingTheRootIsRefused) {
  ServerProcess server({"--root", root_}, cwd_);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // Counting a name as +1 and ".." as -1, each of these falls below zero: "a/../../escape" goes 1,
  // 0, -1. The ones that start inside the root show that the whole path is judged and not just its
  // beginning.
  for (const std::string dest : {"../escape", "a/../../escape", "/../escape", "a/b/../../../escape", ".."}) {
    SCOPED_TRACE(dest);
    RunResult r = run_client({}, server.port(), src_, dest);
    EXPECT_NE(r.status, 0) << r.err;
    const std::string line = log_line_with(server.stderr_text(), "Refusing destination outside the root: " + dest);
    EXPECT_NE(line.find("[ERROR]: "), std::string::npos) << server.stderr_text();
    EXPECT_TRUE(dir_is_empty(root_)) << shown(entries_of(root_));
    // An escape by one level would appear beside the root, in the temporary directory itself, so
    // that listing must hold the three original names and nothing more.
    EXPECT_EQ(entries_of(tmp_.path()), (std::set<std::string>{"cwd", "root", "src"})) << shown(entries_of(tmp_.path()));
  }
  EXPECT_TRUE(dir_is_empty(cwd_)) << shown(entries_of(cwd_));
}

// The link here is given by whoever starts the server, not by a client, so it is resolved, and the
// files arrive in the directory it points to.
TEST_F(RootOption, RootGivenAsALinkIsFollowed) {
  make_dirs(tmp_.sub("real"));
  make_link(tmp_.sub("real"), tmp_.sub("rootlink"));
  ServerProcess server({"--root", tmp_.sub("rootlink")}, cwd_);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  RunResult r = run_client({"-M"}, server.port(), src_, "r");
  EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
  EXPECT_EQ(compare_trees(src_, tmp_.sub("real/r") + src_, true, true), "");
}

TEST_F(RootOption, ListenerWithoutRootWarnsOnce) {
  ServerProcess server({}, cwd_);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  RunResult r = run_client({}, server.port(), src_, "out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(src_, cwd_ + "/out" + src_), "");
  // The needle includes the level and the newline, so the whole message has to match. A count of
  // one after a served connection shows that the warning was not repeated for the client.
  EXPECT_EQ(
      count_of(server.stderr_text(), "[WARN]: No --root given: clients may write and read anywhere this user can\n"),
      1u)
      << server.stderr_text();
}

TEST_F(RootOption, WithoutRootADestinationThatIsALinkIsFollowed) {
  // The destination itself is what the user named; only links below it are refused.
  make_dirs(tmp_.sub("elsewhere"));
  make_link(tmp_.sub("elsewhere"), cwd_ + "/out");
  ServerProcess server({}, cwd_);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  RunResult r = run_client({"-M"}, server.port(), src_, "out");
  EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
  EXPECT_EQ(compare_trees(src_, tmp_.sub("elsewhere") + src_, true, true), "");
  // The files went through the link, and the link itself was not replaced by a directory.
  EXPECT_TRUE(is_link(cwd_ + "/out"));
}

// ---- two writers, one path --------------------------------------------------------

TEST_F(StoreE2E, TwoClientsWritingOnePathLeaveOneWholeFile) {
  TempDir tmp;
  const std::string a = tmp.sub("a"), b = tmp.sub("b"), srv = tmp.sub("srv");
  // Relative sources, so both clients name the same path: s/f.
  const std::string ca = random_bytes(3 * MiB, 14), cb = random_bytes(3 * MiB, 15);
  // Same path and same length but different random bytes, so a file stitched together from both
  // cannot be told by its size and is caught by comparing contents.
  write_file(a + "/s/f", ca);
  write_file(b + "/s/f", cb);
  make_dirs(srv);
  ServerProcess server({}, srv);
  ASSERT_TRUE(server.start()) << server.stderr_text();

  // The limit lets the first 2 MiB of each copy go at once and the last one
  // over about half a second, so the two overlap; the result must not
  // depend on whether they do.
  const std::vector<std::vector<std::string>> modes = {{}, {"-c"}, {"-s"}, {"-M"}};
  for (const auto &flags : modes) {
    std::string name;
    for (const auto &f : flags) name += f + " ";
    // Cleared once per mode and not per round: the first round creates the file, and the second
    // replaces the one the first left behind.
    remove_tree(srv + "/out");
    for (const char *round : {"new file", "replacing one"}) {
      SCOPED_TRACE("flags: " + name + round);
      auto run = [&](const std::string &cwd) {
        std::vector<std::string> argv = {client_bin(), "--bwlimit", "2048"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"--server-port", std::to_string(server.port()), "s", "out"});
        return run_program(argv, {}, "", cwd);
      };
      RunResult ra, rb;
      {
        // Both threads are joined when the block closes, so ra and rb are complete before they are
        // read.
        std::jthread ta([&] { ra = run(a); });
        std::jthread tb([&] { rb = run(b); });
      }
      EXPECT_TRUE(ra.status == 0 || ra.status == 255) << ra.err;
      EXPECT_TRUE(rb.status == 0 || rb.status == 255) << rb.err;
      // One client may lose and report 255, but at least one must succeed; two failures would mean
      // that they had blocked each other.
      EXPECT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
      const std::string got = read_file(srv + "/out/s/f");
      EXPECT_TRUE(got == ca || got == cb) << "a mix of " << got.size() << " bytes";
      EXPECT_EQ(entries_of(srv + "/out/s"), std::set<std::string>{"f"}) << shown(entries_of(srv + "/out/s"));
    }
  }
}

}  // namespace
}  // namespace tarnwell::test
