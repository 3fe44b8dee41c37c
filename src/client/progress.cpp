/*
 * Keeps the counts of a running transfer and turns them into progress lines on a stream. Other
 * threads feed the counters through found, begin and done; figures takes a snapshot of them,
 * progress_view_line formats it and draw writes it. When the view is shown, a thread of its own
 * draws at a fixed interval until finish, cancel or the destructor stops and joins it. The
 * counters are atomics whose order of writing and reading matters, while mutex_ guards the pointer
 * to the connection's counters and the two end flags.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace tarnwell {

namespace {

// A terminal is redrawn often; a log gets a line now and then.
constexpr auto TERMINAL_INTERVAL = std::chrono::milliseconds(500);
constexpr auto PLAIN_INTERVAL = std::chrono::seconds(3);

std::string human(double bytes) {
  static const char *const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  std::size_t u = 0;
  // Units step by 1024, so 1536 gives "1.5 kB"; the bound on u leaves anything larger in PB.
  while (bytes >= 1024.0 && u + 1 < sizeof units / sizeof *units) {
    bytes /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

std::string clock_time(double seconds) {
  // The negated test also catches NaN. 359999 is 99:59:59, which keeps the cast in range; 3725
  // gives 1:02:05.
  if (!(seconds >= 0) || seconds > 359999) return "-:--:--";
  const auto s = static_cast<unsigned long>(seconds);
  char text[48];
  std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  return text;
}

double rate_of(const ProgressFigures &f) { return f.seconds > 0 ? static_cast<double>(f.bytes_done) / f.seconds : 0.0; }

}  // namespace

ProgressCount progress_count(const Chunk &chunk) {
  ProgressCount c;
  for (const auto &f : chunk.items) {
    if (!f) continue;
    ++c.files;
    // Entries of other kinds still count as files, with no bytes.
    if ((f->kind == FileKind::Regular || f->kind == FileKind::Sparse) && f->data) c.bytes += f->data->size;
  }
  return c;
}

int progress_percent(const ProgressFigures &f) {
  const bool by_bytes = f.bytes_found > 0;
  const std::uint64_t whole = by_bytes ? f.bytes_found : f.files_found;
  const std::uint64_t part = std::min(by_bytes ? f.bytes_done : f.files_done, whole);
  // A finished walk that found nothing has part and whole both 0, so it counts as complete and
  // gives 100.
  const bool complete = f.scan_over && f.files_done >= f.files_found && part == whole;
  if (complete) return 100;
  if (whole == 0) return 0;
  // The long double keeps part * 100 from overflowing. 1000 of 1000 bytes with the walk still
  // running gives 100 here and is held at 99.
  const int p = static_cast<int>(static_cast<long double>(part) * 100 / whole);
  return std::min(p, 99);
}

std::string progress_view_line(const ProgressFigures &f, ProgressLine kind) {
  // The counters are read one by one while other threads add, so done can pass found; the clamp
  // also keeps the subtraction for the time left from wrapping.
  const std::uint64_t files = std::min(f.files_done, f.files_found);
  const std::uint64_t bytes = std::min(f.bytes_done, f.bytes_found);
  const double rate = rate_of(f);
  char text[256];
  if (kind != ProgressLine::Drawn) {
    std::snprintf(text, sizeof text,
                  "%s: %" PRIu64 " of %" PRIu64 " bytes, %" PRIu64 " of %" PRIu64 " files, %d%%, %s/s, %s",
                  kind == ProgressLine::Done ? "Done" : "Stopped", bytes, f.bytes_found, files, f.files_found,
                  progress_percent(f), human(rate).c_str(), clock_time(f.seconds).c_str());
    return text;
  }
  const double left = static_cast<double>(f.bytes_found - bytes);
  const std::string eta = rate > 0 ? clock_time(left / rate) : clock_time(-1);
  std::snprintf(text, sizeof text, "  %s / %s  %3d%%  %s/s  ETA %s  files %" PRIu64 "/%" PRIu64 "%s",
                human(static_cast<double>(bytes)).c_str(), human(static_cast<double>(f.bytes_found)).c_str(),
                progress_percent(f), human(rate).c_str(), eta.c_str(), files, f.files_found,
                f.scan_over ? "" : " (still scanning)");
  return text;
}

ProgressView::ProgressView(bool shown, std::FILE *out)
    : shown_(shown), out_(out), terminal_(shown && ::isatty(::fileno(out)) == 1) {
  if (!shown_) return;
  try {
    // drawer_ is declared last, so every member that run uses is built before the thread starts.
    drawer_ = std::thread([this] { run(); });
  } catch (...) {
    // Without its thread the view still writes its final line.
  }
}

ProgressView::~ProgressView() { stop(); }

void ProgressView::found(std::uint64_t files, std::uint64_t bytes) {
  bytes_found_ += bytes;
  files_found_ += files;
}

void ProgressView::scan_over() { scan_over_ = true; }

void ProgressView::watch(std::shared_ptr<const WireCounters> counters) {
  std::lock_guard<std::mutex> lock(mutex_);
  wire_ = std::move(counters);
}

void ProgressView::begin(std::uint64_t bytes) {
  std::uint64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wire_) now = wire_->sent.load();
  }
  // Stored before flight_bytes_, so a reader that sees the new flight also has its starting count.
  flight_start_ = now;
  flight_bytes_ = bytes;
}

void ProgressView::done(std::uint64_t files, std::uint64_t bytes) {
  // Cleared first: a reader that sees the new total never adds the flight.
  flight_bytes_ = 0;
  bytes_done_ += bytes;
  files_done_ += files;
}

ProgressFigures ProgressView::figures() const {
  ProgressFigures f;
  // Read before the totals: once it is true, the totals loaded after it are final.
  f.scan_over = scan_over_.load();
  f.files_found = files_found_.load();
  f.bytes_found = bytes_found_.load();
  f.files_done = files_done_.load();
  f.bytes_done = bytes_done_.load();
  // Part of the chunk in flight, never all of it: only done() completes it.
  const std::uint64_t flight = flight_bytes_.load();
  if (flight > 0) {
    std::uint64_t moved = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wire_) moved = wire_->sent.load();
    }
    const std::uint64_t from = flight_start_.load();
    // A new chunk may begin after moved was read, leaving from the larger; that counts as nothing
    // moved.
    moved = moved > from ? moved - from : 0;
    // With a flight of 1000, 600 bytes moved add 600, and 1200 add 999.
    f.bytes_done += std::min(moved, flight - 1);
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return f;
}

void ProgressView::draw(ProgressLine kind) {
  const bool final = kind != ProgressLine::Drawn;
  // figures locks mutex_, so the caller must not hold it.
  const std::string line = progress_view_line(figures(), kind);
  if (terminal_) {
    // Blanks what a longer line before left behind.
    const std::size_t pad = last_width_ > line.size() ? last_width_ - line.size() : 0;
    std::fprintf(out_, "\r%s%*s%s", line.c_str(), static_cast<int>(pad), "", final ? "\n" : "");
    last_width_ = line.size();
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void ProgressView::run() {
  const auto interval = terminal_ ? std::chrono::steady_clock::duration(TERMINAL_INTERVAL)
                                  : std::chrono::steady_clock::duration(PLAIN_INTERVAL);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    lock.unlock();
    draw(ProgressLine::Drawn);
    lock.lock();
  }
}

void ProgressView::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so run cannot miss the wake-up between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

void ProgressView::finish(bool succeeded) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  // Joining first leaves this thread alone with out_ and last_width_ for the final line.
  stop();
  if (shown_) draw(succeeded ? ProgressLine::Done : ProgressLine::Stopped);
}

void ProgressView::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a later finish return without writing.
    finished_ = true;
  }
  stop();
}

}  // namespace tarnwell
