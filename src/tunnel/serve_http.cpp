/*
 * Maps one tunnel stream and its ServeLimits to the options of net::ServeConn, which does the HTTP
 * work, and puts the scope and the inner TLS flag in the base context, the kind of fact InnerTLS
 * reads back.
 */
#include "tunnel/serve_http.hpp"

#include "net/http_server.hpp"

namespace vistrel::tunnel {

namespace {
// Not part of ServeLimits, so these two bounds are the same whichever limits the caller passes.
constexpr auto kHeaderRead = std::chrono::seconds(10);
constexpr size_t kMaxHeaderBytes = 16384;
}  // namespace

asio::awaitable<void> ServeHTTP(net::AnyStream s, net::Handler h, ServeLimits limits, bool innerTLS,
                                std::shared_ptr<const scope::Scope> scope, core::LoggerPtr log) {
  net::ConnOptions o;
  o.handler = std::move(h);
  o.limits.readHeaderTimeout = kHeaderRead;
  o.limits.readTimeout = limits.readIdle;
  o.limits.idleTimeout = limits.readIdle;
  o.limits.writeTimeout = limits.write;
  o.limits.lifetime = limits.lifetime;
  o.limits.maxHeaderBytes = kMaxHeaderBytes;
  o.base.scope = std::move(scope);
  o.base.origin = "tunnel";
  o.base.innerTLS = innerTLS;
  o.log = std::move(log);
  o.errorLevel = core::Level::Warn;
  auto op = net::ServeConn(std::move(s), std::move(o));
  co_await std::move(op);
}

bool InnerTLS(const net::RequestContext& c) {
  return c.innerTLS;
}

}  // namespace vistrel::tunnel
