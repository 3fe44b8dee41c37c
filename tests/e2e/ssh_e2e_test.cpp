// The client over the SSH transport: the ssh command line it runs, seen
// through a recording stand-in, and whole transfers through a private sshd
// on loopback, including ssh dying mid-transfer and a shared connection.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

constexpr int EXIT_DEADLINE_MS = 120000;

std::string user_name() {
  const passwd *pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void write_tree(const std::string &root) {
  write_file(root + "/a.txt", "alpha\n", 0640);
  write_file(root + "/empty", "", 0600);
  write_file(root + "/d/e/deep.bin", random_bytes(300000, 7), 0755);
  write_file(root + "/d/notes.md", std::string(20000, 'n'), 0604);
  set_mtime(root + "/a.txt", 1500000000, 0);
  set_mtime(root + "/d/e/deep.bin", 1600000000, 500);
}

// Bytes pid has read so far (rchar in /proc/<pid>/io); 0 when unknown.
std::uint64_t bytes_read(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/io"));
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    if (!(in >> value)) break;
    if (key == "rchar:") return value;
  }
  return 0;
}

// Polls until the client's one child, ssh, has read at least n bytes of the
// transfer from it: the file is then in flight. Its pid, or -1.
pid_t wait_for_ssh_reading(pid_t client, std::uint64_t n, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    const std::vector<pid_t> kids = child_pids(client);
    if (kids.size() == 1 && bytes_read(kids[0]) >= n) return kids[0];
    ::poll(nullptr, 0, 20);
  }
  return -1;
}

// ---- the ssh command line, through a stand-in that records it ---------------

TEST(SshCommandLine, ArgvForEachDestinationForm) {
  TempDir bin;
  const std::string record = bin.sub("argv");
  write_fake_ssh(bin.path(), "printf '%s\\n' \"$@\" > " + record);
  Site site;
  write_file(site.src + "/a.txt", "a");
  const std::vector<std::string> fixed = {
      "ssh", "-o", "Compression=no", "-o", "ControlMaster=auto", "-o", "ControlPath=~/.cache/tarnwell-%r@%h:%p"};
  const std::vector<std::string> remote = {"tarnwell-server", "--stdio"};
  struct Case {
    std::vector<std::string> flags;
    std::string dest;
    std::optional<std::vector<std::string>> middle;  // between the fixed options and the remote command; none: refused
  };
  const Case cases[] = {
      {{}, "user@host:/srv/dst", {{"user@host"}}},
      {{}, "host:/srv/dst", {{"host"}}},
      {{"-p", "2222"}, "host:/srv/dst", {{"-p", "2222", "host"}}},
      {{"-p", "22"}, "user@host:/srv/dst", {{"user@host"}}},
      {{}, "a@b@c:/x", {{"a@b@c"}}},  // the first '@' splits
      {{}, "host:/x@y", {{"host"}}},  // an '@' after the ':' is part of the path
      {{}, "host:", {{"host"}}},      // an empty path
      {{}, "u@-oProxyCommand=false:/x", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dest);
    ::unlink(record.c_str());
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(site.src);
    argv.push_back(c.dest);
    const RunResult r = run_program(argv, {"PATH=" + bin.path() + ":/usr/bin:/bin"});
    // The stand-in never answers the handshake, and a refusal starts nothing.
    EXPECT_EQ(r.status, 1) << r.err;
    if (!c.middle) {
      EXPECT_EQ(r.err, "Invalid remote destination: " + c.dest + "\n");
      EXPECT_FALSE(path_exists(record));
      continue;
    }
    std::vector<std::string> expected = fixed;
    expected.insert(expected.end(), c.middle->begin(), c.middle->end());
    expected.insert(expected.end(), remote.begin(), remote.end());
    expected.erase(expected.begin());  // $@ has no argv[0]
    EXPECT_EQ(lines_of(read_file(record)), expected);
  }
}

TEST(SshCommandLine, NoSshOnPathIsReportedWithStatusOne) {
  TempDir empty;
  Site site;
  write_file(site.src + "/a.txt", "a");
  const RunResult r = run_program({client_bin(), site.src, "host:" + site.dst}, {"PATH=" + empty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "exec of ssh failed: No such file or directory\n"
            "Error: could not launch 'tarnwell-server --stdio' on remote\n");
  EXPECT_FALSE(path_exists(site.dst));
}

// ---- through a private sshd ------------------------------------------------------

class SshE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  }

  std::string remote(const std::string &path, bool with_user = false) const {
    return (with_user ? user_name() + "@" : "") + "127.0.0.1:" + path;
  }

  RunResult run(std::vector<std::string> flags, const std::string &src, const std::string &dest) {
    std::vector<std::string> argv = {client_bin(), "-p", std::to_string(sshd.port())};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(src);
    argv.push_back(dest);
    return run_program(argv, {sshd.client_path()});
  }

  // The client in the background, for tests that act while it runs.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> flags, const std::string &src, const std::string &dest) {
    std::vector<std::string> argv = {"/usr/bin/env", sshd.client_path(), client_bin(), "-p",
                                     std::to_string(sshd.port())};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(src);
    argv.push_back(dest);
    auto child = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(child->start());
    return child;
  }

  Sshd sshd;
};

TEST_F(SshE2E, TreesArriveIdenticalInEveryMode) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool with_user;
    bool metadata;
  };
  const Case cases[] = {
      {"plain", {}, false, false},
      {"compress_metadata", {"-c", "-M"}, true, true},
      {"batch_compress", {"-s", "-c"}, false, false},
      {"threads_metadata", {"-m", "-M"}, true, true},
  };
  int runs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_tree(site.src);
    const RunResult r = run(c.flags, site.src, remote(site.dst, c.with_user));
    ++runs;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received(), c.metadata, c.metadata), "");
  }
  // One login per run: transfers one after another share nothing, and
  // every run really went through this sshd.
  EXPECT_EQ(sshd.logins(), runs) << sshd.log();
}

// Above the load limit a file goes from disk straight into the socket pair.
TEST_F(SshE2E, AFileAboveTheLoadLimitArrivesWhole) {
  Site site;
  write_file(site.src + "/small", "s");
  write_file(site.src + "/big.bin", random_bytes(static_cast<std::size_t>(LOAD_LIMIT) + 4097, 3));
  const RunResult r = run({}, site.src, remote(site.dst));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(site.src, site.received()), "");
}

// Sequential, and with -m, where the server's pipeline answers the checks
// over the same standard streams.
TEST_F(SshE2E, IncrementalDeltaBringsEditsAcross) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "-m" : "sequential");
    Site site;
    write_tree(site.src);
    write_file(site.src + "/log.txt", std::string(100000, 'l'));
    write_file(site.src + "/same.bin", random_bytes(50000, 9));
    std::vector<std::string> flags = {"--incremental", "--delta", "--delta-block", "4096"};
    if (threads) flags.push_back("-m");
    RunResult r = run(flags, site.src, remote(site.dst));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(compare_trees(site.src, site.received(), true, true), "");

    // A change in the middle of a file, an append, a new file, a mode change,
    // and files left alone.
    std::string deep = read_file(site.src + "/d/e/deep.bin");
    deep.replace(150000, 10, "0123456789");
    write_file(site.src + "/d/e/deep.bin", deep, 0755);
    set_mtime(site.src + "/d/e/deep.bin", 1700000000, 0);
    write_file(site.src + "/log.txt", std::string(100000, 'l') + "one more line\n");
    set_mtime(site.src + "/log.txt", 1700000100, 0);
    write_file(site.src + "/new/fresh.txt", "fresh\n");
    ASSERT_EQ(::chmod((site.src + "/a.txt").c_str(), 0600), 0);
    set_mtime(site.src + "/a.txt", 1700000200, 0);

    r = run(flags, site.src, remote(site.dst));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received(), true, true), "");
  }
}

TEST_F(SshE2E, DeleteLeavesTheReceiverEqualToTheSource) {
  Site site;
  write_tree(site.src);
  ASSERT_EQ(run({}, site.src, remote(site.dst)).status, 0);
  ::unlink((site.src + "/d/notes.md").c_str());
  write_file(site.received() + "/extra.txt", "not in the source");
  write_file(site.received() + "/gone/dir/file", "nor this");

  const RunResult r = run({"--delete"}, site.src, remote(site.dst));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(site.src, site.received()), "");
}

// ssh starts but the remote side never answers: its own words reach the
// client's standard error, and the run ends with status 1.
TEST(SshRemoteFailure, SshsReportReachesTheUser) {
  struct Case {
    const char *name;
    SshdOptions options;
    const char *message;
  };
  const Case cases[] = {
      {"no_server_on_remote_path", {.remote_server = false}, "tarnwell-server: command not found"},
      {"key_not_authorized", {.authorized = false}, "Permission denied (publickey)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sshd sshd(c.options);
    if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
    Site site;
    write_file(site.src + "/a.txt", "a");
    const RunResult r = run_program(
        {client_bin(), "-p", std::to_string(sshd.port()), site.src, "127.0.0.1:" + site.dst}, {sshd.client_path()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(site.received() + "/a.txt"));
  }
}

// ssh, or the sshd session behind it, is killed while a large file is on its
// way: the client fails the run at once instead of waiting on a channel
// that is gone, and the remote side ends too.
TEST_F(SshE2E, SshDyingMidTransferFailsTheRunPromptly) {
  struct Case {
    const char *name;
    bool kill_session;  // the sshd session rather than the local ssh
  };
  for (const Case &c : {Case{"local_ssh_killed", false}, Case{"sshd_session_killed", true}}) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/big.bin", random_bytes(48u << 20, 11));
    // Slow enough that the file is surely still in flight when the kill comes.
    std::unique_ptr<ChildProcess> client = start({"--bwlimit", "4096"}, site.src, remote(site.dst));
    const pid_t ssh = wait_for_ssh_reading(client->pid(), 4u << 20, EXIT_DEADLINE_MS);
    ASSERT_GT(ssh, 0) << client->err();

    const std::vector<pid_t> victims = c.kill_session ? child_pids(sshd.pid()) : std::vector<pid_t>{ssh};
    ASSERT_EQ(victims.size(), 1u);
    ASSERT_EQ(::kill(victims[0], SIGKILL), 0);

    EXPECT_EQ(client->wait_exit(EXIT_DEADLINE_MS), 255) << client->err();
    EXPECT_TRUE(wait_for_children(sshd.pid(), 0, EXIT_DEADLINE_MS)) << "the sshd session lingers";
  }
}

// While one transfer runs, a second to the same host goes through the first
// one's control socket: one login for both.
TEST_F(SshE2E, ASecondTransferSharesTheFirstOnesConnection) {
  Site first;
  write_file(first.src + "/big.bin", random_bytes(8u << 20, 5));
  std::unique_ptr<ChildProcess> a = start({"--bwlimit", "2048"}, first.src, remote(first.dst));
  const std::string socket = sshd.control_dir() + "/" + user_name() + "@127.0.0.1:" + std::to_string(sshd.port());
  bool shared = false;
  for (int waited = 0; waited < EXIT_DEADLINE_MS && !shared; waited += 20) {
    struct stat st {};
    shared = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!shared) ::poll(nullptr, 0, 20);
  }
  ASSERT_TRUE(shared) << "no control socket at " << socket << "\n" << a->err();
  // Held still, so the first connection surely outlives the second transfer.
  ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
  ASSERT_EQ(a->wait_exit(0), -1) << "the first transfer ended before it could be shared";

  Site second;
  write_tree(second.src);
  const RunResult b = run({"-M"}, second.src, remote(second.dst));
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(compare_trees(second.src, second.received(), true, true), "");
  EXPECT_EQ(sshd.logins(), 1) << sshd.log();

  ASSERT_EQ(::kill(a->pid(), SIGCONT), 0);
  EXPECT_EQ(a->wait_exit(EXIT_DEADLINE_MS), 0) << a->err();
  EXPECT_EQ(compare_trees(first.src, first.received()), "");
  EXPECT_EQ(sshd.logins(), 1) << sshd.log();
}

}  // namespace
}  // namespace tarnwell::test
