// HTTP/1.1 serving: one given connection, or a listening server whose
// connections run through the same code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace vistrel::net {

// Serve's answer once Shutdown was called.
inline const core::Sentinel ErrServerClosed{"http: Server closed"};

// Time and size limits of one connection. A zero duration means no limit
// unless said otherwise.
struct ConnLimits {
  // From the first byte of a request (from the start, for the first one) to
  // the end of its header; also bounds the TLS handshake. Zero: readTimeout.
  core::Duration readHeaderTimeout = std::chrono::seconds(10);
  // From the first byte of a request to the end of its body.
  core::Duration readTimeout{0};
  // From the end of a request's header to the end of its answer.
  core::Duration writeTimeout{0};
  // Waiting for the next request on a kept-alive connection. Zero:
  // readTimeout.
  core::Duration idleTimeout{0};
  // The whole connection: when it runs out the stream is closed; every
  // request's context has this deadline.
  core::Duration lifetime{0};
  // Request line and header fields together; more is answered 431. A small
  // allowance is added on top, as Go's server does.
  size_t maxHeaderBytes = 1 << 20;
  // A body the handler left unread is read and dropped up to this size so
  // that the connection can be kept; a longer one closes it.
  size_t drainLimit = 256 << 10;
};

// How one connection is served.
struct ConnOptions {
  Handler handler;
  ConnLimits limits;
  // Copied into every request.
  RequestContext base;
  // Parent of every request context; Background when null.
  core::ContextPtr ctx;
  // For "panic serving request" and the server's own messages.
  core::LoggerPtr log;
  // Level of the server's own messages (TLS handshake failures, accept
  // errors); panics are always errors.
  core::Level errorLevel = core::Level::Warn;
};

// Serves HTTP/1.1 on the stream until the client closes, a limit runs out or
// ctx ends, then closes the stream. Runs on a strand of its own and never
// throws.
asio::awaitable<void> ServeConn(AnyStream stream, ConnOptions opts);

// Picks the TLS settings (certificate) for one handshake from the server
// name the client asked for ("" without SNI). Null: the default settings.
using CertificateChooser = std::function<TLSContext(std::string_view serverName)>;

struct ServerOptions {
  // "host:port": ":8088" (every IPv4 and IPv6 address), "127.0.0.1:0",
  // "[::1]:8088", "localhost:8088".
  std::string addr;
  Handler handler;
  ConnLimits limits;
  // Serve TLS when set, or when chooseCertificate is set. The caller's
  // settings decide the minimum version (TLS 1.2 for the relay).
  TLSContext tls;
  // Called during each handshake; its answer replaces `tls` for that
  // connection. With a chooser the handshake starts on settings of the
  // server's own (TLS 1.2 at least), so `tls` is left untouched.
  CertificateChooser chooseCertificate;
  RequestContext base;
  core::ContextPtr ctx;
  core::LoggerPtr log;
  core::Level errorLevel = core::Level::Warn;
  // Threads of the server's own, each with an event loop of its own, over
  // which connections are spread: a connection's work then stays on one
  // thread, without locks or hand-overs between threads. Zero: connections
  // run on the executor the server was given (on a strand each).
  unsigned ioThreads = 0;
};

// A listening HTTP server.
//
//   Server s(io.Executor(), opts);
//   if (auto r = s.Listen(); !r) ...           // "listen tcp :8088: bind: address already in use"
//   co_spawn(..., s.Serve(), ...);              // ErrServerClosed after Shutdown
//   s.Shutdown(10s);                            // from a thread that is not an I/O thread
//
// Shutdown stops listening at once, closes idle kept-alive connections,
// lets requests in progress finish (their connections close after the
// answer) up to the limit, then cuts the rest: request contexts end and
// their streams close.
class Server {
 public:
  Server(asio::any_io_executor ex, ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Cuts what is left and waits for every connection task to end.
  ~Server();

  // Binds and listens now. Errors read like Go's:
  // "listen tcp 127.0.0.1:8088: bind: address already in use".
  core::Result<void> Listen();
  // The bound address ("127.0.0.1:43125", "[::]:8088"); empty before Listen.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts until Shutdown (then ErrServerClosed) or a fatal accept error.
  // Listens first when Listen was not called.
  asio::awaitable<core::Result<void>> Serve();

  // Blocks the calling thread; must not run on one of the I/O threads.
  // core::ErrDeadlineExceeded when connections had to be cut.
  core::Result<void> Shutdown(core::Duration limit);

  // Connections open now (for tests and status).
  size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vistrel::net
