// The far ends of a splice in tests: blocking sockets (optionally TLS
// clients) driven from the test's thread, with time limits on every wait.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/tls.hpp"

namespace vistrel::testing {

class Peer {
 public:
  // How the last read ended.
  enum class End { None, Clean, Error, Timeout };

  explicit Peer(boost::asio::ip::tcp::socket s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    fd_ = s.release();
    timeval tv{};
    tv.tv_sec = long(limit.count() / 1000);
    tv.tv_usec = long(limit.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // A TLS client from here on; false when the handshake fails.
  bool StartTLS(const net::TLSContext& client) {
    ssl_ = SSL_new(client->native_handle());
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), int(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  // Up to `max` bytes, until the stream ends or fails; End() says how.
  std::string Read(size_t max = SIZE_MAX) {
    std::string out;
    char buf[16384];
    end_ = End::None;
    while (out.size() < max) {
      size_t want = std::min(sizeof buf, max - out.size());
      long n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, buf, int(want));
        if (n <= 0) {
          int err = SSL_get_error(ssl_, int(n));
          end_ = err == SSL_ERROR_ZERO_RETURN ? End::Clean : timedOut() ? End::Timeout : End::Error;
          ERR_clear_error();
          break;
        }
      } else {
        n = ::recv(fd_, buf, want, 0);
        if (n == 0) {
          end_ = End::Clean;
          break;
        }
        if (n < 0) {
          end_ = timedOut() ? End::Timeout : End::Error;
          break;
        }
      }
      out.append(buf, size_t(n));
    }
    return out;
  }
  End LastEnd() const { return end_; }
  // The stream ended (cleanly or not) rather than timing out.
  bool Ended() {
    Read();
    return end_ == End::Clean || end_ == End::Error;
  }

  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  End end_ = End::None;
};

}  // namespace vistrel::testing
