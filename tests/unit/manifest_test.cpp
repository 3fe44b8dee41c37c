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
  int result = -2;
  Status next = STATUS_OK;
  std::string log;
};

template <class Peer>
Exchange exchange(const std::string &root, Peer peer) {
  test::SocketPair sp;
  std::thread t([&] {
    peer(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
  Config cfg;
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
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/sub").c_str()), 0);
  auto out = exchange(tmp.sub("root"), [&](int fd) {
    const std::string entries[] = {
        "keep", "../outside/secret", tmp.sub("outside/secret"), std::string("sub\0x", 5), "sub/secret", ".."};
    send_int(fd, 6);
    for (const auto &e : entries) send_str(fd, e);
    send_status(fd, STATUS_FINISHED);
  });
  EXPECT_EQ(out.result, 0) << out.log;
  EXPECT_EQ(out.next, STATUS_FINISHED);
  EXPECT_EQ(test::tree_paths(tmp.sub("root")), std::vector<std::string>{"keep"});
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), std::vector<std::string>{"secret"});
  EXPECT_NE(out.log.find("Deleting files not in manifest...\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell
