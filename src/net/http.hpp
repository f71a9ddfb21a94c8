// The HTTP vocabulary every route is written in: requests, the response
// writer, handlers, middleware and the router.
//
// Handlers are coroutines. A handler runs on its connection's strand and may
// use the Request and ResponseWriter it was given only from its own
// coroutine and only until it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vistrel::net {

namespace asio = boost::asio;

// ReadBody's answer when the body is longer than the handler allows; the
// handler chooses the status (413 as a rule).
inline const core::Sentinel ErrBodyTooLarge{"http: request body too large"};
// Write's answer when more bytes are written than the Content-Length the
// handler declared.
inline const core::Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
// Write's answer for statuses without a body (1xx, 204, 304). For HEAD
// requests the bytes are counted, not sent, and Write succeeds.
inline const core::Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  size_t Size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// What the API carries along a request besides HTTP itself. The layers that
// authenticate or route (the API, the tunnel) fill it; the HTTP layer only
// copies it from its options into every request.
struct RequestContext {
  // The API's Scope; null means full access. Read it back with
  // std::static_pointer_cast<const api::Scope>.
  std::shared_ptr<const void> scope;
  // "direct", "tunnel" or "web".
  std::string origin = "direct";
  // The stream went through the tunnel's inner TLS.
  bool innerTLS = false;
  // The request came through the tunnel's web channel.
  bool web = false;
};

// Where a request's body comes from; the connection provides one, tests may
// provide another.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes (ErrBodyTooLarge beyond that).
  virtual asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) = 0;
};

class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: "/a%20b?x=1"
  std::string path;    // decoded: "/a b"
  // The path as sent when its encoding differs from the standard encoding
  // of `path` ("/a%2Fb"); empty otherwise.
  std::string rawPath;
  std::string rawQuery;  // after "?", undecoded
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string host;           // the Host header, or the host of an absolute target
  std::string remoteAddress;  // "ip:port"
  bool tls = false;
  std::string tlsServerName;  // SNI, when tls
  // The length the client declared; none for chunked bodies.
  std::optional<uint64_t> contentLength;
  // Ended when the client goes away, the connection's lifetime runs out or
  // the server is cut at shutdown; also once the handler has returned.
  core::ContextPtr ctx;
  RequestContext context;

  // Values of `{name}` wildcards of the matching route.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first value of a query parameter ("" when absent), all of them, and
  // whether it was given at all.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Every parameter in order, decoded; malformed pairs are skipped.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;

  std::string_view PathValue(std::string_view name) const;
  std::string_view Header(std::string_view name) const { return headers.Get(name); }

  // The path as the client sent it: rawPath when set, else path.
  const std::string& EscapedPath() const { return rawPath.empty() ? path : rawPath; }

  // Sets target and, from it, path, rawPath, rawQuery (and host for an
  // absolute target) as the server does for a request it reads. For tests
  // and for layers that rewrite a request.
  core::Result<void> SetTarget(std::string_view newTarget);

  // Reads the whole body, refusing more than `limit` bytes with
  // ErrBodyTooLarge (nothing more is read then, and the connection closes
  // after the answer). A second call gives the same result. A body the
  // handler leaves unread is drained or the connection is closed.
  asio::awaitable<core::Result<std::string>> ReadBody(size_t limit);

  void SetBodySource(std::shared_ptr<BodySource> body) { body_ = std::move(body); }

 private:
  std::shared_ptr<BodySource> body_;
  std::optional<core::Result<std::string>> bodyResult_;
};

// The handler's side of the answer.
//
// Bytes written are held back until Flush, until they outgrow a small
// buffer, or until the handler returns; an answer that fits is sent at once
// with a Content-Length. Otherwise the body is sent with chunked transfer
// encoding, or as is when the handler set Content-Length itself.
class ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ResponseWriter() = default;

  // The header to send; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Chooses the status (200..999); only the first call counts. The header
  // goes out with the first flush of the body.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (and sends what no longer fits the buffer). Fails
  // when the client is gone, a time limit ran out, or Content-Length is
  // exceeded.
  virtual asio::awaitable<core::Result<void>> Write(std::string_view bytes) = 0;
  // Sends the header and everything written so far now.
  virtual asio::awaitable<core::Result<void>> Flush() = 0;

  // The status that was or will be sent: 200 until WriteHeader chose one.
  virtual int Status() const = 0;
  // WriteHeader was called or body bytes were written.
  virtual bool Written() const = 0;
  // The header has gone out to the client.
  virtual bool HeaderSent() const = 0;
  // Body bytes handed to Write.
  virtual uint64_t BytesWritten() const = 0;

  // Limits for the rest of this request; Clock::time_point::max() removes
  // one. Writes that have not finished by the write deadline, and body
  // reads by the read deadline, end the connection.
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  virtual void SetReadDeadline(Clock::time_point t) = 0;

  // Writes a whole small body: status, Content-Type and the text.
  asio::awaitable<core::Result<void>> Reply(int status, std::string_view contentType, std::string_view body);
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
// A layer: given the next handler, the handler that wraps it.
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the layers, the first one outermost.
Handler Chain(Handler h, std::vector<Middleware> layers);

// A plain-text answer like "404 page not found\n": sets Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
asio::awaitable<core::Result<void>> WriteError(ResponseWriter& w, int status, std::string_view text);

// The reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// Routes by method and path, first registered match first.
//
// Patterns are exact paths whose segments may be `{name}`, matching one
// non-empty segment (its decoded value is the request's path value). "/"
// matches only "/". No route for the path: 404. Routes for the path but not
// for the method: 405 with "Allow" listing them. GET routes answer HEAD.
class Router {
 public:
  Router();
  // Adds a route; an invalid pattern is a programming fault
  // (std::invalid_argument).
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  // A handler serving this table. Routes added later are seen too; add them
  // before serving starts.
  Handler AsHandler() const;
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) const;

  struct Route;
  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

// Formats an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Parses the three HTTP date forms (RFC 1123, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace vistrel::net
