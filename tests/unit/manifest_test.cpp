// The server side of the manifest: entries read from the wire, deletion
// through the store, and a broken or hostile manifest that deletes nothing.
#include "manifest.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "extensions.hpp"
#include "filter.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::TempDir;
using test::write_file;

// The exchange over a socket pair, against a hostile or broken sender.
struct Exchange {
  // Starts at a value no test expects, so a result that was never stored passes for neither
  // success (0) nor refusal (-1).
  int result = -2;
  Status next = STATUS_OK;
  std::string log;
};

// Runs the peer as sender on its own thread while receive_manifest reads the other end here. With
// a single thread, a send larger than the socket buffer would block with nobody reading.
template <class Peer>
Exchange exchange(const std::string &root, Peer peer, Capabilities agreed = {}) {
  test::SocketPair sp;
  // Once the peer is done, its writing side is shut down, so a receiver that wants more sees end
  // of stream instead of waiting forever. The join below keeps the captured references valid.
  std::thread t([&] {
    peer(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
  Config cfg;
  // Decides whether the receiver expects filter rules after the entries; by default no capability
  // is agreed.
  cfg.agreed = agreed;
  auto store = Store::open("", root);
  Exchange out;
  CaptureFd err;
  out.result = receive_manifest(sp.b, cfg, *store, &out.next);
  out.log = err.finish();
  t.join();
  return out;
}

TEST(ReceiveManifest, ABrokenManifestDeletesNothing) {
  TempDir root;
  for (int i = 0; i < 10; ++i) write_file(root.sub("f" + std::to_string(i)), "x");
  write_file(root.sub("extra"), "would go");
  // Ten entries are announced but three sent. Taken as a complete manifest, these would condemn f3
  // to f9 and extra; the 11 paths expected below are the ten f files plus extra.
  auto out = exchange(root.path(), [](int fd) {
    send_int(fd, 10);
    for (int i = 0; i < 3; ++i) send_str(fd, "f" + std::to_string(i));
  });
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(test::tree_paths(root.path()).size(), 11u);
  EXPECT_EQ(out.log.find("Deleted"), std::string::npos) << out.log;

  auto negative = exchange(root.path(), [](int fd) { send_int(fd, -1); });
  EXPECT_EQ(negative.result, -1);
  EXPECT_EQ(test::tree_paths(root.path()).size(), 11u);
}

TEST(ReceiveManifest, HostileEntriesDeleteNothingOutsideTheRoot) {
  TempDir tmp;
  write_file(tmp.sub("outside/secret"), "s");
  write_file(tmp.sub("root/keep"), "k");
  write_file(tmp.sub("root/drop"), "d");
  // Makes root/sub lead out of the root, so following it for "sub/secret" or during the deletion
  // walk would reach the outside file.
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/sub").c_str()), 0);
  auto out = exchange(tmp.sub("root"), [&](int fd) {
    const std::string entries[] = {
        "keep", "../outside/secret", tmp.sub("outside/secret"), std::string("sub\0x", 5), "sub/secret", ".."};
    // Must equal the number of entries, or the status after them would be read out of step.
    send_int(fd, 6);
    for (const auto &e : entries) send_str(fd, e);
    send_status(fd, STATUS_FINISHED);
  });
  // Such entries are no failure: the exchange succeeds and deletion still runs, taking drop while
  // keep stays.
  EXPECT_EQ(out.result, 0) << out.log;
  EXPECT_EQ(out.next, STATUS_FINISHED);
  EXPECT_EQ(test::tree_paths(tmp.sub("root")), std::vector<std::string>{"keep"});
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), std::vector<std::string>{"secret"});
  EXPECT_NE(out.log.find("Deleting files not in manifest...\n"), std::string::npos);
}

Capabilities with_filters() {
  Capabilities c;
  c.add(Capability::Filters);
  return c;
}

// Encodes the rules with Filter itself, so the tests send its real wire form. A rejected pattern
// is recorded as a failure, but the helper still returns.
std::string rules_of(const std::vector<std::string> &excludes, std::uint64_t max_size) {
  Filter f;
  std::string error, wire;
  for (const auto &e : excludes) EXPECT_TRUE(f.add(FilterKind::Exclude, e, &error)) << error;
  f.set_size_limits(0, max_size);
  EXPECT_TRUE(f.to_wire(&wire));
  return wire;
}

// Under Filters the rules follow the entries, and what they exclude below
// the base stays; the status after them is read as ever.
TEST(ReceiveManifest, RulesAfterTheEntriesKeepWhatTheyExclude) {
  TempDir root;
  for (const char *f : {"src/keep", "src/drop", "src/a.log", "src/cache/x", "src/big", "other/a.log"})
    write_file(root.sub(f), std::string(std::string(f) == "src/big" ? 50 : 1, 'x'));
  auto out = exchange(
      root.path(),
      [](int fd) {
        // The order on the wire is count, entries, base, rules, status.
        send_int(fd, 1);
        send_str(fd, "src/keep");
        // The base limits where the rules protect: src/a.log stays through *.log, while
        // other/a.log matches the same pattern but lies outside and goes.
        send_str(fd, "src");
        send_str(fd, rules_of({"*.log", "cache/"}, 10));
        send_status(fd, STATUS_FINISHED);
      },
      with_filters());
  EXPECT_EQ(out.result, 0) << out.log;
  EXPECT_EQ(out.next, STATUS_FINISHED);
  // Only src/keep is listed. cache/x stays through its directory rule and big because its 50 bytes
  // exceed the limit of 10; src/drop has neither protection and goes.
  EXPECT_EQ(test::tree_paths(root.path()),
            (std::vector<std::string>{"src", "src/a.log", "src/big", "src/cache", "src/cache/x", "src/keep"}));
}

// Rules that cannot be read delete nothing, as a broken manifest does.
TEST(ReceiveManifest, UnreadableRulesDeleteNothing) {
  struct Case {
    const char *name;
    void (*after_entries)(int fd);
  };
  const Case cases[] = {
      {"no rules at all", [](int) {}},
      {"base cut short", [](int fd) { send_u64(fd, 10); }},
      {"rules over the bound",
       [](int fd) {
         send_str(fd, "");
         send_u64(fd, FILTER_WIRE_MAX + 1);
       }},
      {"malformed rules",
       [](int fd) {
         send_str(fd, "");
         // The explicit length keeps the zero bytes, which would otherwise end the string early. A
         // status follows, so the stream does not simply run out after the rules.
         send_str(fd, std::string("\x01\x00\x00\x00\x07", 5));
         send_status(fd, STATUS_FINISHED);
       }},
      {"rules with bytes after them",
       [](int fd) {
         send_str(fd, "");
         // The extra byte is counted in the string's length, so it arrives as part of the rules
         // and not as the start of the status.
         send_str(fd, rules_of({"*.log"}, 0) + "x");
         send_status(fd, STATUS_FINISHED);
       }},
  };
  for (const Case &c : cases) {
    // A new root for each case, so a deletion in one cannot affect the next.
    TempDir root;
    write_file(root.sub("keep"), "k");
    write_file(root.sub("extra"), "would go");
    auto out = exchange(
        root.path(),
        [&](int fd) {
          send_int(fd, 1);
          send_str(fd, "keep");
          c.after_entries(fd);
        },
        with_filters());
    EXPECT_EQ(out.result, -1) << c.name;
    // The entry list was complete by then, so extra would be gone if deletion began before the
    // rules had been read.
    EXPECT_EQ(test::tree_paths(root.path()), (std::vector<std::string>{"extra", "keep"})) << c.name;
    EXPECT_EQ(out.log.find("Deleted"), std::string::npos) << c.name << out.log;
  }
}

}  // namespace
}  // namespace tarnwell
