/*
 * Checks the serialised form of a file's metadata and the rules for its modification time. to_buf
 * turns a record into bytes, and the other tests lean on it: the buffer tests read its result
 * back, and the wire tests compare it with what metadata_send puts on a socket or feed it, whole
 * or cut, to metadata_receive. Only the golden test spells out the bytes themselves, so a change
 * of layout shows there. The time tests use no serialised form; they judge made-up values first,
 * then what a real file system reports after a time was set.
 */
#include "metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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

// Serialises m, or the absent form for null, and checks that metadata_buf_size and the bytes
// really written agree. The writer gets more room than the form needs, so an overlong form shows
// up as a wrong written() instead of being stopped by the end of the buffer.
Bytes8 to_buf(const FileMetadata *m) {
  Bytes8 out(metadata_buf_size(m) + 3, 0xEE);  // spare bytes show a write past the form
  ByteWriter w(out.data(), out.size());
  metadata_to_buf(w, m);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.written(), metadata_buf_size(m));
  out.resize(w.written());
  return out;
}

// Compares field by field with EXPECT, so one run reports each field that differs. A field added
// to FileMetadata must be added here too, or the round trips will not notice its loss.
void expect_same(const FileMetadata &a, const FileMetadata &b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.mtime_sec, b.mtime_sec);
  EXPECT_EQ(a.mtime_nsec, b.mtime_nsec);
}

// Tests pick entries 0 and 2 by index, so keep the order. The uid 0xFFFFFFFE is the highest one
// that can be set, as chown takes 0xFFFFFFFF to mean "leave unchanged"; it also shows whether ids
// stay unsigned.
const FileMetadata kRecords[] = {
    {0100755, 1000, 1001, 1700000000, 123456789},
    {0104755, 0, 0, 0, 0},
    {0100600, 0xFFFFFFFEu, 65534, -86400 * 365 * 20, 999999999},  // before 1970
    {0120777, 42, 43, INT64_MAX, 1},
};

// Numbers are little-endian: mode 0100644 is 0x81A4 and so starts with 0xA4, 0x81. The whole form
// is 4 + 4 + 4 + 4 + 8 + 8 = 32 bytes.
TEST(MetadataBuffer, GoldenBytes) {
  FileMetadata m{0100644, 0x01020304, 0x0A0B0C0D, 0x1122334455667788LL, 7};
  const Bytes8 want = {
      1,    0,    0,    0,                             // present
      0xA4, 0x81, 0,    0,                             // mode 0100644
      0x04, 0x03, 0x02, 0x01,                          // uid
      0x0D, 0x0C, 0x0B, 0x0A,                          // gid
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // mtime_sec
      7,    0,    0,    0,    0,    0,    0,    0,     // mtime_nsec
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
    // The reader has to stop before the added byte, or whatever follows in a batch would be read
    // from the wrong place.
    EXPECT_EQ(r.position(), METADATA_PRESENT_SIZE);
  }
  Bytes8 absent = to_buf(nullptr);
  ByteReader r(absent.data(), absent.size());
  bool ok = false;
  // An absent record and a failed read both return nothing; ok alone tells them apart.
  EXPECT_FALSE(metadata_from_buf(r, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.position(), METADATA_ABSENT_SIZE);
}

TEST(MetadataBuffer, AnyNonzeroPresentIsPresent) {
  // 2 has its lowest bit clear and 0x80000000 has only its top bit set, so a test of one bit, of
  // the low byte or for a positive signed number would fail here.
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
  // Lengths 0 and 3 cut the present word, 4 has that word but no fields, and 31 is one byte short
  // of the whole form. With 4 the word can be read, yet the position must still be 0 afterwards.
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
  // The thread keeps a reference to sp, so the caller must join it before sp goes out of scope.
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
    // This read waits until the sender shuts down its side; a result of 0 then proves that nothing
    // followed the form.
    EXPECT_EQ(::read(sp.b, got.data() + want.size(), 1), 0) << "bytes after the form";
    got.resize(want.size());
    // The thread writes sent, so it may be looked at only after the join.
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, want);
  }
}

TEST(MetadataWire, RoundTrip) {
  for (const auto &rec : kRecords) {
    SocketPair sp;
    // Two records go out back to back: the second is read correctly only if the first receive took
    // exactly its own bytes.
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

FileMetadata with_mtime(std::int64_t sec, std::int64_t nsec) { return {0100644, 0, 0, sec, nsec}; }

TEST(MetadataTime, OnlyNanosecondsBelowOneSecondAndSecondsOfTimeTAreValid) {
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    bool valid;
  };
  const bool wide_time = sizeof(time_t) >= 8;
  // Nanoseconds count forward from the seconds even before 1970: -1 s with 999999999 ns is one
  // nanosecond before the epoch.
  const Case cases[] = {
      {0, 0, true},
      {1700000000, 999999999, true},
      {-1, 999999999, true},  // before 1970
      {INT64_MAX, 0, wide_time},
      {INT64_MIN, 0, wide_time},
      {0, 1000000000, false},
      {0, -1, false},
      // The two values the kernel reads as "now" and "leave it as it is".
      {0, UTIME_NOW, false},
      {0, UTIME_OMIT, false},
      {0, INT64_MAX, false},
      {0, INT64_MIN, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(metadata_mtime_valid(with_mtime(c.sec, c.nsec)), c.valid) << c.sec << " s " << c.nsec << " ns";
  }
}

TEST(MetadataTime, KeptAllowsRoundingButNotAClampToTheFileSystemsLimit) {
  struct Case {
    std::int64_t asked;
    std::int64_t stored;
    bool kept;
  };
  // This is INT32_MAX + 3 * 2^32: two extra epoch bits extend the signed 32-bit seconds.
  constexpr std::int64_t EXT4_MAX = 15032385535;  // 2446, where a 256-byte inode's time ends
  constexpr std::int64_t EXT4_MIN = INT32_MIN;
  // One second of difference either way is kept, two are not. INT64_MAX - INT64_MIN would wrap
  // around to -1 and so pass for rounding.
  const Case cases[] = {
      {1700000000, 1700000000, true},
      {1700000001, 1700000000, true},  // two-second granularity
      {-1, 0, true},
      {EXT4_MAX + 1, EXT4_MAX, true},  // one second off, as rounding would be
      {EXT4_MAX + 2, EXT4_MAX, false},
      {INT64_MAX, EXT4_MAX, false},
      {EXT4_MIN - 10, EXT4_MIN, false},
      {INT64_MIN, EXT4_MIN, false},
      // Far apart at both ends: the difference must not wrap around.
      {INT64_MAX, INT64_MIN, false},
      {INT64_MIN, INT64_MAX, false},
      {INT64_MAX, INT64_MAX, true},
  };
  for (const Case &c : cases) {
    struct stat st {};
    st.st_mtim.tv_sec = static_cast<time_t>(c.stored);
    EXPECT_EQ(metadata_mtime_kept(with_mtime(c.asked, 0), st), c.kept) << c.asked << " stored as " << c.stored;
  }
}

// Sets times on a real file and reads them back: what the file system
// holds counts as kept, and what it clamped does not.
void expect_kept_as_the_file_system_holds(const std::string &path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // Seconds that every file system of this kernel stores, then far ends.
  const std::int64_t everywhere[] = {0, 1700000000, INT32_MAX, -1};
  const std::int64_t far[] = {INT64_MAX / 2, INT64_MIN / 2, 32503680000 /* year 3000 */};
  const auto set = [fd](std::int64_t sec, struct stat *st) {
    // The access time is left alone; only the modification time is set.
    timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), 5}};
    EXPECT_EQ(::futimens(fd, t), 0) << std::strerror(errno);
    // futimens succeeds even when the time was clamped, so only reading it back shows what is
    // stored.
    EXPECT_EQ(::fstat(fd, st), 0);
  };
  for (std::int64_t sec : everywhere) {
    struct stat st;
    set(sec, &st);
    EXPECT_TRUE(metadata_mtime_kept(with_mtime(sec, 5), st)) << path << " " << sec;
  }
  for (std::int64_t sec : far) {
    struct stat st;
    set(sec, &st);
    // The expected answer comes from the stored value itself, so the test holds both where the
    // time is clamped and where it is stored in full.
    EXPECT_EQ(metadata_mtime_kept(with_mtime(sec, 5), st), st.st_mtim.tv_sec == sec)
        << path << " " << sec << " stored as " << st.st_mtim.tv_sec;
  }
  ::close(fd);
  ::unlink(path.c_str());
}

TEST(MetadataTime, KeptMatchesWhatTheFileSystemStored) {
  TempDir tmp;
  expect_kept_as_the_file_system_holds(tmp.sub("f"));
  // A memory file system stores the whole range where a disk one clamps.
  struct stat shm;
  // Without a writable /dev/shm this half is left out and the test does not fail. The process id
  // keeps test runs at the same time from sharing a file.
  if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0)
    expect_kept_as_the_file_system_holds("/dev/shm/tarnwell-metadata-test-" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace tarnwell
