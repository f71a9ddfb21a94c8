// A byte stream behind one interface, so that the HTTP layer serves a plain
// socket, a TLS stream or a stream carried inside another protocol (the
// tunnel) with the same code.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "net/tls.hpp"

namespace vistrel::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A handful of buffers held by value: what one gathered write sends.
class ConstBuffers {
 public:
  static constexpr size_t kMax = 16;
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;

  // Keeps the first kMax non-empty buffers of the sequence.
  template <class Seq>
  static ConstBuffers From(const Seq& seq) {
    ConstBuffers out;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && out.n_ < kMax; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) out.bufs_[out.n_++] = b;
    }
    return out;
  }
  const asio::const_buffer* begin() const { return bufs_.data(); }
  const asio::const_buffer* end() const { return bufs_.data() + n_; }
  size_t Count() const { return n_; }
  size_t Bytes() const;

 private:
  std::array<asio::const_buffer, kMax> bufs_{};
  size_t n_ = 0;
};

using ReadHandler = asio::any_completion_handler<void(ErrorCode, size_t)>;
using WriteHandler = asio::any_completion_handler<void(ErrorCode, size_t)>;
using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

// What an implementation provides. The HTTP layer starts at most one read
// and one write at a time, always from one strand, and never after Close.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor Executor() = 0;

  // Reads at least one byte unless it fails; end of stream is asio::error::eof.
  virtual void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) = 0;
  virtual void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) = 0;

  // Runs before the first read: the TLS handshake; nothing for plain streams.
  virtual void AsyncHandshake(DoneHandler h);
  // Ends the sending side in order (TLS close_notify, then a TCP half-close)
  // so that the peer reads everything before the end. Reading stays possible.
  virtual void AsyncShutdownSend(DoneHandler h);
  // Ends the stream at once: operations in progress complete with an error.
  // Safe to call more than once.
  virtual void Close() = 0;

  // The peer's address as "ip:port" ("[ip6]:port"), or whatever names it.
  virtual std::string RemoteAddress() const = 0;
  virtual bool IsTLS() const { return false; }
  // The server name the TLS client asked for (SNI); empty without TLS.
  virtual std::string ServerName() const { return {}; }
  // The socket itself when reading and writing it directly does exactly
  // what the stream's operations do (a plain TCP stream); null otherwise.
  // AnyStream then skips the type-erased hand-over of every operation.
  virtual asio::ip::tcp::socket* TCPSocket() { return nullptr; }
};

// An owning handle with the member functions that Asio's and Beast's
// algorithms expect of an asynchronous stream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  // So that Asio's TLS stream can run over it.
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Stream> s) : s_(std::move(s)), tcp_(s_ ? s_->TCPSocket() : nullptr) {}
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;

  executor_type get_executor() { return s_->Executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  Stream& Get() { return *s_; }
  const Stream& Get() const { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // Closes the stream from any thread, later (see CloserOf).
  friend std::function<void()> CloserOf(const AnyStream& s);

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    if (tcp_ != nullptr) return tcp_->async_read_some(bufs, std::forward<Token>(token));
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, Stream* s, asio::mutable_buffer b) { s->AsyncReadSome(b, std::move(handler)); }, token,
        s_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    if (tcp_ != nullptr) return tcp_->async_write_some(bufs, std::forward<Token>(token));
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, Stream* s, ConstBuffers b) { s->AsyncWriteSome(b, std::move(handler)); }, token, s_.get(),
        ConstBuffers::From(bufs));
  }

 private:
  // Shared only with closers (CloserOf), which keep a stream alive until
  // their posted Close has run; the handle itself is the one owner.
  std::shared_ptr<Stream> s_;
  asio::ip::tcp::socket* tcp_ = nullptr;  // s_'s own, when it has one
};

// A function that closes the stream from any thread: it posts Close to the
// stream's executor, which must therefore serialise the stream's work (a
// strand, or a loop run by one thread). Once the stream is gone it does
// nothing; a Close already posted keeps the stream alive until it has run.
std::function<void()> CloserOf(const AnyStream& s);

// A stream whose first reads return `already` (bytes read ahead, e.g. by a
// peek at the first bytes), then the inner stream's. Everything else is the
// inner stream's. With nothing read ahead, the inner stream itself.
AnyStream MakePrefixedStream(AnyStream inner, std::string already);

// Streams over sockets. The remote address is read from the socket.
AnyStream MakeTCPStream(asio::ip::tcp::socket socket);
AnyStream MakeUnixStream(asio::local::stream_protocol::socket socket, std::string remoteName = "unix");

// A server-side TLS stream over a TCP socket; the handshake happens when the
// HTTP layer asks for it (AsyncHandshake), under its header time limit.
AnyStream MakeTLSServerStream(asio::ip::tcp::socket socket, const TLSContext& tls);

}  // namespace vistrel::net
