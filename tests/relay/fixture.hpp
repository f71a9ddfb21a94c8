// Loopback fakes for the registry's tests: a camera that echoes or swallows
// what it gets, blocking clients, and a logger that keeps its lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/tasks.hpp"
#include "relay/manager.hpp"

namespace vistrel::relay::testing {

using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture();
  core::LoggerPtr Logger() const { return log_; }
  // Lines whose msg is exactly this message.
  std::vector<std::string> Lines(std::string_view msg) const;
  int Count(std::string_view msg) const { return int(Lines(msg).size()); }
  bool WaitFor(std::string_view msg, int n = 1, std::chrono::milliseconds limit = 5s) const;

 private:
  core::LoggerPtr log_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a sink camera got on one connection before its end.
struct Received {
  uint64_t bytes = 0;
  uint64_t hash = 0;
};

uint64_t Fnv(std::string_view data, uint64_t h = 1469598103934665603ull);

// A camera's RTSP port stand-in: a thread per connection, blocking sockets.
// Hangup closes each connection as soon as it is accepted.
class FakeCamera {
 public:
  enum Mode { Echo, Sink, Hangup };
  explicit FakeCamera(Mode mode, std::string host = "127.0.0.1");
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Sink mode: ended connections in the order they ended.
  std::vector<Received> Finished() const;
  bool WaitFinished(size_t n, std::chrono::milliseconds limit = 10s) const;

 private:
  void acceptLoop();
  void serve(int fd);

  Mode mode_;
  std::string host_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<Received> finished_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Blocking client helpers. Sockets carry 10 s send and receive limits so a
// broken relay fails a test instead of hanging it.
int Dial(const std::string& host, int port);
void SendAll(int fd, std::string_view data);
// Up to n bytes; fewer when the peer closed or the limit passed.
std::string RecvN(int fd, size_t n);
// True when the peer closed (end of stream or reset) within the limit;
// whatever data arrives before is discarded.
bool PeerClosed(int fd, std::chrono::milliseconds limit = 5s);
// Sends text and expects it back.
bool EchoOnce(int fd, std::string_view text);
void CloseFd(int& fd);
// Deterministic filler of the given size.
std::string Pattern(size_t n, uint64_t seed);
int CountOpenFds();

// A registry on two I/O threads with captured logs; binds 127.0.0.1 unless
// the options say otherwise.
struct Harness {
  core::IoThreads io{2};
  LogCapture logs;
  std::unique_ptr<Manager> m;

  Manager& Start(Options o = {});
  ~Harness();
};

}  // namespace vistrel::relay::testing
