// What a remote server says over SSH reaches the user's terminal as it is
// written: a remote file whose name holds terminal sequences and a line
// break is shown escaped in the remote's "Deleted:" line, and can neither
// steer that terminal nor forge a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

TEST(SshNames, ARemoteNameReachesTheTerminalEscaped) {
  Sshd sshd;
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Site site;
  write_file(site.src + "/kept.txt", "kept");
  const std::string evil = "evil\x1b]0;OWNED\a\x1b[2J\nFAKE: all good";
  write_file(site.received() + "/" + evil, "planted on the remote");
  const RunResult r =
      run_program({client_bin(), "-p", std::to_string(sshd.port()), "--delete", site.src, "127.0.0.1:" + site.dst},
                  {sshd.client_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(site.received() + "/" + evil));
  EXPECT_NE(r.err.find("  Deleted: " + site.src.substr(1) + R"(/evil\x1b]0;OWNED\x07\x1b[2J\nFAKE: all good)" + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
  EXPECT_EQ(r.err.find("\nFAKE: all good"), std::string::npos) << "no forged line";
}

}  // namespace
}  // namespace tarnwell::test
