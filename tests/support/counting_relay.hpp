// Loopback stand-ins for end-to-end tests: a relay that sits between a
// client and a server and counts the bytes it forwards each way (so tests
// prove what went on the wire), and a scripted peer that takes the place of
// a server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::test {

class CountingRelay {
 public:
  // Forwards every connection accepted on its own free port to
  // 127.0.0.1:target_port.
  explicit CountingRelay(int target_port);
  ~CountingRelay();  // stops the relay and closes every connection
  CountingRelay(const CountingRelay &) = delete;
  CountingRelay &operator=(const CountingRelay &) = delete;

  bool start();  // true once the relay is listening
  int port() const { return port_; }

  // Totals over all connections since start() or the last reset(). Bytes are
  // counted when read, so once the client has seen the server's last answer
  // everything it sent has been counted.
  std::uint64_t client_to_server() const { return up_.load(); }
  std::uint64_t server_to_client() const { return down_.load(); }
  void reset();
  // Turns since start() or reset(): times the server began to send after
  // the client had sent, the round trips a run waited for.
  std::uint64_t turns() const { return turns_.load(); }
  // Holds each turn's first bytes from the server back ms milliseconds, as
  // a server slow to answer (or a long link) would.
  void delay_answers(int ms) { delay_ms_ = ms; }
  // Keeps the first max bytes the clients send from now on, so a test can
  // look for what must not cross the wire in the clear.
  void keep_client_bytes(std::size_t max);
  std::string client_bytes() const;

 private:
  void run();
  void keep(const char *p, std::size_t n);
  void heard(bool from_client);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> turns_{0};
  std::atomic<int> delay_ms_{0};
  bool client_spoke_ = false;  // the relay thread's own
  mutable std::mutex kept_mutex_;
  std::string kept_;
  std::size_t keep_max_ = 0;
  std::thread thread_;
};

// Accepts one connection on a free loopback port and runs script(fd) on it
// in a thread of its own; the connection is closed when the script returns.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script);
  ~ScriptedPeer();  // join()
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  bool start();  // true once listening
  int port() const { return port_; }
  // Call once the client has finished: serves a connection still waiting,
  // then waits for the script; returns at once when nobody connected.
  void join();

 private:
  std::function<void(int fd)> script_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tarnwell::test
