// HTTP served on one negotiated tunnel stream: the relay's API, or one
// camera's recordings.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/duration.hpp"
#include "core/log.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "scope/scope.hpp"

namespace vistrel::tunnel {

namespace asio = boost::asio;

struct ServeLimits {
  core::Duration lifetime;  // the stream is closed when it runs out
  core::Duration readIdle;  // reading a request, and waiting for the next one
  core::Duration write;     // writing an answer
};

// "relay:api", "rec+" and "meta+".
inline constexpr ServeLimits kAPILimits{std::chrono::seconds(120), std::chrono::seconds(30), std::chrono::seconds(30)};
inline constexpr ServeLimits kRecLimits{std::chrono::seconds(600), std::chrono::seconds(30), std::chrono::seconds(300)};
inline constexpr ServeLimits kMetaLimits{std::chrono::seconds(600), std::chrono::seconds(30), std::chrono::seconds(30)};

// Serves HTTP/1.1 on the stream until it ends or its lifetime runs out:
// header read 10 s, headers at most 16,384 bytes. Every request's context
// says it came through the tunnel, whether through the inner TLS, and the
// viewer's scope (null: unrestricted). The server's own messages go to the
// log at warning level. Closes the stream before returning.
asio::awaitable<void> ServeHTTP(net::AnyStream s, net::Handler h, ServeLimits limits, bool innerTLS,
                                std::shared_ptr<const scope::Scope> scope, core::LoggerPtr log);

// Whether the request came on a stream that went through the inner TLS.
bool InnerTLS(const net::RequestContext& c);

}  // namespace vistrel::tunnel
