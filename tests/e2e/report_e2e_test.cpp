// The server's report end to end, the real client against the real server:
// each file it could not write and each entry it could not delete is named
// on the client with its cause; deletions are listed and counted; a full
// disk stops the transfer at once; and a peer of protocol 1.3.0, either
// side, sees exactly what it saw before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The figure before label on the --stats line that starts with key.
long stat_figure(const std::string &out, const std::string &key, const std::string &label) {
  const std::size_t line = out.find(key);
  if (line == std::string::npos) return -1;
  const std::size_t end = out.find('\n', line);
  const std::string text = out.substr(line, end - line);
  const std::size_t at = text.find(" " + label);
  if (at == std::string::npos) return -1;
  std::size_t start = text.rfind(' ', at - 1);
  return std::stol(text.substr(start + 1, at - start - 1));
}

// A server confined to tmp/srv (its working directory), a client that runs
// in tmp/work and sends "src" to "dst": the tree lands in srv/dst/src, and
// every path the server names starts with "src/".
class ReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(work() + "/src/.keep", "");
    ::unlink((work() + "/src/.keep").c_str());
    write_file(srv() + "/.keep", "");
    ::unlink((srv() + "/.keep").c_str());
  }
  void TearDown() override {
    for (const std::string &p : immutable_) set_immutable(p, false);
    if (mounted_) ::umount2(landed("").c_str(), MNT_DETACH);
    if (unprivileged_pid_ > 0) {
      ::kill(unprivileged_pid_, SIGKILL);
      ::waitpid(unprivileged_pid_, nullptr, 0);
    }
  }

  std::string srv() const { return tmp_.sub("srv"); }
  std::string work() const { return tmp_.sub("work"); }
  std::string source(const std::string &rel) const { return work() + "/src/" + rel; }
  // Where rel of the source lands on the receiver.
  std::string landed(const std::string &rel) const { return srv() + "/dst/src" + (rel.empty() ? "" : "/" + rel); }

  bool start_server() {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--root", srv()}, srv());
    port_ = server_->start() ? server_->port() : 0;
    return port_ > 0;
  }

  // The server as the unprivileged user 65534, from a copy of it that user
  // may run; *why says why not when it cannot be.
  bool start_unprivileged_server(std::string *why) {
    if (::geteuid() != 0) return start_server();
    const std::string bin = tmp_.sub("bin/tarnwell-server");
    write_file(bin, read_file(server_bin()), 0755);
    if (::chmod(tmp_.path().c_str(), 0755) != 0 || ::chmod(tmp_.sub("bin").c_str(), 0755) != 0 ||
        ::chmod(srv().c_str(), 0755) != 0) {
      *why = "cannot open the temp dir to other users";
      return false;
    }
    err_path_ = tmp_.sub("server.err");
    port_ = free_port();
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     bin,
                                     "-p",
                                     std::to_string(port_),
                                     "--root",
                                     srv()};
    std::vector<char *> argv = as_argv(args);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) return false;
    unprivileged_pid_ = ::fork();
    if (unprivileged_pid_ == 0) {
      child_reset_signals();
      if (::dup2(err, 2) < 0) child_fail("dup2");
      if (::chdir(srv().c_str()) != 0) child_fail("chdir");
      ::execv(argv[0], argv.data());
      child_fail(argv[0]);
    }
    ::close(err);
    if (unprivileged_pid_ < 0 || !wait_for_port(port_, 20000)) {
      *why = "cannot run the server as an unprivileged user here: " + server_log();
      return false;
    }
    return true;
  }

  std::string server_log() const { return server_ ? server_->stderr_text() : read_file(err_path_); }

  // Polls until the server has logged the end of its connection.
  std::string server_log_after_connection() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log;
    while ((log = server_log()).find("Connection from") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log;
  }

  // The client, bounded: a client that never ends is killed after a
  // minute (exit status 124) rather than holding the suite.
  RunResult client(const std::vector<std::string> &flags) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", client_bin()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(port_), "src", "dst"});
    return run_program(argv, {}, {}, work());
  }

  void immutable(const std::string &path) {
    if (set_immutable(path, true)) immutable_.push_back(path);
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  pid_t unprivileged_pid_ = -1;
  std::string err_path_;
  std::vector<std::string> immutable_;
  bool mounted_ = false;
};

struct Driver {
  const char *name;
  std::vector<std::string> flags;
};

const Driver DRIVERS[] = {
    {"sequential", {}},
    {"threaded", {"-m"}},
    {"checked_first", {"--incremental"}},
    {"threaded_checked_first", {"-m", "--incremental"}},
};

class ReportDrivers : public ReportE2E, public ::testing::WithParamInterface<Driver> {};

// A file in the way of a directory: the files beneath it are named with
// the cause, the others arrive, and the run fails with the line it always
// had.
TEST_P(ReportDrivers, AFileInTheWayOfADirectoryIsNamedWithItsCause) {
  write_file(source("a.txt"), "alpha");
  write_file(source("sub/b.txt"), "beta");
  write_file(source("sub/c.txt"), "gamma");
  write_file(landed("sub"), "in the way");
  ASSERT_TRUE(start_server());
  const RunResult r = client(GetParam().flags);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: not written: src/sub/b.txt: Not a directory")) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: not written: src/sub/c.txt: Not a directory")) << r.err;
  EXPECT_EQ(count_of(r.err, "Error: not written: "), 2u) << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: the server could not write some files; its log names them\n")) << r.err;
  EXPECT_EQ(read_file(landed("a.txt")), "alpha");
  EXPECT_EQ(read_file(landed("sub")), "in the way");
}

// A destination the server's user may not write in.
TEST_P(ReportDrivers, ADirectoryTheServerMayNotWriteIsNamed) {
  write_file(source("a.txt"), "alpha");
  write_file(source("d/b.txt"), "beta");
  ASSERT_EQ(::mkdir((srv() + "/dst").c_str(), 0755), 0);
  std::string why;
  if (!start_unprivileged_server(&why)) {
    GTEST_SKIP() << why;
  }
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((srv() + "/dst").c_str(), 0555), 0);
  }
  const RunResult r = client(GetParam().flags);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: not written: src/a.txt: Permission denied")) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: not written: src/d/b.txt: Permission denied")) << r.err;
  EXPECT_FALSE(path_exists(landed("")));
  ::chmod((srv() + "/dst").c_str(), 0755);
}

// On a full disk the server stops at once and says why: the client sends
// little of the rest, names the file and the cause, and the server's log
// holds a few lines, not one per file.
TEST_P(ReportDrivers, AFullDiskStopsTheTransferAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // 32 MiB against a 512 KiB disk: far more than the connection's buffers
  // hold on the way, so that what the client sends after the stop shows.
  constexpr int FILES = 1000;
  for (int i = 0; i < FILES; ++i) write_file(source("f" + std::to_string(1000 + i)), random_bytes(32768, i));
  ASSERT_EQ(::mkdir((srv() + "/dst").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(landed("").c_str(), 0755), 0);
  if (::mount("tmpfs", landed("").c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = true;
  ASSERT_TRUE(start_server());
  std::vector<std::string> flags = GetParam().flags;
  flags.insert(flags.end(), {"--stats", "--chunk-size", "65536"});
  const RunResult r = client(flags);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: not written: src/f1"), std::string::npos) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: the server stopped the transfer: nothing more can be written there")) << r.err;
  // The tmpfs holds a sixtieth of the source; the client stopped soon after.
  const long sent = stat_figure(r.out, "  files:", "sent whole");
  EXPECT_GE(sent, 0) << r.out;
  EXPECT_LT(sent, FILES / 2) << r.out;
  const std::string log = server_log_after_connection();
  EXPECT_LE(count_of(log, "[ERROR]: "), 12u) << log;
  EXPECT_NE(log.find("Stopped receiving: nothing more can be written here"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReportDrivers, ::testing::ValuesIn(DRIVERS),
                         [](const ::testing::TestParamInfo<Driver> &i) { return std::string(i.param.name); });

// Deletions are listed under -i or -v, one "deleting PATH" line each on
// standard output, never without; --stats counts them either way.
TEST_F(ReportE2E, DeletionsAreListedWhenAskedAndAlwaysCounted) {
  const struct {
    const char *name;
    std::vector<std::string> flags;
    bool listed;
  } cases[] = {
      {"quiet", {"--delete"}, false},
      {"itemized", {"--delete", "-i"}, true},
      {"verbose", {"--delete", "-v"}, true},
      {"itemized, threaded", {"--delete", "-i", "-m"}, true},
  };
  ASSERT_TRUE(start_server());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(srv() + "/dst");
    write_file(source("kept.txt"), "kept");
    write_file(landed("kept.txt"), "old copy");
    write_file(landed("extra.txt"), "goes");
    write_file(landed("old/deeper.bin"), "goes too");
    std::vector<std::string> flags = c.flags;
    flags.push_back("--stats");
    const RunResult r = client(flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(has_line(r.out, "deleting src/extra.txt"), c.listed) << r.out;
    EXPECT_EQ(has_line(r.out, "deleting src/old/deeper.bin"), c.listed) << r.out;
    EXPECT_EQ(count_of(r.out, "deleting "), c.listed ? 2u : 0u) << r.out;
    EXPECT_TRUE(has_line(r.out, "  deleted:  2 deleted, 0 not deleted")) << r.out;
    EXPECT_EQ(tree_paths(landed("")), std::vector<std::string>{"kept.txt"});
  }
}

// A deletion that fails is named with its cause, fails the final answer and
// the run, and is counted; the deletions that worked are still told.
TEST_F(ReportE2E, ADeletionThatFailsIsNamedAndFailsTheRun) {
  write_file(source("kept.txt"), "kept");
  write_file(landed("stuck.txt"), "cannot go");
  write_file(landed("extra.txt"), "goes");
  immutable(landed("stuck.txt"));
  if (immutable_.empty()) GTEST_SKIP() << "cannot make a file immutable here";
  ASSERT_TRUE(start_server());
  const RunResult r = client({"--delete", "-i", "--stats"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: not deleted: src/stuck.txt: Operation not permitted")) << r.err;
  EXPECT_TRUE(has_line(r.out, "deleting src/extra.txt")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  deleted:  1 deleted, 1 not deleted")) << r.out;
  EXPECT_TRUE(path_exists(landed("stuck.txt")));
  EXPECT_FALSE(path_exists(landed("extra.txt")));
}

// A client of 1.3.0 gets the bare answers it always had, a file in the way
// or not, and the server does not stop early on a full disk for it.
TEST_F(ReportE2E, AClientOf130GetsTheBareAnswers) {
  const struct {
    const char *name;
    bool in_the_way;
    Status last;
  } cases[] = {{"all written", false, STATUS_OK}, {"a file in the way", true, STATUS_ERROR}};
  ASSERT_TRUE(start_server());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(srv() + "/dst");
    if (c.in_the_way) write_file(srv() + "/dst/d", "in the way");
    Handshake h;
    h.send_directory = "src";
    h.receive_directory = "dst";
    h.save_to_disk = 1;
    Wire w = handshake(h);
    w.status(STATUS_NEXT).str("d/a.txt").str("alpha");
    w.status(STATUS_NEXT).str("b.txt").str("beta");
    w.status(STATUS_FINISHED);
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, w.bytes().data(), w.bytes().size()), static_cast<ssize_t>(w.bytes().size()));
    ::shutdown(fd, SHUT_WR);
    const std::vector<std::uint8_t> got = drain_fd(fd);
    ::close(fd);
    EXPECT_EQ(std::string(got.begin(), got.end()), answers({STATUS_OK, c.last}));
    EXPECT_EQ(read_file(srv() + "/dst/b.txt"), "beta");
  }
}

// A server of 1.3.0, which takes no extension: a plain run is served as
// before; -i, or a dry run that would ask it, is refused before any file
// is sent, naming the option.
TEST_F(ReportE2E, AServerOf130ServesThePlainRunAndRefusesWhatNeedsTheReport) {
  write_file(source("a.txt"), "alpha");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);
  const struct {
    const char *name;
    std::vector<std::string> flags;
    const char *refused;  // the option the refusal names; null: served
  } cases[] = {
      {"plain", {}, nullptr},
      {"itemized", {"-i"}, "--itemize-changes"},
      {"dry run with checks", {"-n", "--incremental"}, "--dry-run with --incremental or --delete"},
      {"dry run with deletion", {"-n", "--delete"}, "--dry-run with --incremental or --delete"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Status after_handshake = STATUS_OK;
    bool anything = false;
    std::thread peer([&] {
      // A client that never connects leaves the wait bounded.
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 30000) != 1) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (handshake_1_3_0(fd) && io_flush(fd) && receive_status(fd, &after_handshake)) {
        anything = true;
        // Reads the one file, then answers FINISHED.
        if (after_handshake == STATUS_NEXT && receive_str(fd) && receive_data(fd)) {
          Status s;
          if (receive_status(fd, &s) && s == STATUS_FINISHED) send_status(fd, STATUS_OK);
        }
      }
      ::close(fd);
    });
    const RunResult r = client(c.flags);
    peer.join();
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(has_line(r.err, std::string("Error: ") + c.refused +
                                      " needs a server that takes the extensions of this version, and this one "
                                      "does not; nothing was sent"))
          << r.err;
      EXPECT_FALSE(anything);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(after_handshake, STATUS_NEXT);
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace tarnwell::test
