// One side of a relayed connection: an accepted client (plain or TLS) or
// the connection to the camera. Every operation runs on the connection's
// strand; Close may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace vistrel::relay {

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TLSStream = boost::asio::ssl::stream<Socket>;
  using executor_type = boost::asio::any_io_executor;

  // The socket's executor must be a strand: it is the connection's strand.
  explicit ClientConn(Socket s);
  // A server-side TLS connection; the handshake is the owner's to run.
  ClientConn(Socket s, boost::asio::ssl::context& tls);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  executor_type get_executor() { return ex_; }
  bool IsTLS() const { return tls_.has_value(); }
  // The peer as "ip:port" ("[ip6]:port"), taken when the connection was made.
  const std::string& RemoteAddr() const { return remote_; }
  Socket& LowestLayer() { return tls_ ? tls_->next_layer() : sock_; }
  TLSStream* TLS() { return tls_ ? &*tls_ : nullptr; }

  // Closes the socket on the strand; safe from any thread, idempotent.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // AsyncReadStream / AsyncWriteStream over the plain or TLS stream, to be
  // started on the strand.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            sock_.async_read_some(b, std::move(handler));
          }
        },
        token, b);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            sock_.async_write_some(b, std::move(handler));
          }
        },
        token, b);
  }

  // Closes at once; only on the strand.
  void CloseNow();

 private:
  void setRemote();

  executor_type ex_;
  Socket sock_;  // unused (moved into tls_) for TLS connections
  std::optional<TLSStream> tls_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace vistrel::relay
