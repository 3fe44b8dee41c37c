// A chunk that fails under --delete: no manifest goes out, so nothing is
// deleted on the receiver, and the client says so.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

TEST(FailedChunk, UnderDeleteSaysThatDeletionWasSkipped) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool says_skipped;  // the line is due only when deletion was asked for
  };
  const Case cases[] = {
      {"sequential", {"--delete", "--incremental"}, true},
      {"pipeline", {"--delete", "--incremental", "-m"}, true},
      {"without --delete", {"--incremental"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    write_file(site.src + "/b.txt", "beta");
    bool manifest = false;
    // A server that takes the handshake, then hangs up on the first check:
    // the chunk fails with nothing cut, and the run cannot reach its end.
    ScriptedPeer peer([&manifest](int fd) {
      if (!handshake_1_3_0(fd)) return;
      Status s;
      if (receive_status(fd, &s)) manifest = s == STATUS_MANIFEST;
    });
    ASSERT_TRUE(peer.start());
    const RunResult r = run_client(c.flags, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_FALSE(manifest);
    EXPECT_NE(r.err.find("Failed to send chunk\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Deletion skipped: some files were not sent\n") != std::string::npos, c.says_skipped) << r.err;
  }
}

}  // namespace
}  // namespace tarnwell::test
