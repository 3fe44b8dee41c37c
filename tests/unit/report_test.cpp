/*
 * Checks how failures and deletions are collected in a report, turned into bytes and read back by
 * a peer. Encoding writes the records as a body together with the final answer, and decoding
 * rebuilds the entries or refuses the bytes. Entries are bounded in number and length: what goes
 * past the number is carried as a count, what goes past the length is cut. Sending puts a status
 * in front, which the receiver has to read before it asks for the body.
 */
#include "report.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "wire.hpp"

using namespace tarnwell;

namespace {

std::string as_string(const std::vector<std::uint8_t> &v) { return std::string(v.begin(), v.end()); }

bool decodes(const std::string &bytes, ReportBody *out) {
  return report_decode(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), out);
}

// The body of one failure and one deletion, written out by hand.
std::string golden_body() {
  // The order is answer, entry count, entries, then the unnamed failures and deletions as two
  // 64-bit counts. An entry is a kind byte, the path and the cause, both with their length in
  // front; 23 is the length of the cause text. The whole comes to 8 + 37 + 12 + 16 = 73 bytes.
  return test::Wire()
      .i32(STATUS_ERROR)
      .u32(2)
      .raw(std::string(1, '\0'))
      .u32(5)
      .raw("a/b.c")
      .u32(23)
      .raw("No space left on device")
      .raw(std::string(1, '\1'))
      .u32(3)
      .raw("old")
      .u32(0)
      .u64(0)
      .u64(0)
      .bytes();
}

TEST(Report, BodyHasItsFixedLayoutAndParsesBack) {
  Report r;
  r.not_written("a/b.c", ENOSPC);
  r.deleted("old");
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(r.encode(STATUS_ERROR, 0, &body));
  EXPECT_EQ(as_string(body), golden_body());

  ReportBody back;
  ASSERT_TRUE(report_decode(body.data(), body.size(), &back));
  EXPECT_EQ(back.answer, STATUS_ERROR);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[0].kind, ReportKind::NotWritten);
  EXPECT_EQ(back.entries[0].path, "a/b.c");
  EXPECT_EQ(back.entries[0].cause, "No space left on device");
  EXPECT_EQ(back.entries[1].kind, ReportKind::Deleted);
  EXPECT_EQ(back.entries[1].path, "old");
  EXPECT_TRUE(back.entries[1].cause.empty());
  // Encoding the parsed body must give the same bytes, so parsing neither lost nor reordered
  // anything.
  std::vector<std::uint8_t> again;
  ASSERT_TRUE(report_encode(back, &again));
  EXPECT_EQ(again, body);
}

// Only a full disk, a quota or a read-only file system stop the transfer;
// a refusal with a reason never does.
TEST(Report, StopsOnlyOnErrorsThatEndAllWriting) {
  const struct {
    int err;
    bool stops;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EROFS, true}, {EACCES, false}, {ENOTDIR, false}, {EFBIG, false}};
  // A fresh Report for each errno keeps a stop caused by one from showing in the next.
  for (const auto &c : cases) {
    Report r;
    r.not_written("f", c.err);
    EXPECT_EQ(r.stopped(), c.stops) << std::strerror(c.err);
    EXPECT_EQ(r.not_written_count(), 1u);
  }
  Report r;
  r.not_written("f", "a link is in the way");
  r.not_deleted("g", EPERM);
  r.deleted("h");
  EXPECT_FALSE(r.stopped());
  EXPECT_EQ(r.not_written_count(), 1u);
}

// Failures and deletions are bounded apart: many deletions never crowd out
// a failure, and what is past a bound is counted, with the count a caller
// knows of only from its log added.
TEST(Report, NamesTheFirstOfEachKindAndCountsTheRest) {
  Report r;
  // Deletions come first and overflow their bound, so a bound shared with failures would already
  // be used up when those arrive.
  for (std::size_t i = 0; i < REPORT_DELETIONS_MAX + 3; ++i) r.deleted("d" + std::to_string(i));
  for (std::size_t i = 0; i < REPORT_FAILURES_MAX + 5; ++i) {
    if (i % 2) {
      r.not_written("w" + std::to_string(i), EACCES);
    } else {
      r.not_deleted("n" + std::to_string(i), EPERM);
    }
  }
  // By now the failure bound is used up, so this one is counted and not named.
  r.not_written(std::string(REPORT_PATH_MAX + 10, 'p'), std::string(REPORT_CAUSE_MAX + 10, 'c'));
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(r.encode(STATUS_ERROR, 7, &body));
  ReportBody back;
  ASSERT_TRUE(report_decode(body.data(), body.size(), &back));
  std::size_t failures = 0, deletions = 0;
  for (const ReportEntry &e : back.entries) ++(e.kind == ReportKind::Deleted ? deletions : failures);
  EXPECT_EQ(failures, REPORT_FAILURES_MAX);
  EXPECT_EQ(deletions, REPORT_DELETIONS_MAX);
  EXPECT_EQ(back.unnamed_failures, 5u + 1u + 7u);
  EXPECT_EQ(back.unnamed_deletions, 3u);
  // Odd steps recorded the files not written, and the count includes those past the bound: with a
  // bound of 100, 105 steps hold 52 of them, and the long name makes 53.
  EXPECT_EQ(r.not_written_count(), (REPORT_FAILURES_MAX + 5) / 2 + 1);
}

TEST(Report, LongNamesAndCausesAreCutToTheirBounds) {
  Report r;
  r.not_written(std::string(REPORT_PATH_MAX + 10, 'p'), std::string(REPORT_CAUSE_MAX + 10, 'c'));
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(r.encode(STATUS_ERROR, 0, &body));
  ReportBody back;
  ASSERT_TRUE(report_decode(body.data(), body.size(), &back));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].path, std::string(REPORT_PATH_MAX, 'p'));
  EXPECT_EQ(back.entries[0].cause, std::string(REPORT_CAUSE_MAX, 'c'));
}

// Every way a peer's body can be wrong is refused, not read past.
TEST(Report, DecodeRefusesBadBodies) {
  const std::string good = golden_body();
  const auto entry = [](int kind, std::uint32_t path_len, std::uint32_t cause_len) {
    return test::Wire()
        .raw(std::string(1, static_cast<char>(kind)))
        .u32(path_len)
        .raw(std::string(path_len, 'x'))
        .u32(cause_len)
        .raw(std::string(cause_len, 'y'))
        .bytes();
  };
  // count is not derived from entries, so a body can announce more than it holds.
  const auto body = [](Status s, std::uint32_t count, const std::string &entries) {
    return test::Wire().i32(s).u32(count).raw(entries).u64(0).u64(0).bytes();
  };
  // The cut at 20 falls two bytes into the first cause length. For a count of 2 over one entry,
  // the second would have to come from the 16 zero bytes of the tail; read as an empty entry it
  // takes 9 and leaves 7, too few for the two counts.
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the tail", good.substr(0, good.size() - 1)},
      {"cut in an entry", good.substr(0, 20)},
      {"bytes left over", good + "z"},
      {"status neither OK nor ERROR", body(STATUS_FINISHED, 0, "")},
      {"unknown kind", body(STATUS_OK, 1, entry(3, 1, 0))},
      {"path over its bound", body(STATUS_OK, 1, entry(0, REPORT_PATH_MAX + 1, 0))},
      {"cause over its bound", body(STATUS_OK, 1, entry(0, 1, REPORT_CAUSE_MAX + 1))},
      {"count past the entries", body(STATUS_OK, 2, entry(0, 1, 1))},
      {"count past every bound", body(STATUS_OK, 0xffffffffu, "")},
  };
  for (const auto &c : cases) {
    ReportBody out;
    EXPECT_FALSE(decodes(c.bytes, &out)) << c.name;
  }
  // More failures named than a server names.
  std::string many;
  // Runs to the bound inclusive, which is one entry too many; the entries are well formed and the
  // count matches them.
  for (std::size_t i = 0; i <= REPORT_FAILURES_MAX; ++i) many += entry(0, 1, 0);
  ReportBody out;
  EXPECT_FALSE(decodes(body(STATUS_ERROR, REPORT_FAILURES_MAX + 1, many), &out));
  // A body without entries is accepted, which shows that the helpers' framing is not what made the
  // cases above fail.
  EXPECT_TRUE(decodes(body(STATUS_OK, 0, ""), &out));
  EXPECT_EQ(out.answer, STATUS_OK);
}

TEST(Report, TravelsAfterItsStatusAndRefusesAnOversizedLength) {
  Report r;
  r.not_deleted("keep/me", EPERM);
  test::SocketPair pair;
  std::thread writer([&] {
    // The 2 stands for failures the report itself does not hold, and comes back as
    // unnamed_failures.
    EXPECT_TRUE(report_send(pair.a, STATUS_ERROR, r, 2));
    pair.close_a();
  });
  Status s;
  ASSERT_TRUE(receive_status(pair.b, &s));
  EXPECT_EQ(s, STATUS_REPORT);
  ReportBody back;
  ASSERT_TRUE(report_receive(pair.b, &back));
  writer.join();
  EXPECT_EQ(back.answer, STATUS_ERROR);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].kind, ReportKind::NotDeleted);
  EXPECT_EQ(back.entries[0].cause, std::strerror(EPERM));
  EXPECT_EQ(back.unnamed_failures, 2u);

  // A length past the bound is refused before anything is allocated or read.
  test::SocketPair big;
  // No status goes first here, because report_receive starts at the 8-byte length.
  const std::string huge = test::le64(REPORT_BYTES_MAX + 1);
  ASSERT_EQ(::write(big.a, huge.data(), huge.size()), static_cast<ssize_t>(huge.size()));
  big.close_a();
  EXPECT_FALSE(report_receive(big.b, &back));
}

// The receiving thread and a store's write thread record at once.
TEST(Report, RecordsFromSeveralThreads) {
  Report r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 50; ++i) r.not_written("t" + std::to_string(t) + "/" + std::to_string(i), EACCES);
    });
  for (auto &t : threads) t.join();
  // Four threads of 50 make 200 records; the report names as many as its bound allows and counts
  // the other 100.
  EXPECT_EQ(r.not_written_count(), 200u);
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(r.encode(STATUS_ERROR, 0, &body));
  ReportBody back;
  ASSERT_TRUE(report_decode(body.data(), body.size(), &back));
  EXPECT_EQ(back.entries.size(), REPORT_FAILURES_MAX);
  EXPECT_EQ(back.unnamed_failures, 100u);
}

}  // namespace
