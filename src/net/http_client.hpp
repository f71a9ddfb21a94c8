// A small HTTP client over libcurl for the relay's outgoing requests
// (cameras, cloud, downloads). Every transfer runs on the one transfer
// thread, so a request that waits holds no thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace vistrel::net {

enum class IPFamily { Any, V4, V6 };

struct HTTPClientOptions {
  // The whole exchange, from resolving the name to the last body byte.
  // Zero: no limit of the client's own (the context's deadline still counts).
  core::Duration timeout{0};
  // Name lookup, connection and TLS handshake together. Zero: only the
  // overall limit.
  core::Duration connectTimeout{0};
  // Body bytes kept per answer; the rest is not read. Zero: 64 MiB.
  size_t maxResponseBytes = 0;
  // Accept any server certificate (cameras with their own certificates).
  bool insecureSkipVerify = false;
  // Ignore http_proxy, https_proxy and no_proxy from the environment.
  bool noProxy = false;
  IPFamily family = IPFamily::Any;
  // Redirects followed; zero: a redirect is returned as the answer.
  int maxRedirects = 0;
  // core::UserAgent() when empty.
  std::string userAgent;
  // PEM file of the roots trusted for https; empty: SSL_CERT_FILE from the
  // environment when set, else the system's roots.
  std::string caFile;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides the client's cap for this request when non-zero.
  size_t maxResponseBytes = 0;
  // HTTP Digest credentials, for servers that ask for them (the first
  // answer's challenge is met by a second request); none when empty.
  std::string digestUser;
  std::string digestPassword;
};

struct HTTPResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The body went past the cap and was cut there.
  bool truncated = false;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {});

  // Only http and https URLs are followed. Errors read
  // `Post "http://10.0.0.5/onvif": <cause>`, with the URL's user
  // information hidden; a cancelled or expired ctx, or the client's own
  // time limit, is reported with core::ErrCanceled or
  // core::ErrDeadlineExceeded. Blocks the calling thread until the answer
  // is read: for tools and tests, never on an I/O thread.
  core::Result<HTTPResponse> DoBlocking(const core::ContextPtr& ctx, const HTTPRequest& req) const;

  // The same without holding a thread while it waits; an Asio cancellation
  // of the awaiting operation ends the transfer as ctx's end does.
  boost::asio::awaitable<core::Result<HTTPResponse>> Do(core::ContextPtr ctx, HTTPRequest req) const;

  const HTTPClientOptions& Options() const { return opts_; }

 private:
  HTTPClientOptions opts_;
};

}  // namespace vistrel::net
