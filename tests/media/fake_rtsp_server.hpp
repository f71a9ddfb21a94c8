// A scripted RTSP server on 127.0.0.1 for client tests: each accepted
// connection runs the test's script on a thread of its own with blocking
// reads and writes, so that a test can answer, stall, or send garbage.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "media/rtsp/message.hpp"

namespace vistrel::testing {

// Wraps one connected socket for a script. Bytes received past the current message stay in buf_
// for the next Read. The object never closes fd_; FakeRtspServer does that once the scripts have
// ended.
class FakeRtspConn {
 public:
  explicit FakeRtspConn(int fd) : fd_(fd) {}

  // The next request, or nothing on end of stream, error or time-out.
  std::optional<media::rtsp::Message> Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The deadline is fixed once, so a client that trickles bytes cannot stretch the limit with
    // each partial read.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Skip interleaved frames the client might send.
      while (!buf_.empty() && buf_[0] == '$' && buf_.size() >= 4) {
        // The length sits in bytes 2 and 3 of the four-byte header, so a frame with 10 bytes of
        // data takes 14 off the buffer.
        size_t len = core::ReadBE16(reinterpret_cast<const uint8_t*>(buf_.data()) + 2);
        if (buf_.size() < 4 + len) break;
        buf_.erase(0, 4 + len);
      }
      media::rtsp::Message m;
      auto r = media::rtsp::ParseMessage(buf_, m);
      if (!r) return std::nullopt;
      // An error from the parser ended the call above; an empty result means the message is
      // incomplete and more bytes are needed; a number is how many bytes the message took.
      if (*r) {
        buf_.erase(0, **r);
        return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!fill(left)) return std::nullopt;
    }
  }

  // True when the client closed the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char tmp[4096];
      // Bytes that arrive while waiting are thrown away and never reach buf_, so a later Read will
      // not see them. A reset counts as closed, just like an orderly end of stream.
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

  void Send(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  // Each line in headers must bring its own CRLF, because the blank line that ends the head is
  // added right after them. Content-Length appears only with a non-empty body.
  void Reply(const media::rtsp::Message& req, int status, const std::string& reason, const std::string& headers = "",
             const std::string& body = "") {
    std::string cseq = req.Get("CSeq") ? *req.Get("CSeq") : "0";
    std::string s = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\nCSeq: " + cseq + "\r\n" + headers;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Send(s + "\r\n" + body);
  }

  // The length field has 16 bits, so data may hold at most 65535 bytes. 300 bytes are written as
  // 0x01 0x2C.
  void Frame(uint8_t channel, const std::vector<uint8_t>& data) {
    std::string s = {'$', char(channel), char(data.size() >> 8), char(data.size() & 0xFF)};
    s.append(data.begin(), data.end());
    Send(s);
  }

  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return true;  // the caller checks the deadline
    char tmp[8192];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

class FakeRtspServer {
 public:
  using Script = std::function<void(FakeRtspConn&)>;

  explicit FakeRtspServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for URL.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the members its thread uses have all been constructed.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        Serve(c);
      }
    });
  }

  // Shutting the listener down wakes the blocked accept4, and joining the acceptor means it can
  // add no more connections. Shutting the connections down then ends scripts that are blocked
  // reading.
  ~FakeRtspServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
    // Closed only after the workers are joined, so no script can touch a descriptor number that
    // has been reused.
    for (int c : conns_) ::close(c);
  }

  // Runs the script on a connected socket the test made itself.
  void Serve(int fd) {
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
    // All connections call the same script_ object, possibly at once, so state that a script
    // captures must be synchronised.
    workers_.emplace_back([this, fd] {
      FakeRtspConn conn(fd);
      script_(conn);
      ::shutdown(fd, SHUT_WR);
    });
  }

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  std::string URL(const std::string& path = "/cam") const { return "rtsp://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace vistrel::testing
