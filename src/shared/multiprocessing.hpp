// The contexts of the threaded pipelines: the receiver's write thread, and
// beside it the sender's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "queue.hpp"

namespace tarnwell {

// ---- receiver ---------------------------------------------------------------

// Received files that may wait to be put in place. A waiting file holds no
// payload in memory (its bytes are in its temporary already), only its
// name, its metadata and two descriptors.
inline constexpr std::size_t RECEIVE_QUEUE_CAPACITY = 100;

// One completely received file, handed to the write thread to be put in
// place.
class Placement {
 public:
  virtual ~Placement() = default;
  // Puts the file under its name; true when it is there. A failure is
  // logged here. Called at most once, on the write thread.
  virtual bool place() = 0;
  // The path as received.
  virtual const std::string &path() const = 0;
};

struct ReceiverPipelineOptions {
  std::size_t capacity = RECEIVE_QUEUE_CAPACITY;  // at least 1
  // Called on the write thread before each placement; for tests.
  std::function<void(const Placement &)> before_place;
};

// The write thread of a threaded receiver: it puts handed-over files in
// place one at a time, in the order they were handed over, while the
// connection's thread receives the next ones. One thread hands over and
// settles.
class ReceiverPipeline {
 public:
  // Starts the write thread. Null, with a warning, when it cannot be
  // started: the caller then puts files in place itself.
  static std::unique_ptr<ReceiverPipeline> start(ReceiverPipelineOptions options = {});
  // Places what still waits (each waiting file was received whole), then
  // joins the write thread.
  ~ReceiverPipeline();
  ReceiverPipeline(const ReceiverPipeline &) = delete;
  ReceiverPipeline &operator=(const ReceiverPipeline &) = delete;

  // Queues p behind every file handed over before; blocks while capacity
  // files wait.
  void hand_over(std::unique_ptr<Placement> p);
  // Blocks until every file handed over has been placed or has failed, and
  // destroyed; how many failed since the last settle.
  std::size_t settle();

 private:
  explicit ReceiverPipeline(ReceiverPipelineOptions options);
  void run();
  void finished(bool ok);

  ReceiverPipelineOptions options_;
  Queue<std::unique_ptr<Placement>> queue_;
  std::mutex mutex_;  // guards the three counts
  std::condition_variable settled_;
  std::size_t handed_ = 0;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  std::thread thread_;
};

}  // namespace tarnwell
