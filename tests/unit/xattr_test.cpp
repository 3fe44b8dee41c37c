// Extended attributes: which namespaces travel, reading them from a file and
// making another's exactly that list, and the wire form's bounds.
#include "xattr.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capture.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "utils.hpp"
#include "wire.hpp"

namespace tarnwell {
namespace {

using test::TempDir;
using test::Wire;
using test::write_file;

TEST(Xattr, OnlyUserTravelsUnprivilegedAndNeverSystem) {
  struct Case {
    const char *name;
    bool unprivileged;
    bool privileged;
  };
  // The match is on the prefix with its dot: "userx" is refused under both settings, and so is an
  // empty name.
  const Case cases[] = {
      {"user.a", true, true},     {"security.selinux", false, true},
      {"trusted.x", false, true}, {"system.posix_acl_access", false, false},
      {"userx", false, false},    {"", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(xattr_handled(c.name, false), c.unprivileged) << c.name;
    EXPECT_EQ(xattr_handled(c.name, true), c.privileged) << c.name;
  }
}

TEST(Xattr, ApplyMakesTheHandledAttributesExactlyTheList) {
  TempDir tmp;
  const std::string from = tmp.sub("from"), to = tmp.sub("to");
  write_file(from, "a");
  write_file(to, "b");
  // This first call doubles as the probe for user.* support, so a refusal here skips the test,
  // while the later calls are asserted.
  if (::setxattr(from.c_str(), "user.keep", "1", 1, 0) != 0) GTEST_SKIP() << "no user.* attributes here";
  ASSERT_EQ(::setxattr(from.c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(::setxattr(to.c_str(), "user.keep", "old", 3, 0), 0);
  // The target starts with one name to overwrite ("user.keep" holds "old") and one that is not in
  // the list and so has to go.
  ASSERT_EQ(::setxattr(to.c_str(), "user.stale", "x", 1, 0), 0);
  const bool root = ::geteuid() == 0;
  // Setting trusted.* takes privilege, so only a root run can check that an unprivileged apply
  // leaves such an attribute alone.
  if (root) {
    ASSERT_EQ(::setxattr(to.c_str(), "trusted.kept", "t", 1, 0), 0);
  }

  std::optional<XattrList> list = xattr_read(from, true, false, "from");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (XattrList{{"user.empty", ""}, {"user.keep", "1"}})) << "in name order";

  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string cause;
  // Unprivileged: trusted.* is not this side's to remove, nor one in the list to set.
  XattrList with_trusted = *list;
  // The apply must pass over this entry and still succeed; the list read back below has no
  // "trusted.sent".
  with_trusted.push_back({"trusted.sent", "s"});
  EXPECT_TRUE(xattr_apply(fd, "", with_trusted, false, &cause)) << cause;
  ::close(fd);
  // Reading with the privileged flag as root makes trusted.* visible, so a wrongly set or removed
  // one would show up in the comparison.
  std::optional<XattrList> now = xattr_read(to, true, root, "to");
  ASSERT_TRUE(now);
  XattrList want = *list;
  // It goes in front because the list is in name order and "trusted." sorts before "user.".
  if (root) want.insert(want.begin(), {"trusted.kept", "t"});
  EXPECT_EQ(*now, want);

  // A link is read as itself, with no attributes, where the walk does not follow.
  ASSERT_EQ(::symlink(from.c_str(), tmp.sub("link").c_str()), 0);
  EXPECT_EQ(xattr_read(tmp.sub("link"), false, false, "link"), XattrList{});
  EXPECT_EQ(xattr_read(tmp.sub("link"), true, false, "link"), *list);
}

// Feeds bytes to xattr_receive over a socket pair.
std::optional<XattrList> receive(const std::string &bytes) {
  test::SocketPair p;
  // Writing from a second thread lets messages larger than the socket buffer through, as the
  // reader drains them meanwhile. The shutdown ends the stream, so a message cut short meets its
  // end instead of waiting for more.
  std::thread writer([&] {
    EXPECT_TRUE(write_fd_all(p.a, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
    ::shutdown(p.a, SHUT_WR);
  });
  std::optional<XattrList> got = xattr_receive(p.b, "e");
  // The thread uses the socket pair and the bytes by reference, so it has to finish before this
  // function returns.
  writer.join();
  return got;
}

TEST(Xattr, TheWireFormRoundTripsAtItsBoundsAndRefusesPastThem) {
  const std::string value(XATTR_MAX_VALUE, 'v');
  // The 5 is the length of "user.", which makes the whole name exactly XATTR_MAX_NAME bytes: 5 +
  // 250 = 255.
  const std::string name = "user." + std::string(XATTR_MAX_NAME - 5, 'n');
  XattrList at_bounds = {{name, value}, {"user.empty", ""}};
  const std::string bytes = test::wire_bytes([&](int fd) { return xattr_send(fd, at_bounds); });
  EXPECT_EQ(bytes.substr(0, 4), Wire().u32(2).bytes());
  EXPECT_EQ(receive(bytes), at_bounds);

  struct Case {
    const char *name;
    std::string bytes;
    const char *line;
  };
  // Sixteen values of 65536 bytes come to exactly 1048576, the limit for the total, so it is the
  // names that take the message past it. Each name, each value and the count stay within their own
  // bounds.
  std::string total = Wire().u32(16).bytes();
  for (int i = 0; i < 16; ++i) total += Wire().str("user." + std::to_string(i)).str(value).bytes();
  const Case cases[] = {
      {"too many", Wire().u32(XATTR_MAX_COUNT + 1).bytes(), "Refusing 1025 extended attributes (at most 1024): e"},
      {"a long name", Wire().u32(1).str(name + "n").str("").bytes(),
       "Refusing an extended attribute name of 256 bytes (at most 255): e"},
      {"a long value", Wire().u32(1).str("user.a").str(value + "v").bytes(),
       "Refusing an extended attribute value of 65537 bytes (at most 65536): e"},
      {"past the total", total, "Refusing extended attributes of more than 1048576 bytes in all: e"},
      {"cut short", bytes.substr(0, bytes.size() - 1), ""},
  };
  for (const Case &c : cases) {
    test::CaptureFd err;
    EXPECT_FALSE(receive(c.bytes)) << c.name;
    const std::string text = err.finish();
    // An empty expected line means that only the refusal is checked, not what was printed.
    if (*c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tarnwell
