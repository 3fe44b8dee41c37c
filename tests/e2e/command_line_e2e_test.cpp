// The programs' command lines as a user meets them: --version of both, and
// the mistakes of form whose own lines leave the cause unclear, each
// followed by one line that says what to do.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <zstd.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {
namespace {

TEST(CommandLineE2E, BothProgramsTellTheirVersionProtocolAndLibraries) {
  struct Case {
    std::string program;
    const char *name;
    const char *batch;
  };
  const Case cases[] = {
      {client_bin(), "tarnwell", "offered with --incremental"},
      {server_bin(), "tarnwell-server", "accepted"},
  };
  std::vector<std::string> versions;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Later arguments are not looked at, as after --help.
    RunResult r = run_program({c.program, "--version", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    const std::regex shape(
        std::string(c.name) + " ([0-9]+\\.[0-9]+\\.[0-9]+)\\n" + "protocol 1\\.3\\.0, batched check " + c.batch +
        "\\n" + "zstd ([0-9.]+) \\(built with [0-9.]+\\)\\n" + "(OpenSSL [^\\n]+) \\(built with OpenSSL [^\\n]+\\)\\n");
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    versions.push_back(m[1].str());
    // What runs is the library this test runs with too.
    EXPECT_EQ(m[2].str(), ZSTD_versionString());
    EXPECT_EQ(m[3].str(), OpenSSL_version(OPENSSL_VERSION));
  }
  EXPECT_EQ(versions[0], versions[1]);
}

// Each mistake keeps the system's own lines and adds one hint after them.
class DestinationForms : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override { write_file(site.src + "/a.txt", "alpha\n"); }
  Site site;
};

// user@host without its colon is a directory on a server, and none runs.
TEST_P(DestinationForms, AnSshDestinationWithoutItsColon) {
  std::vector<std::string> argv = {client_bin()};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  const int port = free_port();
  argv.insert(argv.end(), {"--server-port", std::to_string(port), site.src, "backup@example"});
  RunResult r = run_program(argv);
  EXPECT_EQ(r.status, GetParam().empty() ? 1 : 255);
  EXPECT_EQ(r.err,
            "Could not connect to Server!: Connection refused\n"
            "Hint: no tarnwell-server answered at 127.0.0.1:" +
                std::to_string(port) +
                ": start one there, or give the address and port it listens on with --server-host and --server-port\n"
                "Error: could not connect to server\n"
                "Hint: a destination without ':' is a directory on the server (--server-host); for SSH write "
                "user@host:/path\n");
}

// A regular file given as the source is sent on its own, beneath the
// destination by the path given; anything else that is no directory (a
// FIFO here) is still refused, with the hint.
TEST_P(DestinationForms, AFileAsTheSource) {
  ServerProcess server({"--root", site.dst});
  write_file(site.dst + "/.keep", "");
  ASSERT_TRUE(server.start());
  const std::string file = site.src + "/a.txt";
  RunResult r = run_client(GetParam(), server.port(), file, "backup");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(site.dst + "/backup" + file), "alpha\n");

  const std::string fifo = site.src + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = run_client(GetParam(), server.port(), fifo, "backup");
  EXPECT_EQ(r.status, 255);
  const std::string own = GetParam().empty() ? "Could not open directory: " + fifo + ": Not a directory\n"
                                             : "Could not open root directory for parallel scan: Not a directory\n";
  EXPECT_EQ(r.err, own + "Hint: the source must be a directory or a regular file\n");
  EXPECT_FALSE(path_exists(site.dst + "/backup" + fifo));
}

// A destination that climbs out of a confined server's root.
TEST_P(DestinationForms, ADestinationThatLeadsOutOfTheRoot) {
  ServerProcess server({"--root", site.dst});
  write_file(site.dst + "/.keep", "");
  ASSERT_TRUE(server.start());
  RunResult r = run_client(GetParam(), server.port(), site.src, "../elsewhere");
  EXPECT_EQ(r.status, 255);
  const std::string hint =
      "Hint: a server started with --root refuses a destination that leads out with \"..\"; name one inside its "
      "root\n";
  ASSERT_GE(r.err.size(), hint.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
  EXPECT_EQ(r.err.find("Hint:"), r.err.rfind("Hint:")) << r.err;
  EXPECT_FALSE(path_exists(site.tmp.path() + "/elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DestinationForms,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-m"}),
                         [](const auto &info) { return info.param.empty() ? "sequential" : "threaded"; });

}  // namespace
}  // namespace tarnwell::test
