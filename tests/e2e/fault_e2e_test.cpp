// Faults on either side of a connection: the real client against a fake
// server that changes the source under it, stalls or refuses the end, and
// the real server against fake clients that go silent, trickle or crowd it.
// Every row checks the exit status, the line that names the cause, and that
// neither side is left running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1048576;
// Above the client's load limit, so the contents go out from disk as they
// are read, while the fake server watches.
constexpr std::uint64_t BIG = 100 * MiB;
// Generous bounds for "ends by itself": a fault must never leave a process
// waiting on a peer that will not move.
constexpr int ENDS_WITHIN_MS = 30000;

// A file of size bytes that takes no disk space: the client reads holes as
// zeros like any other bytes.
void write_sparse(const std::string &path, std::uint64_t size) {
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
}

// True when some line of text (split at '\n') contains want, or with exact
// is want.
bool has_line(const std::string &text, const std::string &want, bool exact) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (exact ? line == want : line.find(want) != std::string::npos) return true;
  return false;
}

bool poll_until(const std::function<bool()> &cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

// Raw reads and writes on one end of a test connection. Every wait is a
// short poll that also watches stop, so the fake side never blocks for good.
class PeerIo {
 public:
  PeerIo(int fd, const std::atomic<bool> &stop) : fd_(fd), stop_(stop) {}

  // n bytes into p (null drops them); false on EOF (eof() is then true),
  // on an error or once stop is set. *got counts what arrived.
  bool read(void *p, std::uint64_t n, std::uint64_t *got = nullptr) {
    char buf[65536];
    std::uint64_t done = 0;
    while (done < n) {
      if (!readable()) break;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, sizeof buf));
      ssize_t r = ::recv(fd_, p ? static_cast<char *>(p) + done : buf, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // A reset is the peer going away as much as a FIN is.
        if (r == 0 || errno == ECONNRESET) eof_ = true;
        break;
      }
      done += static_cast<std::uint64_t>(r);
    }
    if (got) *got += done;
    return done == n;
  }
  bool u32(std::uint32_t *v) {
    std::uint8_t b[4];
    if (!read(b, 4)) return false;
    *v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
  }
  bool u64(std::uint64_t *v) {
    std::uint32_t lo, hi;
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = static_cast<std::uint64_t>(hi) << 32 | lo;
    return true;
  }
  bool str(std::string *s) {
    std::uint64_t n;
    if (!u64(&n) || n > 65536) return false;
    s->assign(static_cast<std::size_t>(n), '\0');
    return read(s->data(), n);
  }
  bool send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool answer(Status s) { return send(Wire().status(s).bytes()); }
  // Drops whatever comes until the peer closes: true at EOF.
  bool until_eof(std::uint64_t *got = nullptr) {
    read(nullptr, ~0ULL, got);
    return eof_;
  }
  // Reads nothing, and waits for the peer to close its side, for stop, or
  // for until (after which the caller reads again).
  bool wait_hangup(const std::atomic<bool> &until) {
    while (!stop_ && !until) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return eof_ = true;
    }
    return false;
  }
  bool eof() const { return eof_; }

 private:
  bool readable() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  int fd_;
  const std::atomic<bool> &stop_;
  bool eof_ = false;
};

// ---- the real client against a fake server ---------------------------------

// What the fake server does at the fault, and what it saw.
struct FakeServer {
  enum class Mode {
    SERVE,           // answers like a server that receives every record
    NEVER_READ,      // accepts and reads nothing at all
    STALL_AFTER_OK,  // answers the handshake, then reads no more
  };
  Mode mode = Mode::SERVE;
  // Once this many bytes of a NEXT record's contents have arrived, touch()
  // runs once (0: never).
  std::uint64_t touch_after = 0;
  // On a CHECK, touch() runs before NEXT is answered.
  bool touch_on_check = false;
  std::function<void()> touch;
  Status finished_answer = STATUS_OK;

  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};  // the client connected
  std::atomic<bool> done{false};
  // Set once the client process has ended. A fake that stopped reading can
  // see no close behind the bytes it left unread, so it reads them then.
  std::atomic<bool> client_gone{false};
  // Seen by the fake, read once done is set.
  bool touched = false;
  bool touched_record_complete = false;  // the record that was touched arrived whole
  std::uint64_t touched_payload = 0;     // contents bytes of that record that arrived
  bool client_closed = false;
  std::string trouble;  // the client broke the protocol here

  void run(int fd) {
    started = true;
    PeerIo io(fd, stop);
    serve(io);
    client_closed = io.eof() || io.until_eof();
    done = true;
  }

 private:
  void serve(PeerIo &io) {
    if (mode == Mode::NEVER_READ) {
      io.wait_hangup(client_gone);
      return;
    }
    std::string version, from, to;
    std::string rest(60, '\0');
    if (!io.str(&version) || !io.str(&from) || !io.str(&to) || !io.read(rest.data(), rest.size())) {
      trouble = "no whole handshake";
      return;
    }
    // The fifth number of the fixed part says whether metadata travels.
    const bool metadata = rest[16] != 0;
    if (!io.answer(STATUS_OK)) return;
    if (mode == Mode::STALL_AFTER_OK) {
      io.wait_hangup(client_gone);
      return;
    }
    for (;;) {
      std::uint32_t status;
      if (!io.u32(&status)) return;
      std::string path;
      switch (static_cast<Status>(status)) {
        case STATUS_NEXT:
          if (!io.str(&path) || !record_body(io, metadata, false)) return;
          break;
        case STATUS_CHECK: {
          std::uint64_t size, mtime;
          if (!io.str(&path) || !io.u64(&size) || !io.u64(&mtime)) return;
          const bool touching = touch_on_check && !touched;
          if (touching) {
            touch();
            touched = true;
          }
          if (!io.answer(STATUS_NEXT) || !record_body(io, metadata, touching)) return;
          break;
        }
        case STATUS_FINISHED:
          io.answer(finished_answer);
          return;
        default:
          trouble = "unexpected status " + std::to_string(status);
          io.answer(STATUS_ERROR);
          return;
      }
    }
  }

  // Metadata (when the transfer carries it), length and contents of one
  // record; false when it does not arrive whole.
  bool record_body(PeerIo &io, bool metadata, bool touched_before) {
    if (metadata) {
      std::uint32_t present;
      if (!io.u32(&present)) return false;
      if (present > 1) {
        trouble = "metadata flag " + std::to_string(present) + " where a record was due";
        io.answer(STATUS_ERROR);
        return false;
      }
      if (present == 1 && !io.read(nullptr, 28)) return false;
    }
    std::uint64_t length;
    if (!io.u64(&length)) return false;
    std::uint64_t got = 0;
    bool whole;
    const bool touching = !touched && touch_after > 0 && touch_after < length;
    if (touching) {
      whole = io.read(nullptr, touch_after, &got);
      if (whole) {
        touch();
        touched = true;
        whole = io.read(nullptr, length - touch_after, &got);
      }
    } else {
      whole = io.read(nullptr, length, &got);
    }
    if (touching || touched_before) {
      touched_record_complete = whole;
      touched_payload = got;
    }
    return whole;
  }
};

struct ClientFault {
  const char *name;
  std::vector<std::string> flags;
  std::uint64_t file_size;  // of the one file "f.bin" in the source tree
  FakeServer::Mode mode;
  // What happens to the file at the fault.
  enum class Touch { NONE, SHRINK, REMOVE } touch;
  bool on_check;  // the fault comes after a CHECK, not during contents
  Status finished_answer;
  int exit_status;
  // A line of the client's standard error holds this ("{file}" stands for
  // the file's path), or is exactly this.
  std::string line;
  bool exact_line;
};

void PrintTo(const ClientFault &c, std::ostream *os) { *os << c.name; }

const std::string SERVER_COULD_NOT_WRITE = "Error: the server could not write some files; its log names them";

const ClientFault CLIENT_FAULTS[] = {
    // The file changes after 8 MiB of its contents have been read: the
    // record can no longer be what was announced, so the client must stop
    // and close rather than pad, cut or go on.
    {"shrinks_sendfile",
     {"-f"},
     BIG,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::SHRINK,
     false,
     STATUS_OK,
     255,
     "{file}",
     false},
    {"shrinks_plain",
     {},
     BIG,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::SHRINK,
     false,
     STATUS_OK,
     255,
     "{file}",
     false},
    // Under a limit the contents go through the framing layer in pieces.
    {"shrinks_in_pieces",
     {"--bwlimit", "4000000"},
     BIG,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::SHRINK,
     false,
     STATUS_OK,
     255,
     "{file}",
     false},
    {"vanishes_sendfile",
     {"-f"},
     BIG,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::REMOVE,
     false,
     STATUS_OK,
     255,
     "{file}",
     false},
    {"vanishes_plain",
     {},
     BIG,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::REMOVE,
     false,
     STATUS_OK,
     255,
     "{file}",
     false},
    // Removed after the check and before the server asks for it.
    {"incremental_vanishes",
     {"--incremental"},
     4096,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::REMOVE,
     true,
     STATUS_OK,
     255,
     "{file}",
     false},
    {"incremental_sendfile_vanishes",
     {"--incremental", "-f"},
     4096,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::REMOVE,
     true,
     STATUS_OK,
     255,
     "{file}",
     false},
    // A server that never reads, or stops reading once a large file is on
    // its way (copied by the kernel, or written in pieces). One that never
    // answers the handshake fails the set-up, which is status 1.
    {"server_never_reads",
     {"--timeout", "2"},
     4096,
     FakeServer::Mode::NEVER_READ,
     ClientFault::Touch::NONE,
     false,
     STATUS_OK,
     1,
     "timed out",
     false},
    {"server_stalls_kernel_copy",
     {"--timeout", "2"},
     BIG,
     FakeServer::Mode::STALL_AFTER_OK,
     ClientFault::Touch::NONE,
     false,
     STATUS_OK,
     255,
     "timed out",
     false},
    {"server_stalls_pieces",
     {"--timeout", "2", "--bwlimit", "4000000"},
     BIG,
     FakeServer::Mode::STALL_AFTER_OK,
     ClientFault::Touch::NONE,
     false,
     STATUS_OK,
     255,
     "timed out",
     false},
    // Every record arrived, but the server could not write them all.
    {"finished_answered_error",
     {},
     4096,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::NONE,
     false,
     STATUS_ERROR,
     255,
     SERVER_COULD_NOT_WRITE,
     true},
    {"finished_answered_error_progress",
     {"--progress"},
     4096,
     FakeServer::Mode::SERVE,
     ClientFault::Touch::NONE,
     false,
     STATUS_ERROR,
     255,
     SERVER_COULD_NOT_WRITE,
     true},
};

class ClientFaultTest : public ::testing::TestWithParam<ClientFault> {};

TEST_P(ClientFaultTest, EndsWithTheCauseNamed) {
  const ClientFault &c = GetParam();
  Site site;
  const std::string file = site.src + "/f.bin";
  if (c.file_size >= BIG)
    write_sparse(file, c.file_size);
  else
    write_file(file, random_bytes(static_cast<std::size_t>(c.file_size), 7));

  FakeServer fake;
  fake.mode = c.mode;
  fake.finished_answer = c.finished_answer;
  if (c.touch != ClientFault::Touch::NONE) {
    fake.touch_on_check = c.on_check;
    fake.touch_after = c.on_check ? 0 : 8 * MiB;
    fake.touch = [&c, &file] {
      const int r = c.touch == ClientFault::Touch::SHRINK ? ::truncate(file.c_str(), static_cast<off_t>(BIG / 2))
                                                          : ::unlink(file.c_str());
      EXPECT_EQ(r, 0) << file << ": " << std::strerror(errno);
    };
  }
  ScriptedPeer peer([&fake](int fd) { fake.run(fd); });
  ASSERT_TRUE(peer.start());

  std::vector<std::string> argv = {client_bin()};
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  argv.insert(argv.end(), {"--server-port", std::to_string(peer.port()), site.src, site.dst});
  ChildProcess client(argv);
  ASSERT_TRUE(client.start());
  const int status = client.wait_exit(ENDS_WITHIN_MS);
  if (status < 0) {
    ADD_FAILURE() << "the client was still running after " << ENDS_WITHIN_MS << " ms";
    client.kill_now();
  }
  fake.client_gone = true;
  // The client has gone: the fake sees its end at once.
  EXPECT_TRUE(poll_until([&fake] { return fake.done || !fake.started; }, ENDS_WITHIN_MS))
      << "the fake server still waits";
  fake.stop = true;
  peer.join();

  const std::string err = client.err();
  std::string line = c.line;
  if (std::size_t at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, file);
  EXPECT_EQ(status, c.exit_status) << err;
  EXPECT_TRUE(has_line(err, line, c.exact_line))
      << "no line " << (c.exact_line ? "equal to" : "holding") << " \"" << line << "\" in:\n"
      << err;
  EXPECT_TRUE(fake.started) << "the client never connected";
  EXPECT_TRUE(fake.client_closed) << "the client did not close the connection";
  EXPECT_EQ(fake.trouble, "") << err;
  if (c.touch != ClientFault::Touch::NONE) {
    EXPECT_TRUE(fake.touched);
    EXPECT_FALSE(fake.touched_record_complete) << "the client completed a record it could no longer read";
  }
  if (c.touch == ClientFault::Touch::SHRINK) {
    EXPECT_LE(fake.touched_payload, BIG / 2) << "the client wrote past the end of the shrunk file";
  }
  if (c.touch == ClientFault::Touch::REMOVE && !c.on_check) {
    EXPECT_LT(fake.touched_payload, BIG) << "the client went on writing a file that was gone";
  }
  if (c.finished_answer != STATUS_OK) {
    EXPECT_EQ(err.find("Done."), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientFaultTest, ::testing::ValuesIn(CLIENT_FAULTS),
                         [](const ::testing::TestParamInfo<ClientFault> &info) { return info.param.name; });

// ---- the real server against fake clients ----------------------------------

struct ServerFault {
  const char *name;
  std::vector<std::string> server_flags;
  // What the fake client does once connected; it returns when the server
  // has dropped it (true) or it gave up (false). *sent counts its bytes.
  std::function<bool(PeerIo &, int fd, std::uint64_t *sent)> act;
  std::string line;                   // the server's log holds a line with this
  std::uint64_t sends_less_than = 0;  // the drop comes before this many bytes are sent (0: any)
};

void PrintTo(const ServerFault &c, std::ostream *os) { *os << c.name; }

// Sends bytes one at a time, one every half second, until the server
// drops the connection or all are sent.
bool trickle(PeerIo &io, int fd, const std::string &bytes, std::uint64_t *sent) {
  for (char b : bytes) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 500) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return io.until_eof();
    if (!io.send(std::string(1, b))) return true;  // already closed
    ++*sent;
  }
  return io.until_eof();
}

const ServerFault SERVER_FAULTS[] = {
    {"silent_client", {"--timeout", "2"}, [](PeerIo &io, int, std::uint64_t *) { return io.until_eof(); }, "timed out"},
    // Each byte keeps the connection from being idle; only the deadline on
    // the whole handshake ends it, long before the last byte.
    {"trickling_handshake",
     {"--timeout", "5"},
     [](PeerIo &io, int fd, std::uint64_t *sent) { return trickle(io, fd, handshake().bytes(), sent); },
     "timed out",
     91},
    // Silent in the middle of a record's contents.
    {"silent_mid_record",
     {"--timeout", "2"},
     [](PeerIo &io, int, std::uint64_t *sent) {
       Handshake h;
       h.save_to_disk = 1;
       h.receive_directory = "";
       const std::string bytes =
           handshake(h).status(STATUS_NEXT).str("part.bin").u64(MiB).raw(std::string(1000, 'x')).bytes();
       if (!io.send(bytes)) return false;
       *sent += bytes.size();
       return io.until_eof();
     },
     "timed out"},
};

class ServerFaultTest : public ::testing::TestWithParam<ServerFault> {};

TEST_P(ServerFaultTest, DropsTheConnectionWithTheCauseNamed) {
  const ServerFault &c = GetParam();
  TempDir cwd;
  ServerProcess server(c.server_flags, cwd.path());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // Bound the fake's own waits, in case the server never drops it.
  std::atomic<bool> stop{false}, finished{false};
  std::thread guard([&] {
    poll_until([&finished] { return finished.load(); }, 2 * ENDS_WITHIN_MS);
    stop = true;
  });
  PeerIo io(fd, stop);
  std::uint64_t sent = 0;
  const bool dropped = c.act(io, fd, &sent);
  finished = true;
  guard.join();
  ::close(fd);
  EXPECT_TRUE(dropped) << "the server kept the connection open\n" << server.stderr_text();
  EXPECT_TRUE(wait_for_children(server.pid(), 0, ENDS_WITHIN_MS)) << "a connection child is still running";
  EXPECT_EQ(server.wait_exit(0), -1) << "the listener itself ended";
  EXPECT_TRUE(has_line(server.stderr_text(), c.line, false)) << server.stderr_text();
  if (c.sends_less_than > 0) {
    EXPECT_LT(sent, c.sends_less_than) << "dropped only once all was sent";
  }
  EXPECT_TRUE(dir_is_empty(cwd.path())) << "a record cut short left something behind";
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerFaultTest, ::testing::ValuesIn(SERVER_FAULTS),
                         [](const ::testing::TestParamInfo<ServerFault> &info) { return info.param.name; });

TEST(ServerFault, ConnectionsBeyondTheCapAreRefusedWhileATransferStillSucceeds) {
  Site site;
  write_file(site.src + "/a.txt", "hello");
  write_file(site.src + "/sub/b.bin", random_bytes(300000, 3));
  // The idle ones and the transfer are all of one address.
  ServerProcess server({"--max-connections", "4", "--max-per-address", "0"}, site.tmp.path());
  ASSERT_TRUE(server.start()) << server.stderr_text();

  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<Fd> idle(4);
  for (Fd &c : idle) {
    c.fd = connect_loopback(server.port());
    ASSERT_GE(c.fd, 0);
  }
  // Counted only once the server has a child for each.
  ASSERT_TRUE(wait_for_children(server.pid(), 4, ENDS_WITHIN_MS)) << server.stderr_text();

  std::vector<Fd> extra(100);
  for (Fd &c : extra) {
    c.fd = connect_loopback(server.port());
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
  }
  // Each is closed: most at once, the few that are told why once their
  // short wait for a handshake is over.
  std::atomic<bool> stop{false}, finished{false};
  std::thread guard([&] {
    poll_until([&finished] { return finished.load(); }, 20000);
    stop = true;
  });
  int closed = 0;
  for (Fd &c : extra) {
    PeerIo io(c.fd, stop);
    if (io.until_eof()) ++closed;
  }
  finished = true;
  guard.join();
  EXPECT_EQ(closed, 100) << server.stderr_text();
  EXPECT_TRUE(poll_until([&] { return child_pids(server.pid()).size() <= 4u; }, ENDS_WITHIN_MS));

  idle.clear();
  ASSERT_TRUE(wait_for_children(server.pid(), 0, ENDS_WITHIN_MS)) << "the idle connections' children did not end";
  RunResult r = run_client({}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
  EXPECT_EQ(compare_trees(site.src, site.dst + site.src), "");

  // One line for each, naming the limit that refused it.
  const std::string log = server.stderr_text();
  std::size_t refusals = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Refusing connection") != std::string::npos && line.find("--max-connections") != std::string::npos)
      ++refusals;
  EXPECT_EQ(refusals, 100u) << log;
}

// ---- the stdio server's exit status ------------------------------------------

TEST(ServerFault, StdioExitsNonZeroUnlessTheTransferEndedCleanly) {
  struct Case {
    const char *name;
    std::string input;
    int status;
    const char *line;  // a line of the log holds this; null: no error line at all
  };
  Handshake h;
  const Case cases[] = {
      {"clean finish", handshake(h).status(STATUS_FINISHED).bytes(), 0, nullptr},
      {"garbage", random_bytes(4096, 99), 1, "Failed to receive config"},
      {"no input", "", 1, "Failed to receive config"},
      {"unknown status", handshake(h).status(static_cast<Status>(77)).bytes(), 1, "Did not receive FINISHED Status"},
      {"ends before FINISHED", handshake(h).bytes(), 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_program({"/usr/bin/timeout", "-s", "KILL", "60", server_bin(), "--stdio"}, {}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line) {
      EXPECT_TRUE(has_line(r.err, c.line, false)) << r.err;
    } else if (c.status == 0) {
      EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    }
  }
}

// ---- command lines -----------------------------------------------------------

TEST(CommandLineFault, StrayWordsAndBadPortsExitOneWithTheReason) {
  struct Case {
    bool server;
    std::vector<std::string> args;
    std::vector<std::string> err;  // every piece appears on one line of standard error
  };
  const Case cases[] = {
      {true, {"extra"}, {"Unexpected argument: extra"}},
      {true, {"-p", std::to_string(free_port()), "extra"}, {"Unexpected argument: extra"}},
      {true, {"-p", "125309"}, {"port", "125309"}},
      {false, {"--server-port", "125309", "a", "b"}, {"port", "125309"}},
      {false, {"--server-port", "abc", "a", "b"}, {"port", "abc"}},
      {false, {"--server-port", "0", "a", "b"}, {"port", "0"}},
      {false, {"--server-port", "65536", "a", "b"}, {"port", "65536"}},
      {false, {"--server-port", "-1", "a", "b"}, {"port", "-1"}},
      {false, {"--server-port", "80x", "a", "b"}, {"port", "80x"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {c.server ? server_bin() : client_bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string &a : argv) shown += " " + a;
    SCOPED_TRACE(shown);
    // A server that took the word for nothing would listen for good.
    ChildProcess p(argv);
    ASSERT_TRUE(p.start());
    const int status = p.wait_exit(ENDS_WITHIN_MS);
    EXPECT_EQ(status, 1) << p.err();
    const std::string err = p.err();
    bool found = false;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string &piece : c.err) all = all && line.find(piece) != std::string::npos;
      found = found || all;
    }
    EXPECT_TRUE(found) << err;
    // The port is refused as given, not tried.
    EXPECT_EQ(err.find("could not connect"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tarnwell::test
