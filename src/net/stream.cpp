/*
 * Puts TCP, Unix-domain and TLS sockets, and a stream with bytes already read ahead, behind the
 * Stream interface. Operations pass the caller's handler on to the socket underneath; where the
 * result is known at once, the handler is posted, so it never runs inside the call that started
 * it. The Make functions wrap each stream in an owning AnyStream, and CloserOf gives other threads
 * a way to close it. The classes take no locks, so calls on one stream must be serialised by its
 * executor.
 */
#include "net/stream.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/netaddr.hpp"

namespace vistrel::net {

namespace {

using tcp = asio::ip::tcp;

// Completes a handler as if an operation had run: never inline, always on
// the handler's own executor.
void completeLater(const asio::any_io_executor& fallback, DoneHandler h, ErrorCode ec) {
  asio::post(fallback, asio::append(std::move(h), ec));
}

std::string remoteOf(const tcp::socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  // The peer may already be gone, in which case the socket has no remote endpoint.
  if (ec) return "unknown";
  return core::EndpointText(ep);
}

class TCPStream final : public Stream {
 public:
  // The address is read now because a closed socket can no longer tell it. s_ is declared first,
  // so remoteOf sees the socket after its move.
  explicit TCPStream(tcp::socket s) : s_(std::move(s)), remote_(remoteOf(s_)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) override { s_.async_write_some(bufs, std::move(h)); }
  void AsyncShutdownSend(DoneHandler h) override {
    ErrorCode ec;
    // The half-close itself happens at once; only its result reaches the handler later.
    s_.shutdown(tcp::socket::shutdown_send, ec);
    completeLater(s_.get_executor(), std::move(h), ec);
  }
  void Close() override {
    ErrorCode ec;
    s_.close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }
  // Lets AnyStream use the socket directly, while a wrapper such as PrefixedStream still calls the
  // virtual methods, so both ways must behave alike. The pointer stays valid when the AnyStream
  // moves, as the stream lives on the heap.
  tcp::socket* TCPSocket() override { return &s_; }

 private:
  tcp::socket s_;
  std::string remote_;
};

class UnixStream final : public Stream {
 public:
  // The caller supplies the name, since a Unix-domain peer usually has no address of its own.
  UnixStream(asio::local::stream_protocol::socket s, std::string remote)
      : s_(std::move(s)), remote_(std::move(remote)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) override { s_.async_write_some(bufs, std::move(h)); }
  void AsyncShutdownSend(DoneHandler h) override {
    ErrorCode ec;
    s_.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
    completeLater(s_.get_executor(), std::move(h), ec);
  }
  void Close() override {
    ErrorCode ec;
    s_.close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }

 private:
  asio::local::stream_protocol::socket s_;
  std::string remote_;
};

class TLSServerStream final : public Stream {
 public:
  // Relies on the declaration order: remote_ is read before s is moved away, and tls_ is set
  // before s_ and destroyed after it.
  TLSServerStream(tcp::socket s, const TLSContext& tls) : remote_(remoteOf(s)), tls_(tls), s_(std::move(s), *tls) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  void AsyncHandshake(DoneHandler h) override { s_.async_handshake(asio::ssl::stream_base::server, std::move(h)); }
  void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) override {
    // TLS writes one buffer per record; small pieces go out together.
    if (bufs.Count() > 1 && bufs.Bytes() <= kCoalesce) {
      // A 200-byte header and a 1000-byte body leave as one record of 1200 bytes. The copy sits in
      // a member because it must last until the write completes, and one write at a time means
      // nobody overwrites it meanwhile.
      scratch_.clear();
      for (const auto& b : bufs) scratch_.append(static_cast<const char*>(b.data()), b.size());
      s_.async_write_some(asio::buffer(scratch_), std::move(h));
      return;
    }
    s_.async_write_some(bufs, std::move(h));
  }
  void AsyncShutdownSend(DoneHandler h) override {
    // Send close_notify without waiting for the peer's: act as if it came.
    SSL_set_shutdown(s_.native_handle(), SSL_get_shutdown(s_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    // Every step of the shutdown runs where the caller's handler runs (the
    // connection's strand), like the stream's other operations.
    auto ex = asio::get_associated_executor(h, s_.get_executor());
    // ex was taken before h moves into the lambda, which has no executor of its own. The TLS
    // result is dropped and the TCP half-close done regardless, so the peer sees the end even if
    // close_notify failed. The stream must live until this has run.
    s_.async_shutdown(asio::bind_executor(ex, [this, h = std::move(h)](ErrorCode) mutable {
      ErrorCode ec;
      s_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
      std::move(h)(ec);
    }));
  }
  void Close() override {
    ErrorCode ec;
    // Closes the socket under the TLS layer without a close_notify; an orderly end goes through
    // AsyncShutdownSend first.
    s_.lowest_layer().close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }
  bool IsTLS() const override { return true; }
  std::string ServerName() const override {
    // native_handle is not const, though the name is only read here.
    auto& s = const_cast<asio::ssl::stream<tcp::socket>&>(s_);
    const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

 private:
  // 16 KiB, the most plaintext one TLS record can hold, so a joined write still fits in a single
  // record.
  static constexpr size_t kCoalesce = 16 << 10;
  std::string remote_;
  TLSContext tls_;  // kept alive as long as the stream
  asio::ssl::stream<tcp::socket> s_;
  std::string scratch_;
};

// TCPSocket keeps its default of null even over a plain TCP stream: with the inner socket exposed,
// AnyStream would read past the bytes held here.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(AnyStream inner, std::string already) : inner_(std::move(inner)), already_(std::move(already)) {}
  asio::any_io_executor Executor() override { return inner_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) override {
    if (pos_ >= already_.size()) {
      inner_.Get().AsyncReadSome(buf, std::move(h));
      return;
    }
    // With 10 bytes held and a 4-byte buffer, reads return 4, 4 and 2 bytes, and the next one goes
    // to the inner stream. A read never mixes both sources, so held bytes arrive without waiting
    // for the peer.
    size_t n = std::min(buf.size(), already_.size() - pos_);
    std::memcpy(buf.data(), already_.data() + pos_, n);
    pos_ += n;
    if (pos_ == already_.size()) {
      // Assigning a new string releases the memory, which clear() would keep for the life of the
      // connection. Both values are then 0, so the test above sends later reads to the inner
      // stream.
      already_ = std::string();
      pos_ = 0;
    }
    asio::post(Executor(), asio::append(std::move(h), ErrorCode(), n));
  }
  void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) override { inner_.Get().AsyncWriteSome(bufs, std::move(h)); }
  void AsyncHandshake(DoneHandler h) override { inner_.Get().AsyncHandshake(std::move(h)); }
  void AsyncShutdownSend(DoneHandler h) override { inner_.Get().AsyncShutdownSend(std::move(h)); }
  void Close() override { inner_.Get().Close(); }
  std::string RemoteAddress() const override { return inner_.Get().RemoteAddress(); }
  bool IsTLS() const override { return inner_.Get().IsTLS(); }
  std::string ServerName() const override { return inner_.Get().ServerName(); }

 private:
  AnyStream inner_;
  std::string already_;
  size_t pos_ = 0;
};

}  // namespace

std::function<void()> CloserOf(const AnyStream& s) {
  // Weak, so that keeping a closer around does not keep the stream open.
  std::weak_ptr<Stream> weak = s.s_;
  return [weak] {
    auto strong = weak.lock();
    if (!strong) return;
    auto ex = strong->Executor();
    // Close must not run on the calling thread, which may race with the stream's own operations;
    // the captured reference keeps the stream alive until then.
    asio::post(ex, [strong] { strong->Close(); });
  };
}

AnyStream MakePrefixedStream(AnyStream inner, std::string already) {
  // Returning the inner stream unwrapped also keeps AnyStream's direct path to a TCP socket.
  if (already.empty()) return inner;
  return AnyStream(std::make_unique<PrefixedStream>(std::move(inner), std::move(already)));
}

size_t ConstBuffers::Bytes() const {
  size_t n = 0;
  for (size_t i = 0; i < n_; ++i) n += bufs_[i].size();
  return n;
}

void Stream::AsyncHandshake(DoneHandler h) {
  // A stream without a handshake reports success, so callers can ask for one without checking the
  // kind of stream.
  completeLater(Executor(), std::move(h), {});
}

void Stream::AsyncShutdownSend(DoneHandler h) {
  // For streams with no way to end only the sending side: nothing is sent, and the handler still
  // gets its success.
  completeLater(Executor(), std::move(h), {});
}

AnyStream MakeTCPStream(tcp::socket socket) {
  return AnyStream(std::make_unique<TCPStream>(std::move(socket)));
}

AnyStream MakeUnixStream(asio::local::stream_protocol::socket socket, std::string remoteName) {
  return AnyStream(std::make_unique<UnixStream>(std::move(socket), std::move(remoteName)));
}

AnyStream MakeTLSServerStream(tcp::socket socket, const TLSContext& tls) {
  // tls must not be null: the constructor dereferences it to set up the TLS stream.
  return AnyStream(std::make_unique<TLSServerStream>(std::move(socket), tls));
}

}  // namespace vistrel::net
