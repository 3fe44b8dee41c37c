// What a server tells its client at the end of a transfer under
// Capability::Report: the entries it could not write or delete, each with
// its cause, and those it deleted. The receiving thread, a store's write
// thread and the deletion walk all record into one Report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace tarnwell {

enum class ReportKind : std::uint8_t {
  NotWritten = 0,
  Deleted = 1,
  NotDeleted = 2,
};

struct ReportEntry {
  ReportKind kind = ReportKind::NotWritten;
  std::string path;
  std::string cause;  // errno text or a short reason; empty for a deletion
};

// Failures (not written, not deleted) named; the rest are counted.
inline constexpr std::size_t REPORT_FAILURES_MAX = 100;
// Deletions named; the rest are counted.
inline constexpr std::size_t REPORT_DELETIONS_MAX = 10000;
inline constexpr std::size_t REPORT_PATH_MAX = 4096;
inline constexpr std::size_t REPORT_CAUSE_MAX = 256;
// The most a report's body may hold on the wire.
inline constexpr std::size_t REPORT_BYTES_MAX = 1u << 26;

// Whether a write that failed with err means nothing more can be written
// (a full disk, a quota, a read-only file system).
bool report_stops(int err);

// Thread-safe; never throws (an entry that cannot be held is counted only).
class Report {
 public:
  // A file or entry that could not be written, and why; an errno that
  // report_stops names also stops the transfer.
  void not_written(std::string_view path, int err);
  void not_written(std::string_view path, std::string_view reason);
  void deleted(std::string_view path);
  void not_deleted(std::string_view path, int err);
  // Nothing recorded: the answer needs no report.
  bool empty() const;
  // Whether a failure said nothing more can be written.
  bool stopped() const;
  // Files and entries recorded as not written, named or not.
  std::uint64_t not_written_count() const;

  // The body as sent, with answer (OK or ERROR) as its final status;
  // unnamed_failures adds failures known only by their count (the log
  // names them).
  bool encode(Status answer, std::uint64_t unnamed_failures, std::vector<std::uint8_t> *out) const;

 private:
  void add(ReportKind kind, std::string_view path, std::string_view cause);

  mutable std::mutex lock_;
  std::vector<ReportEntry> entries_;
  std::size_t named_failures_ = 0;
  std::size_t named_deletions_ = 0;
  std::uint64_t unnamed_failures_ = 0;
  std::uint64_t unnamed_deletions_ = 0;
  std::uint64_t not_written_ = 0;
  bool stopped_ = false;
};

// A report's body: the final status, the entries, then how many failures
// and deletions were left unnamed.
struct ReportBody {
  Status answer = STATUS_ERROR;
  std::vector<ReportEntry> entries;
  std::uint64_t unnamed_failures = 0;
  std::uint64_t unnamed_deletions = 0;
};

// The body's bytes: i32 status, u32 count, count x (u8 kind, u32 length +
// path, u32 length + cause), u64 unnamed failures, u64 unnamed deletions.
// False when it cannot be held or breaks a bound report_decode checks.
bool report_encode(const ReportBody &body, std::vector<std::uint8_t> *out);
// Parses a body; false on any length out of bounds, an unknown kind or
// status, more names than the bounds allow, or bytes left over.
bool report_decode(const std::uint8_t *p, std::size_t n, ReportBody *out);

// STATUS_REPORT, then the body as a u64 length and its bytes; flushed.
bool report_send(int fd, Status answer, const Report &report, std::uint64_t unnamed_failures);
// The body after STATUS_REPORT was read; false (nothing allocated beyond
// REPORT_BYTES_MAX) on a bad one.
bool report_receive(int fd, ReportBody *out);

}  // namespace tarnwell
