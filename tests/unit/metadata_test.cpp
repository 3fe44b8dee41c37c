#include "metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::SocketPair;
using test::TempDir;

using Bytes8 = std::vector<std::uint8_t>;

Bytes8 to_buf(const FileMetadata *m) {
  Bytes8 out(metadata_buf_size(m) + 3, 0xEE);  // spare bytes show a write past the form
  ByteWriter w(out.data(), out.size());
  metadata_to_buf(w, m);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.written(), metadata_buf_size(m));
  out.resize(w.written());
  return out;
}

void expect_same(const FileMetadata &a, const FileMetadata &b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.mtime_sec, b.mtime_sec);
  EXPECT_EQ(a.mtime_nsec, b.mtime_nsec);
}

const FileMetadata kRecords[] = {
    {0100755, 1000, 1001, 1700000000, 123456789},
    {0104755, 0, 0, 0, 0},
    {0100600, 0xFFFFFFFEu, 65534, -86400 * 365 * 20, 999999999},  // before 1970
    {0120777, 42, 43, INT64_MAX, 1},
};

TEST(MetadataBuffer, GoldenBytes) {
  FileMetadata m{0100644, 0x01020304, 0x0A0B0C0D, 0x1122334455667788LL, 7};
  const Bytes8 want = {
      1,    0,    0,    0,                                // present
      0xA4, 0x81, 0,    0,                                // mode 0100644
      0x04, 0x03, 0x02, 0x01,                             // uid
      0x0D, 0x0C, 0x0B, 0x0A,                             // gid
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,     // mtime_sec
      7,    0,    0,    0,    0,    0,    0,    0,        // mtime_nsec
  };
  EXPECT_EQ(to_buf(&m), want);
  EXPECT_EQ(to_buf(nullptr), (Bytes8{0, 0, 0, 0}));
}

TEST(MetadataBuffer, RoundTrip) {
  for (const auto &rec : kRecords) {
    Bytes8 buf = to_buf(&rec);
    buf.push_back(0x55);  // the next item of a batch
    ByteReader r(buf.data(), buf.size());
    bool ok = false;
    auto back = metadata_from_buf(r, &ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(back);
    expect_same(*back, rec);
    EXPECT_EQ(r.position(), METADATA_PRESENT_SIZE);
  }
  Bytes8 absent = to_buf(nullptr);
  ByteReader r(absent.data(), absent.size());
  bool ok = false;
  EXPECT_FALSE(metadata_from_buf(r, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.position(), METADATA_ABSENT_SIZE);
}

TEST(MetadataBuffer, AnyNonzeroPresentIsPresent) {
  for (std::uint32_t present : {7u, 2u, 0x80000000u}) {
    Bytes8 buf = to_buf(&kRecords[0]);
    store_le32(buf.data(), present);
    ByteReader r(buf.data(), buf.size());
    bool ok = false;
    auto back = metadata_from_buf(r, &ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(back) << present;
    expect_same(*back, kRecords[0]);
  }
}

TEST(MetadataBuffer, ShortInputLeavesTheReaderInPlace) {
  Bytes8 full = to_buf(&kRecords[0]);
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{31}}) {
    ByteReader r(full.data(), n);
    bool ok = true;
    EXPECT_FALSE(metadata_from_buf(r, &ok));
    EXPECT_FALSE(ok) << n;
    EXPECT_EQ(r.position(), 0u) << n;
  }
}

// Runs send on its own thread against the other end of a socketpair,
// then closes its side for writing.
template <class Sender>
std::thread start_sender(SocketPair &sp, Sender send) {
  return std::thread([&sp, send] {
    send(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
}

TEST(MetadataWire, SameBytesAsTheBufferForm) {
  std::vector<const FileMetadata *> recs = {nullptr};
  for (const auto &r : kRecords) recs.push_back(&r);
  for (const FileMetadata *m : recs) {
    SocketPair sp;
    bool sent = false;
    std::thread t = start_sender(sp, [&sent, m](int fd) { sent = metadata_send(fd, m); });
    Bytes8 want = to_buf(m);
    Bytes8 got(want.size() + 1);
    ASSERT_TRUE(receive_n_data(sp.b, got.data(), want.size()));
    EXPECT_EQ(::read(sp.b, got.data() + want.size(), 1), 0) << "bytes after the form";
    got.resize(want.size());
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, want);
  }
}

TEST(MetadataWire, RoundTrip) {
  for (const auto &rec : kRecords) {
    SocketPair sp;
    std::thread t = start_sender(sp, [&rec](int fd) {
      metadata_send(fd, &rec);
      metadata_send(fd, nullptr);
    });
    int ok = 0;
    auto back = metadata_receive(sp.b, &ok);
    EXPECT_EQ(ok, 1);
    ASSERT_TRUE(back);
    expect_same(*back, rec);
    ok = 0;
    EXPECT_FALSE(metadata_receive(sp.b, &ok));
    EXPECT_EQ(ok, 1) << "absent record";
    t.join();
  }
}

TEST(MetadataWire, PresentSevenAndCutRecords) {
  Bytes8 form = to_buf(&kRecords[2]);
  store_le32(form.data(), 7);
  // Whole form with present = 7, then every cut of it.
  for (std::size_t n = 0; n <= form.size(); ++n) {
    SocketPair sp;
    std::thread t = start_sender(sp, [&form, n](int fd) { send_n_data(fd, form.data(), n); });
    int ok = 1;
    CaptureFd err;
    auto back = metadata_receive(sp.b, &ok);
    err.finish();
    t.join();
    if (n == form.size()) {
      EXPECT_EQ(ok, 1);
      ASSERT_TRUE(back);
      expect_same(*back, kRecords[2]);
    } else {
      EXPECT_EQ(ok, 0) << "cut at " << n;
      EXPECT_FALSE(back);
    }
  }
}

}  // namespace
}  // namespace tarnwell
