/*
 * Collects the outcomes of a transfer under one mutex and carries them to the peer as a
 * length-prefixed body. Each outcome goes through add, which keeps an entry by name while its
 * group has room and otherwise only counts it. To send, report_send has Report::encode copy the
 * state into a ReportBody, which report_encode turns into bytes. On the other side report_receive
 * bounds the length, reads the body and hands it to report_decode, which checks the same caps
 * again.
 */
#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include "data.hpp"
#include "log.hpp"

namespace tarnwell {

namespace {

// Splits the kinds into the two groups that have separate caps; add and report_decode both use it,
// so they count an entry alike.
bool is_failure(ReportKind kind) { return kind != ReportKind::Deleted; }

std::string_view clip(std::string_view text, std::size_t max) { return text.substr(0, std::min(text.size(), max)); }

// Bytes an entry takes in the body.
std::size_t entry_bytes(const ReportEntry &e) { return 1 + 4 + e.path.size() + 4 + e.cause.size(); }

// The length is checked against max before any text is taken, so an oversized claim never reaches
// the allocation.
bool read_text(ByteReader &r, std::size_t max, std::string *out) {
  std::uint32_t n;
  if (!r.u32(&n) || n > max) return false;
  const std::uint8_t *p = r.take(n);
  if (!p) return false;
  try {
    out->assign(reinterpret_cast<const char *>(p), n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

bool report_stops(int err) { return err == ENOSPC || err == EDQUOT || err == EROFS; }

void Report::add(ReportKind kind, std::string_view path, std::string_view cause) {
  std::lock_guard<std::mutex> held(lock_);
  // Counted ahead of the cap check, so not_written_count also covers files that get no entry.
  if (kind == ReportKind::NotWritten) ++not_written_;
  const bool failure = is_failure(kind);
  std::size_t &named = failure ? named_failures_ : named_deletions_;
  std::uint64_t &unnamed = failure ? unnamed_failures_ : unnamed_deletions_;
  // With 100 failures named, the 101st only raises unnamed_failures_, while deletions still have
  // their own room.
  if (named >= (failure ? REPORT_FAILURES_MAX : REPORT_DELETIONS_MAX)) {
    ++unnamed;
    return;
  }
  try {
    entries_.push_back({kind, std::string(clip(path, REPORT_PATH_MAX)), std::string(clip(cause, REPORT_CAUSE_MAX))});
    // Raised only after push_back succeeds; when memory runs out the entry is counted as unnamed
    // and takes no named place.
    ++named;
  } catch (const std::bad_alloc &) {
    ++unnamed;
  }
}

void Report::not_written(std::string_view path, int err) {
  if (report_stops(err)) {
    // The lock is released at the end of this block because add takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> held(lock_);
    stopped_ = true;
  }
  std::string cause;
  try {
    // If the text cannot be allocated, cause stays empty and the path is still recorded.
    cause = errno_text(err);
  } catch (const std::bad_alloc &) {
  }
  add(ReportKind::NotWritten, path, cause);
}

void Report::not_written(std::string_view path, std::string_view reason) { add(ReportKind::NotWritten, path, reason); }

void Report::deleted(std::string_view path) { add(ReportKind::Deleted, path, {}); }

void Report::not_deleted(std::string_view path, int err) {
  std::string cause;
  try {
    cause = errno_text(err);
  } catch (const std::bad_alloc &) {
  }
  add(ReportKind::NotDeleted, path, cause);
}

bool Report::empty() const {
  std::lock_guard<std::mutex> held(lock_);
  return entries_.empty() && unnamed_failures_ == 0 && unnamed_deletions_ == 0;
}

bool Report::stopped() const {
  std::lock_guard<std::mutex> held(lock_);
  return stopped_;
}

std::uint64_t Report::not_written_count() const {
  std::lock_guard<std::mutex> held(lock_);
  return not_written_;
}

bool Report::encode(Status answer, std::uint64_t unnamed_failures, std::vector<std::uint8_t> *out) const {
  ReportBody body;
  body.answer = answer;
  try {
    // Only the copy is made under the lock; the encoding works on body, so recording threads are
    // not held up by it.
    std::lock_guard<std::mutex> held(lock_);
    body.entries = entries_;
    body.unnamed_failures = unnamed_failures_ + unnamed_failures;
    body.unnamed_deletions = unnamed_deletions_;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return report_encode(body, out);
}

bool report_encode(const ReportBody &body, std::vector<std::uint8_t> *out) {
  // Status, count and the two totals take 24 bytes. One deletion of a 5-byte path adds 1 + 4 + 5 +
  // 4 + 0 = 14, giving 38.
  std::size_t size = 4 + 4 + 8 + 8;
  for (const ReportEntry &e : body.entries) {
    if (e.path.size() > REPORT_PATH_MAX || e.cause.size() > REPORT_CAUSE_MAX) return false;
    size += entry_bytes(e);
  }
  // Entries at every cap need 24 + 10100 * 4361 = 44046124 bytes, which is below REPORT_BYTES_MAX
  // (67108864).
  if (size > REPORT_BYTES_MAX || body.entries.size() > REPORT_FAILURES_MAX + REPORT_DELETIONS_MAX) return false;
  try {
    out->assign(size, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  ByteWriter w(out->data(), out->size());
  w.i32(body.answer);
  w.u32(static_cast<std::uint32_t>(body.entries.size()));
  for (const ReportEntry &e : body.entries) {
    w.u8(static_cast<std::uint8_t>(e.kind));
    w.u32(static_cast<std::uint32_t>(e.path.size()));
    w.bytes(e.path.data(), e.path.size());
    w.u32(static_cast<std::uint32_t>(e.cause.size()));
    w.bytes(e.cause.data(), e.cause.size());
  }
  w.u64(body.unnamed_failures);
  w.u64(body.unnamed_deletions);
  return w.ok() && w.written() == size;
}

// On false, out may already hold some of the entries, so its contents must not be used.
bool report_decode(const std::uint8_t *p, std::size_t n, ReportBody *out) {
  if (n > REPORT_BYTES_MAX) return false;
  ByteReader r(p, n);
  std::int32_t answer;
  std::uint32_t count;
  if (!r.i32(&answer) || (answer != STATUS_OK && answer != STATUS_ERROR) || !r.u32(&count) ||
      count > REPORT_FAILURES_MAX + REPORT_DELETIONS_MAX)
    return false;
  out->answer = static_cast<Status>(answer);
  out->entries.clear();
  std::size_t failures = 0;
  std::size_t deletions = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry takes at least its kind and two lengths.
    if (r.remaining() < 9) return false;
    ReportEntry e;
    std::uint8_t kind;
    if (!r.u8(&kind) || kind > static_cast<std::uint8_t>(ReportKind::NotDeleted)) return false;
    e.kind = static_cast<ReportKind>(kind);
    if (!read_text(r, REPORT_PATH_MAX, &e.path) || !read_text(r, REPORT_CAUSE_MAX, &e.cause)) return false;
    // The total count alone would let 101 failures through, so each group is held to its own cap
    // here.
    if (++(is_failure(e.kind) ? failures : deletions) >
        (is_failure(e.kind) ? REPORT_FAILURES_MAX : REPORT_DELETIONS_MAX))
      return false;
    try {
      out->entries.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  return r.u64(&out->unnamed_failures) && r.u64(&out->unnamed_deletions) && r.at_end();
}

bool report_send(int fd, Status answer, const Report &report, std::uint64_t unnamed_failures) {
  std::vector<std::uint8_t> body;
  // Encoded before the status goes out, so a failure here leaves nothing written to the
  // connection.
  if (!report.encode(answer, unnamed_failures, &body)) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the report for the client");
    return false;
  }
  return send_status(fd, STATUS_REPORT) && send_u64(fd, body.size()) && send_n_data(fd, body.data(), body.size()) &&
         io_flush(fd);
}

bool report_receive(int fd, ReportBody *out) {
  std::uint64_t n;
  if (!receive_u64(fd, &n) || n > REPORT_BYTES_MAX) return false;
  Bytes body = bytes_alloc(static_cast<std::size_t>(n));
  if (!body && n > 0) return false;
  if (n > 0 && !receive_n_data(fd, body.get(), static_cast<std::size_t>(n))) return false;
  return report_decode(body.get(), static_cast<std::size_t>(n), out);
}

}  // namespace tarnwell
