// The view of the whole transfer (--info=progress2): bytes and files done
// out of what the walk has found so far, a percentage, the rate and the time
// left. Any thread adds to its counters; only its own drawing thread writes
// lines, and the last one is written by finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chunk.hpp"
#include "connection.hpp"

namespace tarnwell {

// What one chunk counts for: its entries and the sizes of its regular files
// as the walk saw them. Taken before the chunk is loaded, which may drop a
// file from it.
struct ProgressCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
ProgressCount progress_count(const Chunk &chunk);

// The counters at one moment.
struct ProgressFigures {
  std::uint64_t files_found = 0;  // entries the walk has handed out so far
  std::uint64_t bytes_found = 0;  // their sizes
  std::uint64_t files_done = 0;   // entries handled: sent, found unchanged or left out
  std::uint64_t bytes_done = 0;
  bool scan_over = false;  // the totals are final
  double seconds = 0;      // since the view began
};

// The percentage of the whole, by bytes (by files when no byte was found),
// rounded down and never above 100; 100 only when everything found is done.
int progress_percent(const ProgressFigures &f);

// One line of the view, without its ending:
//   "  <done> / <found>  <p>%  <rate>/s  ETA h:mm:ss  files <done>/<found>"
// with " (still scanning)" while the walk runs. The final line, after the run:
//   "Done: <bytes done> of <bytes found> bytes, <files done> of <files found> files, <p>%, <rate>/s, h:mm:ss"
// beginning "Stopped:" instead after a run that failed.
enum class ProgressLine { Drawn, Done, Stopped };
std::string progress_view_line(const ProgressFigures &f, ProgressLine kind);

class ProgressView {
 public:
  // Counts always; draws only when shown: redrawn in place when out is a
  // terminal, else a plain line every few seconds.
  explicit ProgressView(bool shown, std::FILE *out = stderr);
  // Stops the drawing thread; writes nothing more.
  ~ProgressView();
  ProgressView(const ProgressView &) = delete;
  ProgressView &operator=(const ProgressView &) = delete;

  // The walk found files entries of bytes in all.
  void found(std::uint64_t files, std::uint64_t bytes);
  // The walk is over: the totals are final.
  void scan_over();
  // The bytes on this connection count as the chunk in flight moves (its
  // contents at most), so a large file shows before it is done. counters
  // may be null.
  void watch(std::shared_ptr<const WireCounters> counters);
  // A chunk of bytes is about to go out (one at a time).
  void begin(std::uint64_t bytes);
  // Handled: files entries of bytes, the chunk in flight among them.
  void done(std::uint64_t files, std::uint64_t bytes);
  // The counters now, the chunk in flight included as far as it went.
  ProgressFigures figures() const;
  // Stops drawing and writes the final line (when shown): Done after a run
  // that succeeded, else Stopped. Once; later calls do nothing.
  void finish(bool succeeded);
  // Stops drawing and writes nothing more: for a run that never began.
  void cancel();

 private:
  void draw(ProgressLine kind);
  void stop();
  void run();

  bool shown_;
  std::FILE *out_;
  bool terminal_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> files_found_{0};
  std::atomic<std::uint64_t> bytes_found_{0};
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<bool> scan_over_{false};
  // The chunk in flight: its bytes and the connection's count when it began.
  std::atomic<std::uint64_t> flight_bytes_{0};
  std::atomic<std::uint64_t> flight_start_{0};
  std::shared_ptr<const WireCounters> wire_;  // under mutex_
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t last_width_ = 0;  // of the line on the terminal, to blank what is left of it
  std::thread drawer_;
};

}  // namespace tarnwell
