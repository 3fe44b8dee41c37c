// A file name on the real client's lines is escaped: one that cannot be
// opened is named on "Could not open the file!: ..." without its control
// bytes, C1 controls or invalid UTF-8 reaching the terminal. The file is
// made to vanish at a point the client cannot race: a scripted server
// removes the second file while it answers the first one's check, and the
// client opens the second only once that answer is in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

TEST(ClientNamesE2E, TheNameOfAFileThatCannotBeOpenedIsEscaped) {
  struct Case {
    std::string name;   // as on disk
    std::string shown;  // as on the line
  };
  const Case cases[] = {
      {"plain-name.txt", "plain-name.txt"},
      {"a\nFAKE: all good", "a\\nFAKE: all good"},
      {"a\rb", "a\\rb"},
      {"evil\x1b]0;OWNED\x07\x1b[2J", "evil\\x1b]0;OWNED\\x07\\x1b[2J"},
      {"c1\xc2\x9b"
       "2J",
       "c1\\u009b2J"},
      {"bad\xff", "bad\\xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    Site site;
    const std::string a = site.src + "/" + c.name + "-1", b = site.src + "/" + c.name + "-2";
    write_file(a, "one");
    write_file(b, "two");
    std::string removed;
    ScriptedPeer peer([&](int fd) {
      std::unique_ptr<Config> config = handshake_1_3_0(fd);
      if (!config) return;
      Status s;
      while (receive_status(fd, &s) && (s == STATUS_NEXT || s == STATUS_CHECK)) {
        std::optional<std::string> path = receive_str(fd);
        if (!path) return;
        if (s == STATUS_CHECK) {
          if (removed.empty()) {
            removed = *path == a ? b : a;
            EXPECT_EQ(::unlink(removed.c_str()), 0);
          }
          std::uint64_t size;
          std::int64_t mtime;
          if (!receive_u64(fd, &size) || !receive_i64(fd, &mtime) || !send_status(fd, STATUS_NEXT)) return;
        }
        int ok = 1;
        if (config->use_metadata) metadata_receive(fd, &ok);
        if (!ok || !receive_data(fd)) return;
      }
      if (s == STATUS_FINISHED) send_status(fd, STATUS_OK);
    });
    ASSERT_TRUE(peer.start());
    RunResult r = run_client({"--incremental"}, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, 255) << r.err;
    ASSERT_FALSE(removed.empty()) << "nothing arrived: " << r.err;
    // The whole line, so that no raw byte of the name sits on it either.
    const std::string suffix = removed == a ? "-1" : "-2";
    const std::string head = "Could not open the file!: ";
    const std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at, r.err.find("\n", at) + 1 - at),
              head + site.src + "/" + c.shown + suffix + ": No such file or directory\n");
  }
}

}  // namespace
}  // namespace tarnwell::test
