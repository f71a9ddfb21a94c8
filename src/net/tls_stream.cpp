/*
 * Runs TLS sessions over any AnyStream, and builds the client settings for them. One stream class
 * serves both roles: a stream with a certificate chooser is a server, one without is a client.
 * Server streams share one base context that holds no certificate. During the handshake OpenSSL
 * calls back with the client's server name, the callback finds the stream through a slot in the
 * SSL object, and the stream's chooser supplies the settings that hold the certificate. Handshake
 * and shutdown handlers keep their own executor across the steps of the layers beneath.
 */
#include "net/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <exception>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace vistrel::net {

namespace {

namespace ssl = asio::ssl;

class TLSOverStream;

// Where the certificate callback finds its stream.
int streamIndex() {
  // The static makes the slot be reserved once per process, even when several threads create their
  // first stream together.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

class TLSOverStream final : public Stream {
 public:
  // Server side when `choose` is set.
  TLSOverStream(AnyStream inner, const TLSContext& ctx, CertificateChooser choose)
      : ctx_(ctx), choose_(std::move(choose)), s_(std::move(inner), *ctx_) {
    // The SSL object keeps a raw pointer to this stream, so the stream must stay at one address;
    // both factories create it on the heap.
    SSL_set_ex_data(s_.native_handle(), streamIndex(), this);
    // Over TLS, a full record of ours would need a second, tiny record
    // beneath; a little less fits in one.
    if (s_.next_layer().Get().IsTLS()) SSL_set_max_send_fragment(s_.native_handle(), kFragmentOverTLS);
  }

  asio::any_io_executor Executor() override { return s_.next_layer().get_executor(); }
  // The layers beneath first (a no-op for those that are ready), then this
  // one; again a no-op once done.
  void AsyncHandshake(DoneHandler h) override {
    if (SSL_is_init_finished(s_.native_handle())) {
      // Posted rather than called, so that the handler does not run inside AsyncHandshake itself.
      asio::post(Executor(), asio::append(std::move(h), ErrorCode()));
      return;
    }
    // The lambda would hide the executor tied to the handler, so it is bound again explicitly.
    auto ex = asio::get_associated_executor(h, Executor());
    s_.next_layer().Get().AsyncHandshake(asio::bind_executor(ex, [this, h = std::move(h)](ErrorCode ec) mutable {
      if (ec) {
        std::move(h)(ec);
        return;
      }
      // The inner handshake has to be over by now, since this one sends its first bytes through
      // that stream.
      s_.async_handshake(choose_ ? ssl::stream_base::server : ssl::stream_base::client, std::move(h));
    }));
  }
  void AsyncReadSome(asio::mutable_buffer buf, ReadHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void AsyncWriteSome(ConstBuffers bufs, WriteHandler h) override {
    // TLS writes one buffer per record; small pieces go out together.
    if (bufs.Count() > 1 && bufs.Bytes() <= kCoalesce) {
      // The buffer is a member because the write still reads it after this method returns. The
      // next write overwrites it, so a caller must wait for one write to finish before starting
      // another.
      scratch_.clear();
      for (const auto& b : bufs) scratch_.append(static_cast<const char*>(b.data()), b.size());
      s_.async_write_some(asio::buffer(scratch_), std::move(h));
      return;
    }
    s_.async_write_some(bufs, std::move(h));
  }
  // With the peer's close_notify marked as received, the shutdown completes once ours is written.
  // Its error is ignored, so the stream beneath is shut down even when close_notify could not be
  // sent.
  void AsyncShutdownSend(DoneHandler h) override {
    // Send close_notify without waiting for the peer's.
    SSL_set_shutdown(s_.native_handle(), SSL_get_shutdown(s_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    auto ex = asio::get_associated_executor(h, Executor());
    s_.async_shutdown(asio::bind_executor(
        ex, [this, h = std::move(h)](ErrorCode) mutable { s_.next_layer().Get().AsyncShutdownSend(std::move(h)); }));
  }
  void Close() override { s_.next_layer().Get().Close(); }
  std::string RemoteAddress() const override { return s_.next_layer().Get().RemoteAddress(); }
  bool IsTLS() const override { return true; }
  std::string ServerName() const override {
    const char* name = SSL_get_servername(const_cast<SSL*>(ssl()), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

  SSL* NativeHandle() { return s_.native_handle(); }

  // During the handshake: the chosen settings replace the base ones.
  int Choose(SSL* ssl, int* alert) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // An exception must not unwind through OpenSSL's C code, so a throw becomes a null choice and
    // then a fatal alert.
    try {
      chosen_ = choose_(name != nullptr ? name : "");
    } catch (const std::exception&) {
      chosen_ = nullptr;
    }
    if (!chosen_) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // This swaps the certificate and key. The protocol minimum and the options were copied from
    // the base context when the SSL object was made, and they stay.
    SSL_set_SSL_CTX(ssl, chosen_->native_handle());
    return SSL_TLSEXT_ERR_OK;
  }

 private:
  // Asio offers native_handle only on a non-const stream, hence the cast for the const methods.
  const SSL* ssl() const { return const_cast<ssl::stream<AnyStream>&>(s_).native_handle(); }

  // 16 << 10 is 16384 bytes, the most plaintext one TLS record can carry.
  static constexpr size_t kCoalesce = 16 << 10;
  // Room for the record overhead of any cipher suite of TLS 1.2 and 1.3.
  static constexpr long kFragmentOverTLS = 16384 - 512;
  // Members are built in this order too, so the context is set before s_ is constructed from it.
  TLSContext ctx_;  // outlives s_
  TLSContext chosen_;
  CertificateChooser choose_;
  ssl::stream<AnyStream> s_;
  std::string scratch_;
};

// A plain function, as OpenSSL's C interface requires.
int chooseOver(SSL* ssl, int* alert, void*) {
  auto* s = static_cast<TLSOverStream*>(SSL_get_ex_data(ssl, streamIndex()));
  if (s == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return s->Choose(ssl, alert);
}

// The settings every server handshake starts on; the certificate comes from
// the stream's chooser.
const TLSContext& serverBase() {
  // Built once and then shared by all server streams, so nothing that belongs to a single session
  // may be set on it.
  static const TLSContext base = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_tlsext_servername_callback(native, chooseOver);
    return ctx;
  }();
  return base;
}

bool isIP(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

AnyStream MakeTLSServerOver(AnyStream inner, CertificateChooser choose) {
  if (!choose) choose = [](std::string_view) { return TLSContext(); };
  return AnyStream(std::make_unique<TLSOverStream>(std::move(inner), serverBase(), std::move(choose)));
}

AnyStream MakeTLSClientOver(AnyStream inner, TLSContext clientCtx, std::string serverName) {
  auto s = std::make_unique<TLSOverStream>(std::move(inner), clientCtx, nullptr);
  SSL* ssl = s->NativeHandle();
  bool ip = isIP(serverName);
  // SNI carries host names only; an address literal is not allowed in it.
  if (!serverName.empty() && !ip) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  // The expected name must be set before the handshake, which is when OpenSSL compares it.
  // Addresses and host names are matched against different entries of the certificate, so each has
  // its own setter.
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && !serverName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    }
  }
  return AnyStream(std::move(s));
}

core::Result<TLSContext> NewClientTLS(bool verify, const std::string& caPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (!verify) {
    // Returns before any roots are loaded, as nothing will be compared with them; caPEM is ignored
    // in this case.
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  ErrorCode ec;
  if (caPEM.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(caPEM), ec);
  }
  // The outcome is already in ec, so the queue can be emptied before the result is examined.
  ERR_clear_error();
  if (ec) return core::Fail("tls: loading the trusted certificates: " + ec.message());
  return ctx;
}

}  // namespace vistrel::net
