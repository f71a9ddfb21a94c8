// A blocking HTTP/1.1 client over a raw socket, for tests that need to send
// exactly the bytes they choose and see exactly what comes back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "support/loopback_server.hpp"

namespace vistrel::testing {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFold(k, name)) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFold(k, name)) return true;
    }
    return false;
  }
};

class RawConn {
 public:
  explicit RawConn(int port) : fd_(DialLoopback(port)) {}
  // Takes ownership of a descriptor that is already connected. The bool carries no value; it keeps
  // this overload apart from the one that takes a port.
  explicit RawConn(int fd, bool) : fd_(fd) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole test process. A short send goes round the loop with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads what arrives within the time; false on end of stream or error
  // with nothing read.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout also returns false but leaves eof_ unset, so a later WaitClosed can still tell
    // silence from a closed stream.
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, size_t(n));
    return true;
  }

  // True when the server closed the connection (end of stream or reset)
  // within the time, after any bytes still buffered.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, so a peer that keeps sending cannot stretch it. Bytes
    // that arrive on the way are kept in in_, where a later Read finds them.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        eof_ = true;
      else
        in_.append(buf, size_t(n));
    }
    return true;
  }

  // Reads one response; for HEAD answers pass head = true (no body).
  std::optional<RawResponse> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The timeout spans the whole response, not a single receive: with 5 s given and 2 s spent on
    // the headers, the body has 3 s left.
    auto end = std::chrono::steady_clock::now() + timeout;
    auto fill = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return left.count() > 0 && Fill(left);
    };
    size_t hdrEnd;
    // Looks in the buffer before the socket, because the previous receive may have brought in the
    // start of this response too.
    while ((hdrEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_ = in_.substr(0, hdrEnd);
    in_.erase(0, hdrEnd + 4);
    size_t lineEnd = head_.find("\r\n");
    r.statusLine = head_.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters, with the status code at offsets 9 to 11; anything shorter
    // has no full code to parse.
    if (r.statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // head_ was cut before the blank line, so its last line has no CRLF. With no headers at all
    // lineEnd is npos and the loop is skipped.
    size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    // These statuses carry no body whatever their headers say. A 1xx is returned as a response of
    // its own, and the final answer takes another Read.
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.Header("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t le;
        while ((le = in_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t n = std::stoul(in_.substr(0, le), nullptr, 16);
        // Size line, its CRLF, the data and the closing CRLF must all be in. For "5\r\nhello\r\n",
        // le is 1 and n is 5, so 10 bytes are needed; the last chunk "0\r\n\r\n" needs 5.
        while (in_.size() < le + 2 + n + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += in_.substr(le + 2, n);
        in_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
      return r;
    }
    if (r.Has("Content-Length")) {
      size_t n = std::stoul(r.Header("Content-Length"));
      while (in_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = in_.substr(0, n);
      in_.erase(0, n);
      return r;
    }
    // With no length given, the body is whatever arrives until the stream ends or the deadline
    // passes.
    while (fill()) {
    }
    r.body = std::move(in_);
    in_.clear();
    return r;
  }

  // Bytes received but not yet taken by Read, as a mutable reference into the connection.
  std::string& Buffered() { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline std::optional<RawResponse> RoundTrip(int port, const std::string& request, bool head = false) {
  RawConn c(port);
  if (!c.Ok() || !c.Send(request)) return std::nullopt;
  return c.Read(head);
}

// extra must be whole header lines, each with its own CRLF, such as "User-Agent: probe/1\r\n",
// since the final CRLF added here closes the header block.
inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace vistrel::testing
