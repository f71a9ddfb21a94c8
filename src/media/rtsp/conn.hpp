// The byte stream an RTSP client talks over, and how it is made. A dial
// function chooses where the bytes really go: a TCP connection to the
// camera (DialTCP), one end of an in-process pair handed to a local server,
// or anything else that moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vistrel::media::rtsp {

namespace asio = boost::asio;

// Shaped as an Asio AsyncStream, so that asio::async_read, async_write and
// ssl::stream<Conn&> work on it. Operations and Close run on the
// connection's executor; one read and one write may be pending at a time.
class Conn {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Conn;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~Conn() = default;
  virtual executor_type get_executor() = 0;
  // Ends the stream at once: pending and later operations fail.
  virtual void Close() = 0;

  lowest_layer_type& lowest_layer() { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, Handler(std::move(handler))); }, token,
        firstBuffer<asio::mutable_buffer>(bufs));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { writeSome(b, Handler(std::move(handler))); }, token,
        firstBuffer<asio::const_buffer>(bufs));
  }

 protected:
  virtual void readSome(asio::mutable_buffer b, Handler h) = 0;
  virtual void writeSome(asio::const_buffer b, Handler h) = 0;

 private:
  template <class B, class Seq>
  static B firstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// A Conn over any Asio socket-like stream (tcp::socket,
// local::stream_protocol::socket, ...).
template <class Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  Stream& Socket() { return s_; }

 protected:
  void readSome(asio::mutable_buffer b, Handler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, Handler h) override { s_.async_write_some(b, std::move(h)); }

 private:
  Stream s_;
};

using TcpConn = StreamConn<asio::ip::tcp::socket>;

// Makes the stream to host:port on the calling coroutine's executor. It
// must give up promptly when ctx ends (the client ends ctx at its time
// limit) and then return ctx's error.
using DialFunc =
    std::function<asio::awaitable<core::Result<ConnPtr>>(core::ContextPtr ctx, std::string host, uint16_t port)>;

// TCP: the host is resolved and each address tried in turn. Errors read
// "rtsp: dial <host:port>: <reason>".
asio::awaitable<core::Result<ConnPtr>> DialTCP(core::ContextPtr ctx, std::string host, uint16_t port);

}  // namespace vistrel::media::rtsp
