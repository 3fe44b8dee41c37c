#include "multiprocessing.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace tarnwell {

// ---- receiver ---------------------------------------------------------------

namespace {

// A received path as a log line shows it; "" when there is no memory for that.
std::string shown(const std::string &path) noexcept {
  try {
    return escape_name(path);
  } catch (const std::bad_alloc &) {
    return std::string();
  }
}

}  // namespace

ReceiverPipeline::ReceiverPipeline(ReceiverPipelineOptions options)
    : options_(std::move(options)), queue_(options_.capacity) {}

std::unique_ptr<ReceiverPipeline> ReceiverPipeline::start(ReceiverPipelineOptions options) {
  if (options.capacity == 0) return nullptr;
  std::unique_ptr<ReceiverPipeline> p;
  try {
    p.reset(new ReceiverPipeline(std::move(options)));
    p->thread_ = std::thread(&ReceiverPipeline::run, p.get());
  } catch (const std::system_error &e) {
    log_message(LOG_LEVEL_WARNING, "Error creating Threads: %s; files are put in place in line",
                e.code().message().c_str());
    return nullptr;
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_WARNING, "Could not allocate the write thread; files are put in place in line");
    return nullptr;
  }
  return p;
}

ReceiverPipeline::~ReceiverPipeline() {
  queue_.set_done();
  if (thread_.joinable()) thread_.join();
}

void ReceiverPipeline::finished(bool ok) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    if (!ok) ++failed_;
  }
  settled_.notify_all();
}

void ReceiverPipeline::hand_over(std::unique_ptr<Placement> p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handed_;
  }
  // Refused only once stopped, which nothing does while a file is handed
  // over; the file is then dropped, and counted as not placed.
  if (!queue_.enqueue_blocking(std::move(p))) {
    log_message(LOG_LEVEL_ERROR, "A received file was dropped before it was put in place");
    finished(false);
  }
}

std::size_t ReceiverPipeline::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return finished_ == handed_; });
  return std::exchange(failed_, 0);
}

void ReceiverPipeline::run() {
  while (std::optional<std::unique_ptr<Placement>> next = queue_.dequeue_blocking()) {
    std::unique_ptr<Placement> p = std::move(*next);
    bool ok = false;
    // A placement that throws has failed; it must not end the process
    // with the files behind it, nor leave settle waiting for it.
    try {
      if (options_.before_place) options_.before_place(*p);
      ok = p->place();
    } catch (const std::exception &e) {
      log_message(LOG_LEVEL_ERROR, "Could not put %s in place: %s", shown(p->path()).c_str(), e.what());
    } catch (...) {
      log_message(LOG_LEVEL_ERROR, "Could not put %s in place", shown(p->path()).c_str());
    }
    // Destroyed before it counts as finished, so that a settled pipeline
    // holds no descriptor and no temporary of it.
    p.reset();
    finished(ok);
  }
}

}  // namespace tarnwell
