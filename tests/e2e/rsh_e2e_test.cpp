// -e/--rsh and --server-program through a private sshd: the command given
// is run, split into its words, with the client's own options after them,
// and the server program named is the one started on the remote side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

std::string remote(const std::string &path) { return "127.0.0.1:" + path; }

// The lines of a file, each one argument.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A wrapper, in a directory whose name holds a space, that records its
// arguments one a line and then runs the test's ssh with them.
struct Recorder {
  TempDir dir;
  std::string bin = dir.sub("my tools/record-ssh");
  std::string seen = dir.sub("args");
  explicit Recorder(const Sshd &sshd) {
    write_file(bin,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen + "'\nexec '" +
                   sshd.wrapper_dir() + "/ssh' \"$@\"\n",
               0755);
  }
  // The -e value: the path quoted, then words of its own.
  std::string command(const std::string &words) const { return "'" + bin + "' " + words; }
};

// The command's words reach it as a shell would split them, before the
// client's options, the port, the host and the remote command; no ssh on
// PATH is needed, and the tree arrives, sequentially and with -m.
TEST(RshE2E, TheCommandGivenIsRunWithItsWords) {
  Sshd sshd;
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Recorder rec(sshd);
  for (const std::vector<std::string> &mode : {std::vector<std::string>{}, std::vector<std::string>{"-m"}}) {
    SCOPED_TRACE(mode.empty() ? "sequential" : "threaded");
    Site site;
    write_file(site.src + "/a.txt", "alpha\n");
    write_file(site.src + "/d/b.bin", random_bytes(200000, 4));
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), {"-e", rec.command("-o 'ServerAliveInterval 30' -o \"ConnectTimeout=20\""), "-p",
                             std::to_string(sshd.port()), site.src, remote(site.dst)});
    // The test's ssh wrapper is not on PATH: only -e can reach it.
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
    EXPECT_EQ(
        lines_of(read_file(rec.seen)),
        (std::vector<std::string>{"-o", "ServerAliveInterval 30", "-o", "ConnectTimeout=20", "-o", "Compression=no",
                                  "-o", "ControlMaster=auto", "-o", "ControlPath=~/.cache/tarnwell-%r@%h:%p", "-p",
                                  std::to_string(sshd.port()), "127.0.0.1", "tarnwell-server", "--stdio"}));
  }
}

// The remote side has no tarnwell-server on its PATH: --server-program
// names one by its path; a path where there is none gets the hint that
// names the option.
TEST(RshE2E, TheServerProgramNamedIsTheOneStarted) {
  Sshd sshd(SshdOptions{.remote_server = false});
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Recorder rec(sshd);
  Site site;
  write_file(site.src + "/a.txt", "alpha\n");
  const std::string port = std::to_string(sshd.port());

  RunResult r = run_program(
      {client_bin(), "-e", rec.command(""), "-p", port, "--server-program", server_bin(), site.src, remote(site.dst)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(site.src, site.received()), "");
  const std::vector<std::string> args = lines_of(read_file(rec.seen));
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], server_bin());

  Site other;
  write_file(other.src + "/a.txt", "alpha\n");
  r = run_program({client_bin(), "-e", rec.command(""), "-p", port, "--server-program", "/nonexistent/tarnwell-server",
                   other.src, remote(other.dst)});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Hint: 127.0.0.1 has no /nonexistent/tarnwell-server (--server-program): give the path of "
                       "tarnwell-server there\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(path_exists(other.received()));

  // Without it, the remote PATH is searched, as before.
  r = run_program({client_bin(), "-e", rec.command(""), "-p", port, other.src, remote(other.dst)});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Hint: 127.0.0.1 has no tarnwell-server on the remote user's PATH"), std::string::npos) << r.err;
}

// A server started by ssh has no --root: when it fails a destination with
// "..", the client's hint does not send the user looking for one.
TEST(RshE2E, AFailedDestinationWithDotDotGetsNoHintAboutARoot) {
  Sshd sshd;
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Site site;
  write_file(site.src + "/a.txt", "alpha\n");
  // A file where the destination needs a directory: the server fails it.
  write_file(site.tmp.path() + "/plain", "a file");
  const RunResult r = run_program(
      {client_bin(), "-p", std::to_string(sshd.port()), site.src, remote(site.tmp.path() + "/plain/../plain/x")},
      {sshd.client_path()});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.err.find("--root"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(site.tmp.path() + "/plain"), "a file");
}

}  // namespace
}  // namespace tarnwell::test
